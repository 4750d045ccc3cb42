// The sending side of a node: requests linked into the pending list, sent,
// and waited for; and the replies that handlers deferred.
#include <atomic>
#include <cstdlib>
#include <new>

#include "framework/ipc_binding.h"
#include "framework/service_node.h"
#include "node_spares.h"

namespace {

// The outcome when nothing reached the service: no wait, no wake.
int FailSubmit(Command* command, int autoDelete) {
  command->SetStatus(StatusSendFailed);
  command->OnComplete();
  if (autoDelete != 0) delete command;
  return 1;
}

int Send(void* message, int useEnqueueMessage2) {
  if (useEnqueueMessage2 != 0 && ipcFunctions.EnqueueMessage2 != nullptr) {
    return ipcFunctions.EnqueueMessage2(message, 1);
  }
  return IpcEnqueueMessage(message);
}

// Unlinks record if it is still in the list. A tick may have completed and
// freed it meanwhile, and a later send may have been given the same address,
// so the request's id must match too: ids are never reused while in flight.
bool UnlinkIfPending(ServiceNode* node, PendingRequest* record, uint32_t messageId) {
  node->pendingLock.Lock();
  bool found = false;
  for (PendingRequest** link = &node->pendingHead; *link != nullptr; link = &(*link)->next) {
    if (*link == record && record->command->messageId == messageId) {
      *link = record->next;
      found = true;
      break;
    }
  }
  node->pendingLock.Unlock();
  return found;
}

}  // namespace

int ServiceNode::SubmitCommand(Command* command, EventSemaphore* event, int noWait,
                               int useEnqueueMessage2, int autoDelete) {
  if (rawMode != 0) return 0;
  command->SetSourceName(name);
  if (registration == 0) return FailSubmit(command, autoDelete);
  void* message = command->BuildRequest();
  if (message == nullptr) return FailSubmit(command, autoDelete);
  if (ipcFunctions.GetGlobalTimeout != nullptr) {
    command->timeoutMs = ipcFunctions.GetGlobalTimeout(command->targetName, command->timeoutMs);
  }
  uint32_t messageId = command->messageId;

  std::atomic<uint16_t> doneFlag{0};
  PendingRequest* record = nodespares::TakeRecord(this);
  if (record == nullptr) {
    FreeMessage(message);
    return FailSubmit(command, autoDelete);
  }
  record->command = command;
  record->autoDelete = autoDelete;
  if (noWait == 0) {
    // The queue must exist before the record can be completed: a wake posted
    // to a thread without one would be lost.
    platform::EnsureThreadQueue();
    record->doneFlag = &doneFlag;
    record->waitingThreadId = platform::CurrentThreadId();
  }
  record->doneEvent = event;

  // Linked before the service sees the message, so a reply that comes at
  // once finds it.
  pendingLock.Lock();
  record->next = pendingHead;
  pendingHead = record;
  if (event != nullptr) event->Reset();
  pendingLock.Unlock();

  if (Send(message, useEnqueueMessage2) == 0) {
    bool stillPending = UnlinkIfPending(this, record, messageId);
    FreeMessage(message);
    // Not pending any more: a tick completed it, exactly once, and with
    // autoDelete the command is gone already.
    if (!stillPending) return 1;
    nodespares::ReleaseRecord(this, record);
    return FailSubmit(command, autoDelete);
  }
  if (noWait != 0) return 1;

  if (event != nullptr) {
    event->Wait();
  } else {
    platform::ThreadMessage msg;
    while (doneFlag.load(std::memory_order_acquire) == 0) {
      // The quit message, or a queue that fails, ends the wait: nothing
      // could complete the request on this thread any more.
      if (platform::GetMessage(&msg) <= 0) break;
      // Once the request is done the node is not touched again: a node
      // destroyed by another thread completes its requests first. A message
      // taken meanwhile is still dispatched, by the platform itself.
      if (doneFlag.load(std::memory_order_acquire) != 0) {
        platform::TranslateMessage(&msg);
        platform::DispatchMessage(&msg);
        break;
      }
      DispatchWindowMessage(&msg);
    }
  }
  // The record may still be linked and point at this frame: there is no
  // sound way to go on.
  if (doneFlag.load(std::memory_order_acquire) == 0) std::exit(1);
  return 1;
}

int ServiceNode::PostCommand(Command* command, int autoDelete, int useEnqueueMessage2) {
  return SubmitCommand(command, nullptr, 1, useEnqueueMessage2, autoDelete);
}

int ServiceNode::SendCommand(Command* command) {
  return SubmitCommand(command, nullptr, 0, 0, 0);
}

int ServiceNode::SendCommandWithEvent(Command* command, EventSemaphore* event) {
  return SubmitCommand(command, event, 0, 0, 0);
}

int ServiceNode::SendReply(Command* command) {
  if (rawMode != 0) return 0;
  // Never overlaps a handler run or another reply.
  dispatchLock.Lock();
  if (command->IsReplyDeferred() != 0) {
    command->SetSourceName(name);
    void* reply = command->BuildReply();
    if (reply != nullptr) {
      if (IpcEnqueueMessage(reply) == 0) FreeMessage(reply);
      delete command;
      dispatchLock.Unlock();
      return 1;
    }
  }
  dispatchLock.Unlock();
  return 0;
}
