#include "peer_connections.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <new>

#include "access.h"
#include "platform/thread.h"
#include "platform/thread_queue.h"
#include "settings.h"
#include "wqxipc/ipc_interface.h"

namespace wqxipc {

namespace {

// A connection to the node's endpoint in folder, checked to be the node's
// own listener; -1 when there is none or it cannot be made now.
int OpenPeerSocket(const EndpointFolder& folder, const std::string& node) {
  std::string path = folder.SocketPath(SocketFile(node));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A listener whose backlog is full refuses at once (EAGAIN) instead of
  // making the sender wait.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !PeerAllowed(fd) || !ListenerHoldsName(fd, folder, node)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One connection to another process's node. Any thread may send on it; the
// writer thread finishes what did not fit.
class OutConnection : public std::enable_shared_from_this<OutConnection> {
 public:
  // Takes fd, connected to node in folder.
  OutConnection(int descriptor, std::shared_ptr<EndpointFolder> folder, std::string node)
      : folder(std::move(folder)), node(std::move(node)), fd(descriptor) {}
  ~OutConnection() {
    close(fd);
    if (retired >= 0) close(retired);
    for (Waiting& waiting : queue) FreeMessage(waiting.message);
    Queued(-static_cast<int64_t>(queuedBytes));
  }

  enum class Result { Taken, Full, Broken, BrokenMidFrame };
  Result Write(void* message, uint32_t length);
  // Writer thread: sends from the queue until the socket is full. More while
  // something is left to send; Done once the queue is empty or the
  // connection broke, after which the writer lets the connection go; Moved
  // when the receiver had shut the connection (as it does one silent for
  // long) and the frames waiting go on, in order, over a new one: the
  // writer then watches Descriptor() instead and closes the old one with
  // CloseRetired, once it no longer watches it.
  enum class Drained { More, Done, Moved };
  Drained Drain();
  int Descriptor() {
    std::lock_guard<std::mutex> hold(mutex);
    return fd;
  }
  void CloseRetired() {
    std::lock_guard<std::mutex> hold(mutex);
    if (retired >= 0) close(retired);
    retired = -1;
  }
  // Writer thread: the connection cannot be watched; it counts as broken.
  void Abandon() {
    std::lock_guard<std::mutex> hold(mutex);
    BreakLocked();
    armed = false;
  }
  // True when the peer has closed its end or the connection failed, and no
  // frame waits here: those are the writer's to send on (or drop), and a
  // connection made in this one's place would overtake them. Peers never
  // write on a connection of ours, so anything but "nothing to read" means
  // it has ended.
  bool PeerGone() {
    std::lock_guard<std::mutex> hold(mutex);
    if (!queue.empty()) return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  struct Waiting {
    void* message;
    uint32_t length;
    uint32_t sent;
  };
  void ArmLocked();
  void BreakLocked() {
    broken = true;
    for (Waiting& waiting : queue) FreeMessage(waiting.message);
    queue.clear();
    Queued(-static_cast<int64_t>(queuedBytes));
  }
  // Counts bytes waiting here, and in the whole process.
  void Queued(int64_t change);

  const std::shared_ptr<EndpointFolder> folder;
  const std::string node;
  std::mutex mutex;  // guards what follows
  int fd;
  int retired = -1;  // the descriptor before a move, until the writer unwatched it
  // Moved, and no frame finished since: a receiver that closes every new
  // connection at once gets each frame tried once more, never for ever.
  bool movedUnproven = false;
  std::deque<Waiting> queue;
  uint64_t queuedBytes = 0;
  bool broken = false;
  bool armed = false;
};

namespace {

// The writer: a platform thread whose queue watches, for writing, each
// connection that has frames waiting, and finishes them. Started on first
// need; it ends with the library (see WriterEnd below). Never destroyed, so
// that a thread still sending as the process exits finds it, ended.
class Writer {
 public:
  static Writer& Get() {
    static Writer* writer = new Writer;
    return *writer;
  }

  // Hands the connection to the writer thread, which watches it until its
  // queue is empty or it broke. Called with the connection's lock held,
  // once until the writer lets it go. False when there is no writer thread
  // (it could not be started, or the library is ending).
  bool Arm(const std::shared_ptr<OutConnection>& connection) {
    std::unique_lock<std::mutex> hold(mutex);
    if (!StartLocked(hold)) return false;
    auto* task = new (std::nothrow) std::shared_ptr<OutConnection>(connection);
    if (task == nullptr) return false;
    if (!platform::PostTask(threadId, OnArm, task)) {
      delete task;
      return false;
    }
    ++armed;
    return true;
  }

  // Waits at most ms until no connection has frames waiting for the writer.
  void WaitIdle(uint32_t ms) {
    std::unique_lock<std::mutex> hold(mutex);
    idle.wait_for(hold, std::chrono::milliseconds(ms), [this] { return armed == 0; });
  }

  // Ends the writer thread and waits for it; frames still waiting are
  // dropped with their connections. Later Arms give false.
  void End() {
    platform::ThreadObject* ending;
    {
      std::unique_lock<std::mutex> hold(mutex);
      idle.wait(hold, [this] { return !starting; });
      ended = true;
      ending = thread;
      thread = nullptr;
      if (ending == nullptr) return;
      if (threadId != 0) {
        platform::PostTask(threadId, [](void*, uint32_t) { platform::PostQuitMessage(0); },
                           nullptr);
      }
    }
    platform::JoinThread(ending);
  }

 private:
  Writer() = default;

  bool StartLocked(std::unique_lock<std::mutex>& hold) {
    if (ended) return false;
    if (thread == nullptr) {
      starting = true;
      thread = platform::StartThread(Main, this);
      if (thread == nullptr) {
        starting = false;
        return false;
      }
      idle.wait(hold, [this] { return !starting; });
    }
    return threadId != 0;
  }

  static void Main(void* self) { static_cast<Writer*>(self)->Run(); }

  void Run() {
    const bool ready = platform::EnsureThreadQueue();
    {
      std::lock_guard<std::mutex> hold(mutex);
      threadId = ready ? platform::CurrentThreadId() : 0;
      starting = false;
    }
    idle.notify_all();
    if (!ready) return;
    platform::ThreadMessage message;
    while (platform::GetMessage(&message) == 1) platform::DispatchMessage(&message);
    // Tasks not run yet are dropped at the thread's end (OnArm); the
    // connections watched are let go here.
    for (auto& entry : watched) platform::UnwatchDescriptor(entry.second.watch);
    size_t count = watched.size();
    watched.clear();
    Released(count);
  }

  // Writer thread: a connection handed over by Arm.
  static void OnArm(void* context, uint32_t events) {
    auto* task = static_cast<std::shared_ptr<OutConnection>*>(context);
    std::shared_ptr<OutConnection> connection = std::move(*task);
    delete task;
    Writer& writer = Get();
    if ((events & platform::kTaskDropped) != 0) {
      writer.Released(1);
      return;
    }
    OutConnection* key = connection.get();
    uint64_t watch = platform::WatchDescriptor(connection->Descriptor(), platform::kWatchWritable,
                                               OnWritable, key);
    if (watch == 0) {
      // Not to be watched (no descriptor to be had): the frames are dropped
      // as for a broken connection, which the next send finds.
      connection->Abandon();
      writer.Released(1);
      return;
    }
    writer.watched[key] = Watched{std::move(connection), watch};
  }

  // Writer thread: the socket of a watched connection can take bytes, or
  // failed.
  static void OnWritable(void* context, uint32_t) {
    Writer& writer = Get();
    auto it = writer.watched.find(static_cast<OutConnection*>(context));
    if (it == writer.watched.end()) return;
    OutConnection& connection = *it->second.connection;
    const OutConnection::Drained drained = connection.Drain();
    if (drained == OutConnection::Drained::More) return;
    platform::UnwatchDescriptor(it->second.watch);
    if (drained == OutConnection::Drained::Moved) {
      connection.CloseRetired();
      it->second.watch = platform::WatchDescriptor(connection.Descriptor(),
                                                   platform::kWatchWritable, OnWritable, context);
      if (it->second.watch != 0) return;
      connection.Abandon();
    }
    writer.watched.erase(it);
    writer.Released(1);
  }

  void Released(size_t count) {
    if (count == 0) return;
    {
      std::lock_guard<std::mutex> hold(mutex);
      armed -= count;
    }
    idle.notify_all();
  }

  std::mutex mutex;  // guards what follows, up to watched
  std::condition_variable idle;  // armed reached 0, or the thread started
  platform::ThreadObject* thread = nullptr;
  platform::ThreadId threadId = 0;
  bool starting = false;
  bool ended = false;
  size_t armed = 0;  // connections handed over and not yet let go

  struct Watched {
    std::shared_ptr<OutConnection> connection;
    uint64_t watch;
  };
  // Touched by the writer thread only.
  std::unordered_map<OutConnection*, Watched> watched;
};

// The writer thread ends with the library: when it is unloaded, or at the
// process's exit. It never runs the library's code once that is unmapped.
struct WriterEnd {
  ~WriterEnd() { Writer::Get().End(); }
} writerEnd;

}  // namespace

namespace {

// Bytes waiting on all the process's connections: peers that do not read
// cannot make it hold more than WQXIPC_SEND_TOTAL, whatever their number.
std::atomic<uint64_t> queuedInProcess{0};

bool ProcessCanQueue(uint64_t bytes) {
  return queuedInProcess.load(std::memory_order_relaxed) + bytes <=
         CurrentSettings().sendTotalBytes;
}

}  // namespace

void OutConnection::Queued(int64_t change) {
  queuedBytes = static_cast<uint64_t>(static_cast<int64_t>(queuedBytes) + change);
  queuedInProcess.fetch_add(static_cast<uint64_t>(change), std::memory_order_relaxed);
}

OutConnection::Result OutConnection::Write(void* message, uint32_t length) {
  std::lock_guard<std::mutex> hold(mutex);
  if (broken) return Result::Broken;
  if (!queue.empty()) {
    if (queuedBytes + length > CurrentSettings().sendLimitBytes || !ProcessCanQueue(length)) {
      return Result::Full;
    }
    queue.push_back({message, length, 0});
    Queued(length);
    ArmLocked();
    return Result::Taken;
  }
  const auto* bytes = static_cast<const uint8_t*>(message);
  uint32_t sent = 0;
  while (sent < length) {
    ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    BreakLocked();
    return sent == 0 ? Result::Broken : Result::BrokenMidFrame;
  }
  if (sent == length) {
    FreeMessage(message);
    return Result::Taken;
  }
  // The first frame waiting on a connection is taken whatever its size, so
  // that any message within the size limit can be sent, unless the process
  // holds its total already; one begun must be finished.
  if (sent == 0 && !ProcessCanQueue(length)) return Result::Full;
  queue.push_back({message, length, sent});
  Queued(length - sent);
  ArmLocked();
  return Result::Taken;
}

void OutConnection::ArmLocked() {
  if (!armed) armed = Writer::Get().Arm(shared_from_this());
}

OutConnection::Drained OutConnection::Drain() {
  std::lock_guard<std::mutex> hold(mutex);
  while (!broken && !queue.empty()) {
    Waiting& front = queue.front();
    const auto* bytes = static_cast<const uint8_t*>(front.message);
    ssize_t n = send(fd, bytes + front.sent, front.length - front.sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      front.sent += static_cast<uint32_t>(n);
      Queued(-n);
      if (front.sent == front.length) {
        FreeMessage(front.message);
        queue.pop_front();
        movedUnproven = false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drained::More;
    // The receiver delivers every whole frame that came before it shut the
    // connection and drops one it got only part of: the frames left go again
    // over a new connection, the first of them whole, and the senders, who
    // append to this same queue meanwhile, keep their order.
    int fresh = movedUnproven ? -1 : OpenPeerSocket(*folder, node);
    if (fresh >= 0) {
      retired = fd;
      fd = fresh;
      movedUnproven = true;
      Queued(front.sent);
      front.sent = 0;
      return Drained::Moved;
    }
    BreakLocked();
  }
  armed = false;
  return Drained::Done;
}

std::shared_ptr<OutConnection> PeerConnections::Connect(std::string_view nodeView) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = cache.find(nodeView);
    if (it != cache.end() && EnvironmentNamesFolder(it->second.folder)) return it->second.connection;
  }
  std::string node(nodeView);
  SweepEnded();
  std::shared_ptr<EndpointFolder> folder = CurrentFolder();
  if (!folder) return nullptr;
  int fd = OpenPeerSocket(*folder, node);
  if (fd < 0) return nullptr;
  auto connection = std::make_shared<OutConnection>(fd, folder, node);
  std::lock_guard<std::mutex> hold(mutex);
  Cached& cached = cache[node];
  // Another thread's connection to the same folder, when it came first.
  if (cached.connection && cached.folder == folder->Path()) return cached.connection;
  cached.folder = folder->Path();
  cached.connection = connection;
  return connection;
}

// Clients come and go; without this every peer that ever got a message
// would keep a descriptor open here until the process ends.
void PeerConnections::SweepEnded() {
  std::lock_guard<std::mutex> hold(mutex);
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.connection->PeerGone()) {
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

void PeerConnections::Forget(std::string_view node,
                             const std::shared_ptr<OutConnection>& connection) {
  std::lock_guard<std::mutex> hold(mutex);
  auto it = cache.find(node);
  if (it != cache.end() && it->second.connection == connection) cache.erase(it);
}

int PeerConnections::Send(void* message, uint32_t length, std::string_view node) {
  // A cached connection may have been closed by its receiver for silence
  // (our writes then fail: it reads no more), or lead to a process that has
  // gone; one new connection is tried then, since the name may also have a
  // new owner. A message broken off half sent is sent again as well: the
  // receiver drops a message it got only part of, so a message it took is
  // never sent twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<OutConnection> connection = Connect(node);
    if (!connection) return 0;
    switch (connection->Write(message, length)) {
      case OutConnection::Result::Taken:
        return 1;
      case OutConnection::Result::Full:
        return 0;
      case OutConnection::Result::Broken:
      case OutConnection::Result::BrokenMidFrame:
        Forget(node, connection);
        break;
    }
  }
  return 0;
}

void PeerConnections::Flush(uint32_t waitMs) {
  Writer::Get().WaitIdle(waitMs);
  std::lock_guard<std::mutex> hold(mutex);
  cache.clear();
}

}  // namespace wqxipc
