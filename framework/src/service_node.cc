#include "framework/service_node.h"

#include <cstring>
#include <new>

#include "framework/ipc_binding.h"
#include "framework/wire.h"
#include "node_spares.h"

namespace {

char* CopyName(const char* name) {
  if (name == nullptr) name = "";
  size_t size = std::strlen(name) + 1;
  char* copy = new (std::nothrow) char[size];
  if (copy != nullptr) std::memcpy(copy, name, size);
  return copy;
}

// The service owns a message it accepted; a refused one is still ours.
void EnqueueOrFree(void* message) {
  if (IpcEnqueueMessage(message) == 0) FreeMessage(message);
}

IpcReceiveCallback ReceiveCallback() {
  return ipcFunctions.receiveCallback != nullptr ? ipcFunctions.receiveCallback : SvcReceive;
}

}  // namespace

ServiceNode::ServiceNode(const char* nodeName, int rawModeFlag) : rawMode(rawModeFlag) {
  if (BindIpcLibrary() == 0) return;
  name = CopyName(nodeName);
  if (name == nullptr) return;
  if (ipcFunctions.CreateSvcNode != nullptr) {
    registration = ipcFunctions.CreateSvcNode(name, this, ReceiveCallback());
  }
}

ServiceNode::~ServiceNode() {
  if (registration != 0 && ipcFunctions.DeleteSvcNode != nullptr) {
    ipcFunctions.DeleteSvcNode(name);
  }
  registration = 0;

  // No delivery can reach the node any more: what is still outstanding will
  // never be answered, so it fails now rather than leaving a waiter asleep.
  pendingLock.Lock();
  PendingRequest* orphans = pendingHead;
  pendingHead = nullptr;
  pendingLock.Unlock();
  while (orphans != nullptr) {
    PendingRequest* record = orphans;
    orphans = record->next;
    record->command->SetStatus(StatusSendFailed);
    CompleteRequest(record);
    delete record;
  }
  nodespares::FreeSpares(this);

  delete[] name;
  name = nullptr;
  while (heldHead != nullptr) {
    HeldMessage* held = heldHead;
    heldHead = held->next;
    FreeMessage(held->message);
    delete held;
  }
}

int ServiceNode::OnCommand(Command*) { return 1; }
void ServiceNode::OnStart() {}
void ServiceNode::OnStop() {}
void ServiceNode::OnRawMessage(void* message, uint32_t) {
  if (message != nullptr) FreeMessage(message);
}
int ServiceNode::OnTimer() { return 1; }

intptr_t ServiceNode::DispatchWindowMessage(platform::ThreadMessage* msg) {
  platform::TranslateMessage(msg);
  return platform::DispatchMessage(msg);
}

int ServiceNode::Unregister() {
  if (registration == 0) return 1;
  registration = 0;
  if (ipcFunctions.DeleteSvcNode == nullptr) return 1;
  return ipcFunctions.DeleteSvcNode(name);
}

void ServiceNode::Run() {
  OnStart();
  platform::ThreadMessage msg;
  // An error of the queue ends the loop as the quit message does: no further
  // message could arrive.
  while (platform::GetMessage(&msg) > 0) {
    platform::TranslateMessage(&msg);
    platform::DispatchMessage(&msg);
  }
  OnStop();
}

int ServiceNode::SetDispatchEnabled(int enabled) {
  if (enabled == 0) {
    dispatchEnabled = 0;
    return 0;
  }
  dispatchEnabled = 1;
  dispatchLock.Lock();
  // Checked before each record: a handler that disables dispatch again leaves
  // the rest held, in order, instead of holding and replaying without end.
  while (heldHead != nullptr && dispatchEnabled != 0) {
    HeldMessage* held = heldHead;
    heldHead = held->next;
    void* message = held->message;
    uint32_t param = held->param;
    delete held;
    ReceiveCallback()(this, message, param);
  }
  return dispatchLock.Unlock();
}

void ServiceNode::SetTimer(uint32_t periodMs) {
  timerPeriodMs = periodMs;
  timerRemainingMs = periodMs;
}

void CompleteRequest(PendingRequest* record) {
  record->command->OnComplete();
  // From here on the waiter may return and drop its command, flag and event;
  // only the record's own copies are read.
  if (record->doneFlag != nullptr) record->doneFlag->store(1, std::memory_order_release);
  if (record->doneEvent != nullptr) record->doneEvent->Set();
  if (record->waitingThreadId != 0) platform::PostThreadMessage(record->waitingThreadId, WakeMessage);
  if (record->autoDelete != 0) delete record->command;
}

namespace {

void ReceiveTick(ServiceNode* node, uint32_t elapsedMs) {
  node->pendingLock.Lock();
  // Timed-out records are taken off first and completed afterwards, so that a
  // completion hook that sends (linking at the head) or receives (unlinking
  // elsewhere) cannot disturb the walk. Newest first either way.
  PendingRequest* expired = nullptr;
  PendingRequest** expiredTail = &expired;
  PendingRequest** link = &node->pendingHead;
  while (*link != nullptr) {
    PendingRequest* record = *link;
    Command* command = record->command;
    if (command->timeoutMs >= elapsedMs) {
      command->timeoutMs -= elapsedMs;
      link = &record->next;
      continue;
    }
    *link = record->next;
    record->next = nullptr;
    *expiredTail = record;
    expiredTail = &record->next;
  }
  while (expired != nullptr) {
    PendingRequest* record = expired;
    expired = record->next;
    record->command->SetStatus(StatusTimedOut);
    CompleteRequest(record);
    nodespares::ReleaseRecord(node, record);
  }

  if (node->timerPeriodMs != 0) {
    if (node->timerRemainingMs > elapsedMs) {
      node->timerRemainingMs -= elapsedMs;
    } else {
      node->timerRemainingMs = node->timerPeriodMs;
      node->OnTimer();
    }
  }
  node->pendingLock.Unlock();
}

void ReceiveRequest(ServiceNode* node, void* message, uint32_t param) {
  if (node->dispatchEnabled == 0) {
    auto* held = new (std::nothrow) HeldMessage;
    if (held == nullptr) {
      FreeMessage(message);
      return;
    }
    held->message = message;
    held->param = param;
    node->dispatchLock.Lock();
    held->next = node->heldHead;
    node->heldHead = held;
    node->dispatchLock.Unlock();
    return;
  }

  Command* command = nodespares::TakeCommand(node);
  if (command == nullptr) {
    FreeMessage(message);
    return;
  }
  if (command->ParseRequest(message) == 0) {
    nodespares::ReleaseCommand(node, command);
    FreeMessage(message);
    return;
  }
  FreeMessage(message);

  node->dispatchLock.Lock();
  int keepRunning = node->OnCommand(command);
  void* refusedReply = nullptr;
  if (command->IsReplyDeferred() == 0) {
    // The registered name, whatever form of it the request was addressed to.
    command->SetSourceName(node->name);
    void* reply = command->BuildReply();
    if (reply != nullptr && IpcEnqueueMessage(reply) == 0) refusedReply = reply;
    nodespares::ReleaseCommand(node, command);
  }
  node->dispatchLock.Unlock();
  // Also when no reply could be built: the handler asked to stop either way.
  if (keepRunning == 0) platform::PostQuitMessage(0);
  if (refusedReply != nullptr) FreeMessage(refusedReply);
}

void ReceiveAuthorizationRequest(void* message) {
  // Null as well when the request's names do not lie inside it.
  void* reply = ComposeAuthorizationReply(message);
  if (reply != nullptr) EnqueueOrFree(reply);
  FreeMessage(message);
}

void ReceiveReply(ServiceNode* node, void* message) {
  // A reply that cannot be read leaves its request pending: it still gets a
  // readable reply or times out, and completes exactly once either way.
  if (CheckMessage(message) == 0) {
    FreeMessage(message);
    return;
  }
  uint32_t messageId = wire::Read32(message, wire::kMessageId);
  node->pendingLock.Lock();
  PendingRequest* found = nullptr;
  for (PendingRequest** link = &node->pendingHead; *link != nullptr; link = &(*link)->next) {
    if ((*link)->command->messageId == messageId) {
      found = *link;
      *link = found->next;
      break;
    }
  }
  node->pendingLock.Unlock();
  if (found != nullptr) {
    // Completed from a copy, the record already the node's spare again: once
    // the waiter has its outcome it may end the node.
    PendingRequest done = *found;
    nodespares::ReleaseRecord(node, found);
    done.command->ParseReply(message);
    CompleteRequest(&done);
  }
  FreeMessage(message);
}

}  // namespace

extern "C" int SvcReceive(void* nodePointer, void* message, unsigned long param) {
  auto* node = static_cast<ServiceNode*>(nodePointer);
  auto param32 = static_cast<uint32_t>(param);
  if (node->rawMode != 0) {
    if (message != nullptr) node->OnRawMessage(message, param32);
    return 0;
  }
  if (message == nullptr) {
    ReceiveTick(node, param32);
    return 0;
  }
  switch (static_cast<MessageKind>(wire::Read16(message, wire::kKind))) {
    case MessageKind::Request:
      ReceiveRequest(node, message, param32);
      break;
    case MessageKind::AuthorizationRequest:
      ReceiveAuthorizationRequest(message);
      break;
    case MessageKind::Reply:
    case MessageKind::AuthorizationReply:
      ReceiveReply(node, message);
      break;
    default:
      FreeMessage(message);
      break;
  }
  return 0;
}
