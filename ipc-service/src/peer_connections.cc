#include "peer_connections.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "access.h"
#include "settings.h"
#include "wqxipc/ipc_interface.h"

namespace wqxipc {

// One connection to another process's node. Any thread may send on it; the
// writer thread finishes what did not fit.
class OutConnection : public std::enable_shared_from_this<OutConnection> {
 public:
  explicit OutConnection(int descriptor) : fd(descriptor) {}
  ~OutConnection() {
    close(fd);
    for (Waiting& waiting : queue) FreeMessage(waiting.message);
    Queued(-static_cast<int64_t>(queuedBytes));
  }

  enum class Result { Taken, Full, Broken, BrokenMidFrame };
  Result Write(void* message, uint32_t length);
  // Writer thread: sends from the queue until the socket is full. True while
  // something is left to send.
  bool Drain();
  // True when the peer has closed its end or the connection failed. Peers
  // never write on a connection of ours, so anything but "nothing to read"
  // means it has ended.
  bool PeerGone() const {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  const int fd;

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

  std::mutex mutex;
  std::deque<Waiting> queue;
  uint64_t queuedBytes = 0;
  bool broken = false;
  bool armed = false;
};

namespace {

// The writer thread: one epoll set of the connections that have frames
// waiting. Made on first need and never ended.
class Writer {
 public:
  static Writer& Get() {
    static Writer* writer = new Writer;
    return *writer;
  }
  // Watches connection until Disarm. Both are called with the connection's
  // lock held, which orders them.
  bool Arm(const std::shared_ptr<OutConnection>& connection) {
    std::lock_guard<std::mutex> hold(mutex);
    if (epollFd < 0) return false;
    epoll_event event = {};
    event.events = EPOLLOUT;
    event.data.fd = connection->fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, connection->fd, &event) != 0) return false;
    armed[connection->fd] = connection;
    return true;
  }
  void Disarm(int fd) {
    std::shared_ptr<OutConnection> doomed;
    std::lock_guard<std::mutex> hold(mutex);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    auto it = armed.find(fd);
    if (it == armed.end()) return;
    doomed = std::move(it->second);
    armed.erase(it);
  }
  bool Busy() {
    std::lock_guard<std::mutex> hold(mutex);
    return !armed.empty();
  }

 private:
  Writer() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd >= 0) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    epoll_event events[64];
    for (;;) {
      int count = epoll_wait(epollFd, events, 64, -1);
      for (int i = 0; i < count; ++i) {
        std::shared_ptr<OutConnection> connection;
        {
          std::lock_guard<std::mutex> hold(mutex);
          auto it = armed.find(events[i].data.fd);
          if (it == armed.end()) continue;
          connection = it->second;
        }
        connection->Drain();
      }
    }
  }

  std::mutex mutex;
  int epollFd = -1;
  std::unordered_map<int, std::shared_ptr<OutConnection>> armed;
};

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

bool OutConnection::Drain() {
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
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    BreakLocked();
  }
  if (armed) Writer::Get().Disarm(fd);
  armed = false;
  return false;
}

std::shared_ptr<OutConnection> PeerConnections::Connect(const std::string& node) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = cache.find(node);
    if (it != cache.end() && EnvironmentNamesFolder(it->second.folder)) return it->second.connection;
  }
  SweepEnded();
  std::shared_ptr<EndpointFolder> folder = CurrentFolder();
  if (!folder) return nullptr;
  std::string path = folder->SocketPath(SocketFile(node));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A listener whose backlog is full refuses at once (EAGAIN) instead of
  // making the sender wait.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !PeerAllowed(fd) || !ListenerHoldsName(fd, *folder, node)) {
    close(fd);
    return nullptr;
  }
  auto connection = std::make_shared<OutConnection>(fd);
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

void PeerConnections::Forget(const std::string& node,
                             const std::shared_ptr<OutConnection>& connection) {
  std::lock_guard<std::mutex> hold(mutex);
  auto it = cache.find(node);
  if (it != cache.end() && it->second.connection == connection) cache.erase(it);
}

int PeerConnections::Send(void* message, uint32_t length, const std::string& node) {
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
  for (uint32_t waited = 0; waited < waitMs && Writer::Get().Busy(); ++waited) usleep(1000);
  std::lock_guard<std::mutex> hold(mutex);
  cache.clear();
}

}  // namespace wqxipc
