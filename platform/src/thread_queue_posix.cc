#include "platform/thread_queue.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "internal.h"

namespace platform {
namespace {

// Epoll keys of a queue's own descriptors; watches and timers take ids from 1
// up, never reused, so a stale readiness can only miss, never hit another.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kSignalKey = ~0ull;

struct ThreadQueue {
  ThreadId owner = 0;
  int epollFd = -1;
  int wakeFd = -1;

  std::mutex mutex;  // guards what follows, up to the owner-only part
  std::deque<ThreadMessage> posted;
  bool quitPosted = false;
  int quitCode = 0;
  bool closed = false;  // its thread ended: posts fail

  // Touched only by the owner thread: deliveries taken from epoll (their
  // watches disarmed) and not yet handed out.
  struct Ready {
    uint64_t id;
    uint32_t events;
  };
  std::deque<Ready> ready;

  ~ThreadQueue() {
    if (wakeFd >= 0) close(wakeFd);
    if (epollFd >= 0) close(epollFd);
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
};

// A watched descriptor or a timer (whose timerfd it owns).
struct Watch {
  std::shared_ptr<ThreadQueue> queue;
  int fd = -1;
  uint32_t events = 0;
  bool timer = false;
  MessageCallback callback = nullptr;
  void* context = nullptr;
};

// Process-wide: which thread has which queue, and every live watch. Made once
// and never destroyed, so that threads still running while the process exits
// find it intact.
struct Registry {
  std::mutex mutex;
  std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uint64_t, Watch> watches;
  uint64_t nextId = 1;
  int signalFd = -1;        // never closed: the signal handler writes to it
  ThreadId signalOwner = 0; // the thread whose queue turns signals into quit
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<int> signalFdForHandler{-1};

void OnTerminationSignal(int) {
  int saved = errno;
  int fd = signalFdForHandler.load(std::memory_order_relaxed);
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved;
}

// Removes a watch; the registry's mutex must be held.
void RemoveWatchLocked(Registry& registry, std::unordered_map<uint64_t, Watch>::iterator it) {
  Watch& watch = it->second;
  epoll_ctl(watch.queue->epollFd, EPOLL_CTL_DEL, watch.fd, nullptr);
  if (watch.timer) close(watch.fd);
  registry.watches.erase(it);
}

// Owns the calling thread's queue and tears it down when the thread ends.
class QueueHolder {
 public:
  ~QueueHolder() {
    if (!queue) return;
    {
      std::lock_guard<std::mutex> hold(queue->mutex);
      queue->closed = true;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.queues.erase(queue->owner);
    for (auto it = registry.watches.begin(); it != registry.watches.end();) {
      auto next = std::next(it);
      if (it->second.queue == queue) RemoveWatchLocked(registry, it);
      it = next;
    }
    if (registry.signalOwner == queue->owner) {
      epoll_ctl(queue->epollFd, EPOLL_CTL_DEL, registry.signalFd, nullptr);
      registry.signalOwner = 0;
    }
    // Posters that still hold the queue keep it (and its descriptors) alive.
  }

  ThreadQueue* Get() { return queue.get(); }

  bool Make() {
    auto made = std::shared_ptr<ThreadQueue>(new (std::nothrow) ThreadQueue);
    if (!made) return false;
    made->owner = internal::CachedThreadId();
    made->epollFd = epoll_create1(EPOLL_CLOEXEC);
    made->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made->epollFd < 0 || made->wakeFd < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (epoll_ctl(made->epollFd, EPOLL_CTL_ADD, made->wakeFd, &event) != 0) return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.queues[made->owner] = made;
    queue = std::move(made);
    return true;
  }

 private:
  std::shared_ptr<ThreadQueue> queue;
};

thread_local QueueHolder holder;

ThreadQueue* OwnQueue() {
  if (holder.Get() == nullptr && !holder.Make()) return nullptr;
  return holder.Get();
}

// Fills msg with a taken delivery whose watch still exists; false when the
// watch was removed meanwhile.
bool FillDelivery(const ThreadQueue::Ready& ready, ThreadMessage* msg) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.watches.find(ready.id);
  if (it == registry.watches.end()) return false;
  *msg = ThreadMessage{};
  msg->wParam = static_cast<uintptr_t>(ready.id);
  msg->callback = it->second.callback;
  msg->context = it->second.context;
  msg->events = it->second.timer ? 0 : ready.events;
  return true;
}

// Clears a timer's expiries as it is taken, so that those that come while it
// waits for dispatch make one more delivery rather than one each.
void ClearTimer(uint64_t id) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.watches.find(id);
  if (it == registry.watches.end() || !it->second.timer) return;
  uint64_t expiries;
  ssize_t ignored = read(it->second.fd, &expiries, sizeof expiries);
  (void)ignored;
}

// Takes what epoll reports ready into the queue.
void Harvest(ThreadQueue* queue, const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      // Read before the posted messages are looked at, so that a post after
      // this read leaves the descriptor ready for the next wait.
      uint64_t value;
      ssize_t ignored = read(queue->wakeFd, &value, sizeof value);
      (void)ignored;
    } else if (key == kSignalKey) {
      uint64_t value;
      ssize_t ignored = read(signalFdForHandler.load(), &value, sizeof value);
      (void)ignored;
      std::lock_guard<std::mutex> hold(queue->mutex);
      queue->quitPosted = true;
      queue->quitCode = 0;
    } else {
      ClearTimer(key);
      queue->ready.push_back({key, events[i].events});
    }
  }
}

// ms < 0: no limit. Returns 1, 0 (quit), -1 (error) or -2 (time ran out).
int NextMessage(ThreadMessage* msg, int64_t ms, int* exitCode) {
  if (msg == nullptr) return -1;
  ThreadQueue* queue = OwnQueue();
  if (queue == nullptr) return -1;
  uint64_t deadline = ms < 0 ? 0 : MonotonicMs() + static_cast<uint64_t>(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(queue->mutex);
      if (!queue->posted.empty()) {
        *msg = queue->posted.front();
        queue->posted.pop_front();
        return 1;
      }
      if (queue->quitPosted) {
        queue->quitPosted = false;
        *msg = ThreadMessage{};
        if (exitCode != nullptr) *exitCode = queue->quitCode;
        return 0;
      }
    }
    while (!queue->ready.empty()) {
      ThreadQueue::Ready ready = queue->ready.front();
      queue->ready.pop_front();
      if (FillDelivery(ready, msg)) return 1;
    }
    int timeout = -1;
    if (ms >= 0) {
      uint64_t now = MonotonicMs();
      uint64_t left = now >= deadline ? 0 : deadline - now;
      timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    epoll_event events[16];
    int count = epoll_wait(queue->epollFd, events, 16, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 0) {
      if (timeout == 0) return -2;
      continue;  // woke a little early; the deadline decides
    }
    Harvest(queue, events, count);
  }
}

uint64_t AddWatch(int fd, uint32_t events, bool timer, MessageCallback callback, void* context) {
  ThreadQueue* queue = OwnQueue();
  if (queue == nullptr || callback == nullptr || fd < 0) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  uint64_t id = registry.nextId++;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  if (epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  Watch& watch = registry.watches[id];
  watch.queue = registry.queues[queue->owner];
  watch.fd = fd;
  watch.events = events;
  watch.timer = timer;
  watch.callback = callback;
  watch.context = context;
  return id;
}

}  // namespace

ThreadId CurrentThreadId() { return internal::CachedThreadId(); }

bool EnsureThreadQueue() { return OwnQueue() != nullptr; }

int GetMessage(ThreadMessage* msg, int* exitCode) { return NextMessage(msg, -1, exitCode); }

int WaitMessage(ThreadMessage* msg, uint32_t ms, int* exitCode) {
  return NextMessage(msg, ms == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(ms), exitCode);
}

bool PostThreadMessage(ThreadId thread, uint32_t message) {
  std::shared_ptr<ThreadQueue> queue;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.queues.find(thread);
    if (it == registry.queues.end()) return false;
    queue = it->second;
  }
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (queue->closed) return false;
    ThreadMessage msg;
    msg.message = message;
    queue->posted.push_back(msg);
  }
  queue->Wake();
  return true;
}

void PostQuitMessage(int exitCode) {
  ThreadQueue* queue = OwnQueue();
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->quitPosted = true;
  queue->quitCode = exitCode;
}

int TranslateMessage(const ThreadMessage*) { return 0; }

intptr_t DispatchMessage(const ThreadMessage* msg) {
  if (msg == nullptr || msg->callback == nullptr) return 0;
  uint64_t id = msg->wParam;
  Registry& registry = TheRegistry();
  MessageCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.watches.find(id);
    if (it == registry.watches.end()) return 0;  // removed since it was taken
    callback = it->second.callback;
    context = it->second.context;
  }
  callback(context, msg->events);
  // Armed again only now, so a callback that pumps messages is not entered
  // again for the same descriptor, and a descriptor that stays ready is
  // delivered once per dispatch instead of on every wait.
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.watches.find(id);
  if (it == registry.watches.end()) return 0;
  epoll_event event{};
  event.events = it->second.events | EPOLLONESHOT;
  event.data.u64 = id;
  epoll_ctl(it->second.queue->epollFd, EPOLL_CTL_MOD, it->second.fd, &event);
  return 0;
}

uint64_t WatchDescriptor(int fd, uint32_t events, MessageCallback callback, void* context) {
  return AddWatch(fd, events, false, callback, context);
}

void UnwatchDescriptor(uint64_t watch) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.watches.find(watch);
  if (it != registry.watches.end()) RemoveWatchLocked(registry, it);
}

uint64_t StartTimer(uint32_t periodMs, MessageCallback callback, void* context) {
  if (periodMs == 0 || callback == nullptr) return 0;
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return 0;
  itimerspec period{};
  period.it_interval.tv_sec = periodMs / 1000;
  period.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  period.it_value = period.it_interval;
  uint64_t id = 0;
  if (timerfd_settime(fd, 0, &period, nullptr) == 0) id = AddWatch(fd, EPOLLIN, true, callback, context);
  if (id == 0) close(fd);
  return id;
}

void StopTimer(uint64_t timer) { UnwatchDescriptor(timer); }

bool PostQuitOnTerminationSignals() {
  ThreadQueue* queue = OwnQueue();
  if (queue == nullptr) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  if (registry.signalFd < 0) {
    registry.signalFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (registry.signalFd < 0) return false;
    signalFdForHandler.store(registry.signalFd);
  }
  if (registry.signalOwner != queue->owner) {
    auto previous = registry.queues.find(registry.signalOwner);
    if (previous != registry.queues.end()) {
      epoll_ctl(previous->second->epollFd, EPOLL_CTL_DEL, registry.signalFd, nullptr);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalKey;
    if (epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, registry.signalFd, &event) != 0) return false;
    registry.signalOwner = queue->owner;
  }
  struct sigaction action{};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace platform
