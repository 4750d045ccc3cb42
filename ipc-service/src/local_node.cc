#include "local_node.h"

#include <unistd.h>

#include <algorithm>

#include "in_connection.h"
#include "listener.h"
#include "platform/clock.h"
#include "settings.h"

namespace wqxipc {

LocalNode::LocalNode(std::string nodeName, void* nodeContext, IpcReceiveCallback nodeCallback)
    : name(std::move(nodeName)),
      context(nodeContext),
      callback(nodeCallback),
      ownThread(platform::CurrentThreadId()),
      ownerPid(getpid()) {}

LocalNode::~LocalNode() {
  for (void* message : inbox) FreeMessage(message);
  if (lockFd >= 0) close(lockFd);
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
  std::deque<void*> waiting;
  bool onOwnThread = platform::CurrentThreadId() == ownThread;
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (closed) return;
    closed = true;
    closing.store(true);
    // The node's own thread (a handler deleting its node) cannot wait for
    // itself; its callbacks simply return into a closed node.
    if (!onOwnThread) callbacksDone.wait(hold, [this] { return callbacksRunning.load() == 0; });
    waiting.swap(inbox);
  }
  for (void* message : waiting) FreeMessage(message);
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
    if (closed || inbox.size() >= CurrentSettings().queueLimit) return 0;
    inbox.push_back(message);
    post = NeedsDeliveryLocked();
  }
  if (post) PostDelivery();
  return 1;
}

bool LocalNode::TakeFromPeer(std::vector<void*>* frames) {
  bool post, pause;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (closed) {
      for (void* message : *frames) FreeMessage(message);
      frames->clear();
      return false;
    }
    // Peers are never refused: a connection pauses instead, and the kernel
    // holds back its sender.
    inbox.insert(inbox.end(), frames->begin(), frames->end());
    frames->clear();
    post = NeedsDeliveryLocked();
    pause = inbox.size() >= std::max<uint32_t>(1, CurrentSettings().queueLimit / 2);
  }
  if (post) PostDelivery();
  return pause;
}

void LocalNode::ResumeLater(std::shared_ptr<InConnection> connection) {
  paused.push_back(std::move(connection));
}

void LocalNode::Adopt(std::shared_ptr<InConnection> connection) {
  InConnection* key = connection.get();
  if (!connection->Watch()) return;
  connections.emplace(key, std::move(connection));
}

void LocalNode::Forget(InConnection* connection) {
  connection->Unwatch();
  auto it = connections.find(connection);
  if (it == connections.end()) return;
  // The caller may be the connection itself: it holds its own reference.
  connections.erase(it);
  paused.erase(std::remove_if(paused.begin(), paused.end(),
                              [connection](const auto& p) { return p.get() == connection; }),
               paused.end());
}

bool LocalNode::NeedsDeliveryLocked() {
  if (deliveryPosted || inbox.empty()) return false;
  deliveryPosted = true;
  return true;
}

void LocalNode::PostDelivery() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    deliveryRef = shared_from_this();
  }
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
    if (events == platform::kTaskDropped || node->closed || node->inbox.empty()) return;
    message = node->inbox.front();
    node->inbox.pop_front();
    post = node->NeedsDeliveryLocked();
    node->callbacksRunning.fetch_add(1);
    resume = !node->paused.empty() && node->inbox.size() <= CurrentSettings().queueLimit / 4;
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
    if (!connection->Watch()) Forget(connection.get());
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
  uint32_t stallMs = CurrentSettings().stallMs;
  std::vector<InConnection*> stalled;
  for (auto& entry : connections) {
    if (entry.second->Stalled(now, stallMs)) stalled.push_back(entry.first);
  }
  for (InConnection* connection : stalled) Forget(connection);
  callback(context, nullptr, elapsedMs);
  CallbackEnded();
}

}  // namespace wqxipc
