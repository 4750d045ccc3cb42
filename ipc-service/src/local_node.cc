#include "local_node.h"

#include <unistd.h>

#include <algorithm>

#include "in_connection.h"
#include "listener.h"
#include "platform/clock.h"
#include "settings.h"
#include "wire/wire.h"

namespace wqxipc {

LocalNode::LocalNode(std::string nodeName, void* nodeContext, IpcReceiveCallback nodeCallback)
    : name(std::move(nodeName)),
      context(nodeContext),
      callback(nodeCallback),
      ownThread(platform::CurrentThreadId()),
      ownerPid(getpid()),
      localLane(std::make_shared<Lane>()),
      remoteLane(std::make_shared<Lane>()),
      budget({CurrentSettings().queueLimit, CurrentSettings().nodeBytes,
              CurrentSettings().connectionBytes}) {
  allowance.store(budget.ReadAllowance(), std::memory_order_relaxed);
}

LocalNode::~LocalNode() {
  FreeWaitingLocked();
  if (lockFd >= 0) close(lockFd);
}

void LocalNode::FreeWaitingLocked() {
  turns.for_each([](std::shared_ptr<Lane>& lane) {
    lane->messages.for_each([](void* message) { FreeMessage(message); });
    lane->messages.clear();
    lane->bytes = 0;
    lane->queued = false;
  });
  turns.clear();
  budget.Cleared();
  NoteHeldLocked();
}

bool LocalNode::Start(std::shared_ptr<EndpointFolder> nodeFolder, int lockDescriptor) {
  folder = std::move(nodeFolder);
  lockFd = lockDescriptor;
  listener = std::make_unique<Listener>(this);
  if (!listener->Start(*folder, SocketFile(name))) return false;
  lastTickUs = platform::MonotonicUs();
  timer = platform::StartTimer(CurrentSettings().tickMs, OnTimer, this);
  return timer != 0;
}

void LocalNode::Close() {
  bool onOwnThread = platform::CurrentThreadId() == ownThread;
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (closed) return;
    closed = true;
    closing.store(true);
    // The node's own thread (a handler deleting its node) cannot wait for
    // itself; its callbacks simply return into a closed node.
    if (!onOwnThread) callbacksDone.wait(hold, [this] { return callbacksRunning.load() == 0; });
    FreeWaitingLocked();
  }
  RemoveEndpointFiles();
  if (onOwnThread) {
    Teardown();
    return;
  }
  // The watched objects belong to the node's thread, where one of their
  // callbacks may be running right now.
  std::shared_ptr<LocalNode> self = shared_from_this();
  {
    std::lock_guard<std::mutex> hold(mutex);
    teardownRef = self;
  }
  if (!platform::PostTask(ownThread, RunTeardown, this)) {
    // The thread has ended, and its watches and timer with it.
    {
      std::lock_guard<std::mutex> hold(mutex);
      teardownRef.reset();
    }
    Teardown();
  }
}

void LocalNode::RemoveEndpointFiles() {
  // A child forked without exec shares the lock but not the node.
  if (!folder || getpid() != ownerPid) return;
  unlinkat(folder->Fd(), SocketFile(name).c_str(), 0);
  unlinkat(folder->Fd(), LockFile(name).c_str(), 0);
}

void LocalNode::RunTeardown(void* context, uint32_t) {
  auto* node = static_cast<LocalNode*>(context);
  std::shared_ptr<LocalNode> self;
  {
    std::lock_guard<std::mutex> hold(node->mutex);
    self = std::move(node->teardownRef);
  }
  node->Teardown();
}

void LocalNode::Teardown() {
  if (tornDown) return;
  tornDown = true;
  if (timer != 0) platform::StopTimer(timer);
  timer = 0;
  listener.reset();
  for (auto& entry : connections) entry.second->Unwatch();
  connections.clear();
  paused.clear();
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
}

int LocalNode::Push(void* message) {
  bool post;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (closed || !budget.AdmitsLocal()) return 0;
    localLane->messages.push_back(message);
    if (!localLane->queued) {
      localLane->queued = true;
      turns.push_back(localLane);
    }
    budget.Took(0);
    post = NeedsDeliveryLocked();
  }
  if (post) PostDelivery();
  return 1;
}

namespace {

uint32_t LengthOf(const void* message) { return wire::Read32(message, wire::kTotalLength); }

}  // namespace

int LocalNode::PushRemote(void* message) {
  uint32_t length = LengthOf(message);
  bool post;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (closed || !budget.AdmitsRemote(length)) return 0;
    remoteLane->messages.push_back(message);
    remoteLane->bytes += length;
    budget.Took(length);
    NoteHeldLocked();
    if (!remoteLane->queued) {
      remoteLane->queued = true;
      turns.push_back(remoteLane);
    }
    post = NeedsDeliveryLocked();
  }
  if (post) PostDelivery();
  return 1;
}

bool LocalNode::TakeFromPeer(const std::shared_ptr<Lane>& shared, std::vector<void*>* frames,
                             int64_t heldChange) {
  Lane& lane = *shared;
  bool post = false, pause;
  {
    std::lock_guard<std::mutex> hold(mutex);
    budget.Reading(heldChange);
    NoteHeldLocked();
    if (closed) {
      for (void* message : *frames) FreeMessage(message);
      frames->clear();
      return false;
    }
    // Peers are never refused: a connection pauses instead, and the kernel
    // holds back its sender.
    for (void* message : *frames) {
      lane.messages.push_back(message);
      lane.bytes += LengthOf(message);
      budget.Took(LengthOf(message));
    }
    if (!frames->empty() && !lane.queued) {
      lane.queued = true;
      turns.push_back(shared);
    }
    frames->clear();
    NoteHeldLocked();
    post = NeedsDeliveryLocked();
    pause = budget.ShouldPause(lane.bytes);
  }
  if (post) PostDelivery();
  return pause;
}

void LocalNode::ResumeLater(std::shared_ptr<InConnection> connection) {
  paused.push_back(std::move(connection));
}

void LocalNode::Adopt(std::shared_ptr<InConnection> connection) {
  const Settings& settings = CurrentSettings();
  uint32_t sameProcess = 0, sameUser = 0;
  for (auto& entry : connections) {
    sameProcess += entry.second->peerPid == connection->peerPid;
    sameUser += entry.second->peerUid == connection->peerUid;
  }
  // Beyond the caps the connection closes at once: one peer cannot take the
  // descriptors every other client needs.
  if (sameProcess >= settings.connectionsPerProcess || sameUser >= settings.connectionsPerUser) {
    return;
  }
  InConnection* key = connection.get();
  if (!connection->Watch()) return;
  connections.emplace(key, std::move(connection));
}

void LocalNode::Forget(InConnection* connection) {
  connection->Unwatch();
  auto it = connections.find(connection);
  if (it == connections.end()) return;
  {
    std::lock_guard<std::mutex> hold(mutex);
    budget.ReadingEnded(connection->HeldBytes());
    NoteHeldLocked();
  }
  // The caller may be the connection itself: it holds its own reference.
  connections.erase(it);
  paused.erase(std::remove_if(paused.begin(), paused.end(),
                              [connection](const auto& p) { return p.get() == connection; }),
               paused.end());
}

bool LocalNode::NeedsDeliveryLocked() {
  if (deliveryPosted || turns.empty()) return false;
  deliveryPosted = true;
  deliveryRef = shared_from_this();
  return true;
}

void LocalNode::PostDelivery() {
  if (platform::PostTask(ownThread, RunDelivery, this)) return;
  // The node's thread has ended: nothing will deliver again.
  std::shared_ptr<LocalNode> doomed;
  std::lock_guard<std::mutex> hold(mutex);
  doomed = std::move(deliveryRef);
}

// Takes one message and calls the node with it. The next delivery is posted
// first, so a handler that pumps messages gets the messages behind its own.
void LocalNode::RunDelivery(void* context, uint32_t events) {
  auto* node = static_cast<LocalNode*>(context);
  std::shared_ptr<LocalNode> self;
  void* message = nullptr;
  bool post = false;
  bool resume = false;
  {
    std::lock_guard<std::mutex> hold(node->mutex);
    self = std::move(node->deliveryRef);
    node->deliveryPosted = false;
    if (events == platform::kTaskDropped || node->closed || node->turns.empty()) return;
    // One message of the lane whose turn it is; the lane goes to the back
    // of the turns while it has more.
    std::shared_ptr<Lane> lane = node->turns.take_front();
    message = lane->messages.take_front();
    const uint32_t peerLength = lane != node->localLane ? LengthOf(message) : 0;
    lane->bytes -= peerLength;
    node->budget.Delivered(peerLength);
    node->NoteHeldLocked();
    if (lane->messages.empty()) {
      lane->queued = false;
    } else {
      node->turns.push_back(std::move(lane));
    }
    post = node->NeedsDeliveryLocked();
    node->callbacksRunning.fetch_add(1);
    resume = !node->paused.empty() && node->budget.MayResume();
  }
  if (post) node->PostDelivery();
  if (resume) node->Resume();
  node->callback(node->context, message, 0);
  node->CallbackEnded();
}

void LocalNode::Resume() {
  std::vector<std::shared_ptr<InConnection>> resumed;
  resumed.swap(paused);
  for (auto& connection : resumed) {
    // A connection whose own messages still fill its budget stays paused:
    // each read past it would add to them. The deliveries of its lane
    // resume it.
    bool full;
    {
      std::lock_guard<std::mutex> hold(mutex);
      full = budget.LaneFull(connection->lane->bytes);
    }
    if (full) {
      paused.push_back(std::move(connection));
    } else if (!connection->Watch()) {
      Forget(connection.get());
    }
  }
}

void LocalNode::CallbackEnded() {
  // Close sets closing before it looks at the count: one of the two sees
  // the other.
  if (callbacksRunning.fetch_sub(1) == 1 && closing.load()) {
    std::lock_guard<std::mutex> hold(mutex);
    callbacksDone.notify_all();
  }
}

// The connections that broke their budgets of time are cut. When the node
// holds more than its budget and nothing waits to be delivered, the bytes are
// all in messages half read, which no delivery will free: the connection
// holding most is cut, and the others read on.
void LocalNode::CutOverBudget(uint64_t nowUs) {
  const Settings& settings = CurrentSettings();
  std::vector<InConnection*> doomed;
  InConnection* largest = nullptr;
  std::vector<InConnection*> silent;
  for (auto& entry : connections) {
    InConnection::Time time = entry.second->OverTime(nowUs, settings);
    if (time == InConnection::Time::Stalled) {
      doomed.push_back(entry.first);
    } else if (time == InConnection::Time::Idle) {
      silent.push_back(entry.first);
    } else if (largest == nullptr || entry.second->HeldBytes() > largest->HeldBytes()) {
      largest = entry.first;
    }
  }
  bool stuck, idle;
  {
    std::lock_guard<std::mutex> hold(mutex);
    idle = budget.Idle();
    stuck = budget.Stuck();
  }
  if (stuck && largest != nullptr) doomed.push_back(largest);
  for (InConnection* connection : doomed) Forget(connection);
  // An idle connection goes once what its peer sent has been read: one cut
  // here may already hold the peer's next request.
  for (InConnection* connection : silent) {
    if (!connection->CloseWhenRead()) Forget(connection);
  }
  // Nothing waits, so no delivery will resume them: connections paused
  // read again (and see their peers' end, if it came meanwhile).
  if (idle && !paused.empty()) Resume();
}

void LocalNode::OnTimer(void* context, uint32_t) {
  static_cast<LocalNode*>(context)->OnTick();
}

void LocalNode::OnTick() {
  // A handler run by this tick may pump, and a teardown run meanwhile drops
  // the registry's last reference.
  std::shared_ptr<LocalNode> self = shared_from_this();
  uint64_t now = platform::MonotonicUs();
  carriedUs += now - lastTickUs;
  lastTickUs = now;
  unsigned long elapsedMs = static_cast<unsigned long>(carriedUs / 1000);
  carriedUs %= 1000;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (closed) return;
    callbacksRunning.fetch_add(1);
  }
  if (listener) listener->RetryIfResting();
  CutOverBudget(now);
  callback(context, nullptr, elapsedMs);
  CallbackEnded();
}

}  // namespace wqxipc
