#include "local_nodes.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "event_targets.h"
#include "message_check.h"
#include "platform/thread_queue.h"
#include "settings.h"
#include "wire/wire.h"

namespace wqxipc {
namespace {

uint64_t MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Bytes read from one connection per delivery, so that one busy peer does not
// keep the node's other descriptors waiting.
constexpr size_t kReadBudget = 256 * 1024;
constexpr size_t kStageSize = 64 * 1024;

}  // namespace

class InConnection;

// One registered node. Fields under mutex are shared with senders on other
// threads; the rest belong to the node's thread.
class LocalNode : public std::enable_shared_from_this<LocalNode> {
 public:
  LocalNode(std::string nodeName, void* nodeContext, IpcReceiveCallback nodeCallback)
      : name(std::move(nodeName)),
        context(nodeContext),
        callback(nodeCallback),
        ownThread(std::this_thread::get_id()) {}
  ~LocalNode();

  // On the registering thread, with the lock file already locked: binds the
  // endpoint and starts watching. False leaves everything to the destructor.
  bool Start(std::shared_ptr<EndpointFolder> nodeFolder, int lockDescriptor);
  // Any thread: stops everything, removes the endpoint, frees what waits.
  // From another thread than the node's, also waits for the callbacks
  // already started, so that none runs once this returns.
  void Close();

  int Push(void* message, bool fromPeer);
  // Frames read from a connection, in order. When nothing else waits, the
  // first is returned to be delivered at once (with Deliver) and the rest
  // queued; otherwise all are queued and null is returned. A frame returned
  // must go to Deliver.
  void* TakeArrivals(const std::vector<void*>& frames);
  void Deliver(void* message);
  bool ShouldPause();
  void Paused(std::shared_ptr<InConnection> connection);
  void ForgetConnection(uint64_t handle);

  void OnSlot(size_t index);
  void OnListen(int descriptor);
  void OnTick();

  const std::string name;

 private:
  // A wake-up descriptor. A delivery runs the node's callback from inside the
  // queue's callback of one slot, which the queue does not deliver again until
  // that returns; a handler that pumps messages is served through another,
  // idle slot, so nested deliveries never wait for the outer one.
  struct Slot {
    int fd = -1;
    uint64_t handle = 0;
    uint64_t watch = 0;
    bool busy = false;
    bool signalled = false;
  };

  bool AddSlotLocked();
  void CallbackEndedLocked();
  void SignalLocked();
  void PickIdleSlotLocked();

  void* const context;
  const IpcReceiveCallback callback;
  const std::thread::id ownThread;  // the registering thread, which runs the callbacks

  std::mutex mutex;
  bool closed = false;
  // Callbacks started (seen !closed) and not yet returned; Close waits for 0.
  int callbacksRunning = 0;
  std::condition_variable callbacksDone;
  std::deque<void*> inbox;
  std::vector<Slot> slots;
  size_t idleSlot = 0;
  std::unordered_map<uint64_t, std::shared_ptr<InConnection>> connections;
  std::vector<std::shared_ptr<InConnection>> paused;

  std::shared_ptr<EndpointFolder> folder;
  int lockFd = -1;
  int listenFd = -1;  // owned by its target
  uint64_t listenHandle = 0;
  uint64_t listenWatch = 0;     // under mutex
  bool listenResting = false;   // under mutex: out of descriptors, watched again next tick
  uint64_t timerHandle = 0;
  uint64_t timer = 0;

  uint64_t lastTickUs = 0;
  uint64_t carriedUs = 0;
};

// One accepted connection: reads frames and queues them for its node. Used
// only on the node's thread.
class InConnection : public EventTarget, public std::enable_shared_from_this<InConnection> {
 public:
  InConnection(std::shared_ptr<LocalNode> owner, int descriptor)
      : node(std::move(owner)), fd(descriptor), stage(new uint8_t[kStageSize]) {}
  ~InConnection() override {
    close(fd);
    FreeMessage(block);
    for (void* message : arrived) FreeMessage(message);
  }

  // A close on another thread that ends the connection meanwhile takes the
  // new watch down again.
  bool Watch() {
    uint64_t made = platform::WatchDescriptor(fd, EPOLLIN, OnQueueEvent, ContextOf(handle));
    if (made == 0) return false;
    watch = made;
    if (ended) Unwatch();
    return true;
  }
  // Any thread (the node may be closed from another one).
  void Unwatch() {
    uint64_t old = watch.exchange(0);
    if (old != 0) platform::UnwatchDescriptor(old);
  }
  // For good: a watch made afterwards (Rewatch racing a close on another
  // thread) is taken down again.
  void End() {
    ended = true;
    Unwatch();
  }
  // Replaces the watch, so that the connection is read while the delivery of
  // the old one runs. Node's thread.
  void Rewatch() {
    if (IsPaused() || ended) return;
    Unwatch();
    if (!Watch()) Cut();
  }
  bool IsPaused() const { return watch == 0; }
  bool MidFrame() const { return block != nullptr || stageFill > stagePos; }
  // Watches a paused connection again; the time it spent paused is not the
  // peer's stall.
  bool Resume() {
    progressUs = MonotonicUs();
    return Watch();
  }
  // A frame half read and nothing more for stallMs. Bytes waiting unread are
  // not a stall: the node's thread was busy (a handler that blocked) and has
  // not read them yet.
  bool Stalled(uint64_t nowUs, uint32_t stallMs) {
    if (IsPaused() || !MidFrame() || nowUs - progressUs <= uint64_t{stallMs} * 1000) return false;
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
      progressUs = nowUs;
      return false;
    }
    return true;
  }

  void OnEvent(uint32_t events) override;
  // Drops the connection: the node forgets it, the queue stops watching it,
  // and the socket closes once the last reference goes.
  void Cut() {
    End();
    node->ForgetConnection(handle);
  }

  uint64_t handle = 0;

 private:
  void ReadFrames();
  bool ParseStage();
  bool Finish();

  std::shared_ptr<LocalNode> node;
  const int fd;
  std::atomic<uint64_t> watch{0};
  std::atomic<bool> ended{false};
  std::unique_ptr<uint8_t[]> stage;
  size_t stageFill = 0;
  size_t stagePos = 0;
  uint8_t* block = nullptr;  // the frame being read, from AllocateMessage
  uint32_t blockLength = 0;
  uint32_t blockFill = 0;
  uint64_t progressUs = MonotonicUs();
  std::vector<void*> arrived;  // frames read by the running delivery, in order
};

namespace {

// The connection whose request this thread is delivering under the watch that
// read it (see ReleaseHeldDelivery); kept alive by that delivery.
thread_local InConnection* heldDelivery = nullptr;

}  // namespace

void ReleaseHeldDelivery() {
  InConnection* held = heldDelivery;
  if (held == nullptr) return;
  heldDelivery = nullptr;
  held->Rewatch();
}

void InConnection::OnEvent(uint32_t) {
  auto self = shared_from_this();  // Cut may drop the node's reference
  ReadFrames();
  std::vector<void*> frames;
  frames.swap(arrived);
  if (frames.empty()) return;
  void* direct = node->TakeArrivals(frames);
  if (direct == nullptr) return;
  // A request's handler may pump messages and wait for an answer that comes
  // on this very connection, which the queue does not deliver again until
  // this callback returns: should it send a request or pump, a new watch
  // keeps the connection read meanwhile (ReleaseHeldDelivery). Most handlers
  // just reply, and the watch that delivered goes on as it is. A reply
  // completes a request without waiting for anything.
  uint16_t kind = wire::Read16(direct, wire::kKind);
  if (kind != static_cast<uint16_t>(MessageKind::Reply) &&
      kind != static_cast<uint16_t>(MessageKind::AuthorizationReply) && !IsPaused()) {
    InConnection* outer = heldDelivery;
    heldDelivery = this;
    node->Deliver(direct);
    if (heldDelivery == this) heldDelivery = outer;
    return;
  }
  node->Deliver(direct);
}

// Reads what the socket has, up to the budget, into arrived.
void InConnection::ReadFrames() {
  size_t budget = kReadBudget;
  while (budget > 0) {
    ssize_t n;
    size_t room;
    if (block != nullptr) {
      room = blockLength - blockFill;
      n = read(fd, block + blockFill, room);
      if (n > 0) {
        blockFill += static_cast<uint32_t>(n);
        if (blockFill == blockLength && !Finish()) return;
      }
    } else {
      if (stagePos > 0) {
        std::memmove(stage.get(), stage.get() + stagePos, stageFill - stagePos);
        stageFill -= stagePos;
        stagePos = 0;
      }
      room = kStageSize - stageFill;
      n = read(fd, stage.get() + stageFill, room);
      if (n > 0) {
        stageFill += static_cast<size_t>(n);
        if (!ParseStage()) return;
      }
    }
    if (n > 0) {
      progressUs = MonotonicUs();
      budget -= std::min(budget, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < room) break;  // drained; the watch says when more comes
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or error; a frame left unfinished goes with the connection.
    Cut();
    return;
  }
  if (node->ShouldPause()) {
    Unwatch();
    node->Paused(shared_from_this());
  }
}

// Takes every frame that starts in the staging buffer. False when the
// connection was cut.
bool InConnection::ParseStage() {
  const Settings& settings = CurrentSettings();
  while (stageFill - stagePos >= 4) {
    uint32_t length = wire::Read32(stage.get() + stagePos, wire::kTotalLength);
    if (length < wire::kHeaderSize || length > settings.maxMessageBytes) {
      Cut();
      return false;
    }
    block = static_cast<uint8_t*>(AllocateMessage(length));
    if (block == nullptr) {
      Cut();
      return false;
    }
    blockLength = length;
    size_t available = stageFill - stagePos;
    if (available < length) {
      std::memcpy(block, stage.get() + stagePos, available);
      blockFill = static_cast<uint32_t>(available);
      stagePos = stageFill = 0;
      return true;
    }
    std::memcpy(block, stage.get() + stagePos, length);
    blockFill = length;
    stagePos += length;
    if (!Finish()) return false;
  }
  return true;
}

// The frame in block is complete: checked, then queued for the node.
bool InConnection::Finish() {
  uint8_t* message = block;
  uint32_t length = blockLength;
  block = nullptr;
  blockLength = blockFill = 0;
  if (!CheckMessage(message, length) || SplitName(TargetName(message)).node != node->name) {
    FreeMessage(message);
    Cut();
    return false;
  }
  arrived.push_back(message);
  return true;
}

namespace {

class SlotTarget : public EventTarget {
 public:
  SlotTarget(std::shared_ptr<LocalNode> owner, size_t slotIndex)
      : node(std::move(owner)), index(slotIndex) {}
  void OnEvent(uint32_t) override { node->OnSlot(index); }

 private:
  std::shared_ptr<LocalNode> node;
  size_t index;
};

class ListenTarget : public EventTarget {
 public:
  ListenTarget(std::shared_ptr<LocalNode> owner, int descriptor)
      : node(std::move(owner)), fd(descriptor) {}
  ~ListenTarget() override { close(fd); }
  void OnEvent(uint32_t) override { node->OnListen(fd); }

 private:
  std::shared_ptr<LocalNode> node;
  const int fd;
};

class TickTarget : public EventTarget {
 public:
  explicit TickTarget(std::shared_ptr<LocalNode> owner) : node(std::move(owner)) {}
  void OnEvent(uint32_t) override { node->OnTick(); }

 private:
  std::shared_ptr<LocalNode> node;
};

}  // namespace

LocalNode::~LocalNode() {
  for (void* message : inbox) FreeMessage(message);
  for (Slot& slot : slots) {
    if (slot.fd >= 0) close(slot.fd);
  }
  if (lockFd >= 0) close(lockFd);
}

bool LocalNode::AddSlotLocked() {
  Slot slot;
  slot.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (slot.fd < 0) return false;
  slot.handle = AddTarget(std::make_shared<SlotTarget>(shared_from_this(), slots.size()));
  slot.watch = platform::WatchDescriptor(slot.fd, EPOLLIN, OnQueueEvent, ContextOf(slot.handle));
  if (slot.watch == 0) {
    RemoveTarget(slot.handle);
    close(slot.fd);
    return false;
  }
  slots.push_back(slot);
  return true;
}

void LocalNode::PickIdleSlotLocked() {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].busy) {
      idleSlot = i;
      return;
    }
  }
}

// Makes sure an idle slot will be delivered while messages wait.
void LocalNode::SignalLocked() {
  if (inbox.empty() || slots.empty()) return;
  Slot& slot = slots[idleSlot];
  if (slot.signalled) return;
  uint64_t one = 1;
  if (write(slot.fd, &one, sizeof one) == sizeof one) slot.signalled = true;
}

bool LocalNode::Start(std::shared_ptr<EndpointFolder> nodeFolder, int lockDescriptor) {
  folder = std::move(nodeFolder);
  lockFd = lockDescriptor;
  const Settings& settings = CurrentSettings();
  std::string socketFile = SocketFile(name);
  unlinkat(folder->Fd(), socketFile.c_str(), 0);  // left by a process that died
  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = folder->SocketPath(socketFile);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(listenFd);
    return false;
  }
  if (settings.groupAllowed) fchmodat(folder->Fd(), socketFile.c_str(), 0660, 0);
  if (listen(listenFd, SOMAXCONN) != 0) {
    close(listenFd);
    unlinkat(folder->Fd(), socketFile.c_str(), 0);
    return false;
  }
  listenHandle = AddTarget(std::make_shared<ListenTarget>(shared_from_this(), listenFd));
  {
    std::lock_guard<std::mutex> hold(mutex);
    listenWatch =
        platform::WatchDescriptor(listenFd, EPOLLIN, OnQueueEvent, ContextOf(listenHandle));
    if (!AddSlotLocked()) return false;
  }
  lastTickUs = MonotonicUs();
  timerHandle = AddTarget(std::make_shared<TickTarget>(shared_from_this()));
  timer = platform::StartTimer(settings.tickMs, OnQueueEvent, ContextOf(timerHandle));
  return listenWatch != 0 && timer != 0;
}

void LocalNode::CallbackEndedLocked() {
  if (--callbacksRunning == 0) callbacksDone.notify_all();
}

void LocalNode::Close() {
  std::deque<void*> waiting;
  std::vector<Slot> oldSlots;
  std::unordered_map<uint64_t, std::shared_ptr<InConnection>> oldConnections;
  std::vector<std::shared_ptr<InConnection>> oldPaused;
  uint64_t oldListenWatch = 0;
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (closed) return;
    closed = true;
    // The node's own thread (a handler deleting its node) cannot wait for
    // itself; its callbacks simply return into a closed node.
    if (std::this_thread::get_id() != ownThread) {
      callbacksDone.wait(hold, [this] { return callbacksRunning == 0; });
    }
    oldListenWatch = listenWatch;
    listenWatch = 0;
    waiting.swap(inbox);
    oldSlots.swap(slots);
    oldConnections.swap(connections);
    oldPaused.swap(paused);
  }
  if (timer != 0) platform::StopTimer(timer);
  if (timerHandle != 0) RemoveTarget(timerHandle);
  if (oldListenWatch != 0) platform::UnwatchDescriptor(oldListenWatch);
  if (listenHandle != 0) RemoveTarget(listenHandle);  // closes the socket
  if (folder) {
    unlinkat(folder->Fd(), SocketFile(name).c_str(), 0);
    unlinkat(folder->Fd(), LockFile(name).c_str(), 0);
  }
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
  for (Slot& slot : oldSlots) {
    platform::UnwatchDescriptor(slot.watch);
    RemoveTarget(slot.handle);
    close(slot.fd);
  }
  for (auto& entry : oldConnections) {
    entry.second->End();
    RemoveTarget(entry.first);
  }
  for (void* message : waiting) FreeMessage(message);
}

int LocalNode::Push(void* message, bool fromPeer) {
  std::lock_guard<std::mutex> hold(mutex);
  if (closed) return 0;
  if (!fromPeer && inbox.size() >= CurrentSettings().queueLimit) return 0;
  inbox.push_back(message);
  SignalLocked();
  return 1;
}

void* LocalNode::TakeArrivals(const std::vector<void*>& frames) {
  std::lock_guard<std::mutex> hold(mutex);
  if (closed) {
    for (void* message : frames) FreeMessage(message);
    return nullptr;
  }
  bool direct = inbox.empty();
  for (size_t i = direct ? 1 : 0; i < frames.size(); ++i) inbox.push_back(frames[i]);
  if (direct) ++callbacksRunning;
  SignalLocked();
  return direct ? frames[0] : nullptr;
}

void LocalNode::Deliver(void* message) {
  auto self = shared_from_this();
  callback(context, message, 0);
  std::lock_guard<std::mutex> hold(mutex);
  CallbackEndedLocked();
}

bool LocalNode::ShouldPause() {
  std::lock_guard<std::mutex> hold(mutex);
  return !closed && inbox.size() >= std::max<uint32_t>(1, CurrentSettings().queueLimit / 2);
}

void LocalNode::Paused(std::shared_ptr<InConnection> connection) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!closed) paused.push_back(std::move(connection));
}

void LocalNode::ForgetConnection(uint64_t handle) {
  std::shared_ptr<InConnection> doomed;
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = connections.find(handle);
    if (it != connections.end()) {
      doomed = std::move(it->second);
      connections.erase(it);
    }
  }
  RemoveTarget(handle);
}

void LocalNode::OnSlot(size_t index) {
  auto self = shared_from_this();
  void* message = nullptr;
  std::vector<std::shared_ptr<InConnection>> resumed;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (closed || index >= slots.size()) return;
    uint64_t count;
    if (read(slots[index].fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
    slots[index].signalled = false;
    if (inbox.empty()) return;
    message = inbox.front();
    inbox.pop_front();
    slots[index].busy = true;
    ++callbacksRunning;
    bool idleLeft = false;
    for (const Slot& slot : slots) idleLeft = idleLeft || !slot.busy;
    if (!idleLeft) AddSlotLocked();
    PickIdleSlotLocked();
    SignalLocked();
    if (!paused.empty() && inbox.size() <= CurrentSettings().queueLimit / 4) resumed.swap(paused);
  }
  for (auto& connection : resumed) {
    if (!connection->Resume()) connection->Cut();
  }
  callback(context, message, 0);
  std::lock_guard<std::mutex> hold(mutex);
  CallbackEndedLocked();
  if (closed || index >= slots.size()) return;
  slots[index].busy = false;
  PickIdleSlotLocked();
  SignalLocked();
}

void LocalNode::OnListen(int descriptor) {
  auto self = shared_from_this();
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
      // The peer stays in the backlog; watched level-triggered, the listener
      // would wake this thread again at once, for ever.
      std::lock_guard<std::mutex> hold(mutex);
      if (!closed && listenWatch != 0) {
        platform::UnwatchDescriptor(listenWatch);
        listenWatch = 0;
        listenResting = true;
      }
      return;
    }
    if (fd < 0) return;
    if (!PeerAllowed(fd)) {
      close(fd);
      continue;
    }
    auto connection = std::make_shared<InConnection>(self, fd);
    connection->handle = AddTarget(connection);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (closed) {
        RemoveTarget(connection->handle);
        return;
      }
      connections.emplace(connection->handle, connection);
    }
    if (!connection->Watch()) connection->Cut();
  }
}

void LocalNode::OnTick() {
  auto self = shared_from_this();
  uint64_t now = MonotonicUs();
  carriedUs += now - lastTickUs;
  lastTickUs = now;
  unsigned long elapsedMs = static_cast<unsigned long>(carriedUs / 1000);
  carriedUs %= 1000;
  std::vector<std::shared_ptr<InConnection>> stalled;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (closed) return;
    if (listenResting) {
      listenWatch =
          platform::WatchDescriptor(listenFd, EPOLLIN, OnQueueEvent, ContextOf(listenHandle));
      listenResting = listenWatch == 0;
    }
    uint32_t stallMs = CurrentSettings().stallMs;
    for (auto& entry : connections) {
      if (entry.second->Stalled(now, stallMs)) stalled.push_back(entry.second);
    }
    ++callbacksRunning;
  }
  for (auto& connection : stalled) connection->Cut();
  callback(context, nullptr, elapsedMs);
  std::lock_guard<std::mutex> hold(mutex);
  CallbackEndedLocked();
}

// The registry of this process's nodes.
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<LocalNode>> nodes;
  std::set<std::string> starting;  // names being registered right now
};

Registry& Nodes() {
  static Registry* registry = new Registry;
  return *registry;
}

// Opens and write-locks the node's lock file; -1 when a live process holds it
// or it cannot be had. Loops when the file was replaced between open and
// lock, so that the lock held is always on the file under that name.
int LockEndpoint(const EndpointFolder& folder, const std::string& node) {
  std::string lockFile = LockFile(node);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = openat(folder.Fd(), lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    CurrentSettings().groupAllowed ? 0660 : 0600);
    if (fd < 0) return -1;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      close(fd);
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && fstatat(folder.Fd(), lockFile.c_str(), &named,
                                         AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      std::string record = LockRecord(getpid(), node);
      if (ftruncate(fd, 0) == 0 &&
          pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
        return fd;
      }
      close(fd);
      return -1;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

int RegisterLocalNode(const std::string& node, void* context, IpcReceiveCallback callback) {
  Registry& registry = Nodes();
  {
    std::lock_guard<std::mutex> hold(registry.mutex);
    if (registry.nodes.count(node) != 0 || !registry.starting.insert(node).second) return 0;
  }
  std::shared_ptr<LocalNode> created;
  std::shared_ptr<EndpointFolder> folder = CurrentFolder();
  if (folder && platform::EnsureThreadQueue()) {
    int lockFd = LockEndpoint(*folder, node);
    if (lockFd >= 0) {
      created = std::make_shared<LocalNode>(node, context, callback);
      if (!created->Start(folder, lockFd)) {
        created->Close();
        created.reset();
      }
    }
  }
  std::lock_guard<std::mutex> hold(registry.mutex);
  registry.starting.erase(node);
  if (!created) return 0;
  registry.nodes.emplace(node, created);
  return 1;
}

int UnregisterLocalNode(const std::string& node) {
  std::shared_ptr<LocalNode> found;
  {
    Registry& registry = Nodes();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.nodes.find(node);
    if (it == registry.nodes.end()) return 0;
    found = std::move(it->second);
    registry.nodes.erase(it);
  }
  found->Close();
  return 1;
}

std::shared_ptr<LocalNode> FindLocalNode(const std::string& node) {
  Registry& registry = Nodes();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.nodes.find(node);
  return it == registry.nodes.end() ? nullptr : it->second;
}

int HandToLocalNode(LocalNode& target, void* message) { return target.Push(message, false); }

bool EndpointLive(const std::string& node) {
  if (FindLocalNode(node)) return true;
  std::shared_ptr<EndpointFolder> folder = CurrentFolder();
  if (!folder) return false;
  int fd = openat(folder->Fd(), LockFile(node).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool live = LockHeld(fd) == 1;
  close(fd);
  return live;
}

}  // namespace wqxipc
