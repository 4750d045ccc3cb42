#include "platform/thread_queue.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "platform/clock.h"
#include "platform/fifo.h"

namespace platform {
namespace {

// Epoll keys of a queue's own descriptors; watches and timers take ids from 1
// up, never reused, so a stale readiness can only miss, never hit another.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kSignalKey = ~0ull;
constexpr uint64_t kTimerKey = ~0ull - 1;

// Tasks run back to back for at most this long before the descriptors and the
// timers are looked at.
constexpr uint64_t kTaskStreakNs = 1000000;
constexpr uint64_t kStreakBegun = ~0ull;

struct Task {
  MessageCallback callback;
  void* context;
};

uint32_t ToEpoll(uint32_t flags) {
  uint32_t events = 0;
  if (flags & kWatchReadable) events |= EPOLLIN;
  if (flags & kWatchWritable) events |= EPOLLOUT;
  return events;
}

uint32_t FromEpoll(uint32_t events) {
  uint32_t flags = 0;
  if (events & (EPOLLIN | EPOLLPRI)) flags |= kWatchReadable;
  if (events & EPOLLOUT) flags |= kWatchWritable;
  if (events & (EPOLLHUP | EPOLLRDHUP)) flags |= kWatchHangUp;
  if (events & EPOLLERR) flags |= kWatchError;
  return flags;
}

// epoll_pwait2 (Linux 5.11) waits to the nanosecond, so a timer comes due on
// time; older kernels get epoll_wait with the wait rounded up to a whole
// millisecond.
int WaitForEvents(int epollFd, epoll_event* events, int capacity, const timespec* timeout) {
  static std::atomic<bool> precise{true};
  if (precise.load(std::memory_order_relaxed)) {
    int count = epoll_pwait2(epollFd, events, capacity, timeout, nullptr);
    if (count >= 0 || errno != ENOSYS) return count;
    precise.store(false, std::memory_order_relaxed);
  }
  int ms = -1;
  if (timeout != nullptr) {
    int64_t ns = static_cast<int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
    int64_t rounded = (ns + 999999) / 1000000;
    ms = rounded > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(rounded);
  }
  return epoll_wait(epollFd, events, capacity, ms);
}

struct Watch;

struct ThreadQueue {
  ThreadId owner = 0;
  int epollFd = -1;
  int wakeFd = -1;
  // Made with the queue's first timer, and then armed for the earliest
  // timer's due time whenever that changes: once per period, not per wait,
  // so the waits themselves carry no time-out of their own.
  int timerFd = -1;
  uint64_t timerArmedNs = 0;  // owner only: the due time it is armed for; 0 none

  std::mutex mutex;  // guards what follows, up to the owner-only part
  // Rings that keep their room, so that a message or a task passing through
  // allocates nothing.
  Fifo<ThreadMessage> posted;
  Fifo<Task> postedTasks;  // by other threads
  bool quitPosted = false;
  int quitCode = 0;
  bool closed = false;  // its thread ended: posts fail
  // Set with postedTasks, and with posted or quitPosted, so that the owner
  // looks at them without the lock when there are none.
  std::atomic<bool> tasksPosted{false};
  std::atomic<bool> messagesPosted{false};
  void NoteMessagesLocked() {
    messagesPosted.store(!posted.empty() || quitPosted, std::memory_order_release);
  }

  // Touched only by the owner thread: deliveries taken from epoll (their
  // watches disarmed) and not yet handed out, each with its watch; the watch
  // of the delivery handed out last, which its dispatch then finds without a
  // look-up; the tasks it posted itself; and when the running streak of
  // tasks began (0: none is running).
  struct Ready {
    uint64_t id = 0;
    uint32_t events = 0;
    std::shared_ptr<Watch> watch;
  };
  Fifo<Ready> ready;
  std::shared_ptr<Watch> delivered;
  uint64_t deliveredId = 0;
  // Numbered messages the thread posted itself: taken before the others'
  // (the order of each poster's messages is kept), without a lock.
  Fifo<ThreadMessage> ownPosted;
  Fifo<Task> ownTasks;
  bool takeOthersNext = false;  // the two kinds of task take turns
  // The streak's first task runs without a look at the clock: most streaks
  // are one task long. kStreakBegun until the second task reads the clock.
  uint64_t streakStartNs = 0;
  // Whether a timer may be due that the timer descriptor would not report:
  // a timer was added, the descriptor expired or is not armed. While false,
  // a wait looks neither at the timers nor at the clock.
  bool timersDirty = true;

  // Guarded by the registry's mutex: this queue's timers, which live in user
  // space and set how long the queue's wait may last.
  std::vector<uint64_t> timers;

  ~ThreadQueue() {
    if (timerFd >= 0) close(timerFd);
    if (wakeFd >= 0) close(wakeFd);
    if (epollFd >= 0) close(epollFd);
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
};

// A watched descriptor, or a timer (no descriptor: its queue's wait ends when
// it comes due).
//
// A descriptor stays registered level-triggered while its deliveries come one
// after another, so the usual delivery costs no epoll_ctl. Only when epoll
// reports it again while a delivery is still out (taken, not yet dispatched:
// its callback may be pumping messages) is it switched off, and switched on
// again when that delivery has been dispatched.
//
// The registry holds each watch, and so do its deliveries until dispatched:
// what they read of it (the callback, the flags below) stays there when
// another thread removes it meanwhile, which removed says.
struct Watch {
  std::shared_ptr<ThreadQueue> queue;
  int fd = -1;
  uint32_t events = 0;
  bool timer = false;
  std::atomic<bool> removed{false};  // set under the registry's mutex
  // The owner thread's only, which reads and sets them while the watch is
  // held by the registry or a delivery.
  bool taken = false;     // descriptors: a delivery is out and not yet dispatched
  bool disarmed = false;  // switched off in epoll until that dispatch
  uint64_t periodNs = 0;  // timers
  uint64_t dueNs = 0;
  MessageCallback callback = nullptr;
  void* context = nullptr;
};

// Process-wide: which thread has which queue, and every live watch. Made once
// and never destroyed, so that threads still running while the process exits
// find it intact.
struct Registry {
  std::mutex mutex;
  std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches;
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
void RemoveWatchLocked(Registry& registry,
                       std::unordered_map<uint64_t, std::shared_ptr<Watch>>::iterator it) {
  Watch& watch = *it->second;
  watch.removed.store(true, std::memory_order_release);
  if (watch.timer) {
    std::vector<uint64_t>& timers = watch.queue->timers;
    for (size_t i = 0; i < timers.size(); ++i) {
      if (timers[i] == it->first) {
        timers[i] = timers.back();
        timers.pop_back();
        break;
      }
    }
  } else {
    epoll_ctl(watch.queue->epollFd, EPOLL_CTL_DEL, watch.fd, nullptr);
  }
  registry.watches.erase(it);
}

// The calling thread's queue (its QueueHolder's), read on every call without
// the dynamic linker's look-up of the holder.
thread_local ThreadQueue* ownQueue PLATFORM_FAST_TLS = nullptr;

// Owns the calling thread's queue and tears it down when the thread ends.
class QueueHolder {
 public:
  ~QueueHolder() {
    if (!queue) return;
    Fifo<Task> dropped;
    {
      std::lock_guard<std::mutex> hold(queue->mutex);
      queue->closed = true;
      dropped.swap(queue->postedTasks);
    }
    while (!queue->ownTasks.empty()) dropped.push_back(queue->ownTasks.take_front());
    // Their posters handed over what the contexts hold.
    dropped.for_each([](const Task& task) { task.callback(task.context, kTaskDropped); });
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.queues.erase(queue->owner);
    for (auto it = registry.watches.begin(); it != registry.watches.end();) {
      auto next = std::next(it);
      if (it->second->queue == queue) RemoveWatchLocked(registry, it);
      it = next;
    }
    if (registry.signalOwner == queue->owner) {
      epoll_ctl(queue->epollFd, EPOLL_CTL_DEL, registry.signalFd, nullptr);
      registry.signalOwner = 0;
    }
    // Posters that still hold the queue keep it (and its descriptors) alive;
    // the deliveries not taken hold their watches, which hold the queue.
    queue->ready.clear();
    queue->delivered.reset();
    ownQueue = nullptr;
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
  if (ownQueue != nullptr) return ownQueue;
  if (holder.Get() == nullptr && !holder.Make()) return nullptr;
  ownQueue = holder.Get();
  return ownQueue;
}

// Fills msg with a taken delivery whose watch still exists, and keeps the
// watch for its dispatch; false when the watch was removed meanwhile.
bool FillDelivery(ThreadQueue* queue, ThreadQueue::Ready& ready, ThreadMessage* msg) {
  const Watch& watch = *ready.watch;
  if (watch.removed.load(std::memory_order_acquire)) return false;
  *msg = ThreadMessage{};
  msg->wParam = static_cast<uintptr_t>(ready.id);
  msg->callback = watch.callback;
  msg->context = watch.context;
  msg->events = watch.timer ? 0 : FromEpoll(ready.events);
  queue->delivered = std::move(ready.watch);
  queue->deliveredId = ready.id;
  return true;
}

// Takes the queue's timers that are due; the next due time moves past now,
// so that expiries missed while the thread was busy make one delivery rather
// than one each. A timer whose callback is still running (it pumps messages)
// comes again all the same: its callback may be waiting for what only a later
// expiry brings, such as a time-out counted down by ticks. Returns when the
// next timer comes due, or 0 when none can.
uint64_t TakeDueTimers(ThreadQueue* queue, uint64_t now) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  uint64_t next = 0;
  for (uint64_t id : queue->timers) {
    auto it = registry.watches.find(id);
    if (it == registry.watches.end()) continue;
    Watch& timer = *it->second;
    if (now >= timer.dueNs) {
      uint64_t behind = (now - timer.dueNs) / timer.periodNs + 1;
      timer.dueNs += behind * timer.periodNs;
      queue->ready.push_back({id, 0, it->second});
    }
    if (next == 0 || timer.dueNs < next) next = timer.dueNs;
  }
  return next;
}

// Arms the queue's timer descriptor for dueNs on the kernel's clock (0:
// disarms it), unless it is armed for that already. A test clock's due
// times are not real times: nothing is armed for them, and AdvanceTestClock
// wakes the queue instead.
// True when the descriptor reports the next due time (or none is due);
// never under a test clock, whose timers are looked at on every wait.
bool ArmTimerDescriptor(ThreadQueue* queue, uint64_t dueNs) {
  const bool testClock = TestClockInUse();
  if (testClock) dueNs = 0;
  if (queue->timerFd < 0 || dueNs == queue->timerArmedNs) return !testClock;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(dueNs / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(dueNs % 1000000000);
  if (timerfd_settime(queue->timerFd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
  queue->timerArmedNs = dueNs;
  return !testClock;
}

// A descriptor epoll reports: a delivery when none is out; otherwise it is
// switched off until the delivery that is out has been dispatched, so that a
// callback that pumps is not woken for its own descriptor again and again.
void TakeReadiness(ThreadQueue* queue, uint64_t id, uint32_t events) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.watches.find(id);
  if (it == registry.watches.end()) return;  // removed meanwhile
  Watch& watch = *it->second;
  if (!watch.taken) {
    watch.taken = true;
    queue->ready.push_back({id, events, it->second});
    return;
  }
  if (watch.disarmed) return;
  // One-shot with no events: at most one hang-up or error report more, which
  // lands here again and is ignored.
  epoll_event off{};
  off.events = EPOLLONESHOT;
  off.data.u64 = id;
  if (epoll_ctl(queue->epollFd, EPOLL_CTL_MOD, watch.fd, &off) == 0) watch.disarmed = true;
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
    } else if (key == kTimerKey) {
      // Due: what is due is taken by the clock, not by this count.
      uint64_t expiries;
      ssize_t ignored = read(queue->timerFd, &expiries, sizeof expiries);
      (void)ignored;
      queue->timerArmedNs = 0;
      queue->timersDirty = true;
    } else if (key == kSignalKey) {
      uint64_t value;
      ssize_t ignored = read(signalFdForHandler.load(), &value, sizeof value);
      (void)ignored;
      std::lock_guard<std::mutex> hold(queue->mutex);
      queue->quitPosted = true;
      queue->quitCode = 0;
      queue->NoteMessagesLocked();
    } else {
      TakeReadiness(queue, key, events[i].events);
    }
  }
}

bool HasTasks(ThreadQueue* queue) {
  return !queue->ownTasks.empty() || queue->tasksPosted.load(std::memory_order_acquire);
}

// Takes a task into msg; the queue has one (HasTasks). The thread's own tasks
// and those of other threads take turns, each kind in the order posted.
void TakeTask(ThreadQueue* queue, ThreadMessage* msg) {
  Task task{};
  bool fromOthers = false;
  if (queue->tasksPosted.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (!queue->postedTasks.empty() &&
        (queue->ownTasks.empty() || queue->takeOthersNext)) {
      task = queue->postedTasks.take_front();
      fromOthers = true;
    }
    queue->tasksPosted.store(!queue->postedTasks.empty(), std::memory_order_release);
  }
  if (!fromOthers) {
    task = queue->ownTasks.take_front();
  }
  queue->takeOthersNext = !fromOthers;
  *msg = ThreadMessage{};
  msg->callback = task.callback;
  msg->context = task.context;
}

// ms < 0: no limit. Returns 1, 0 (quit), -1 (error) or -2 (time ran out).
int NextMessage(ThreadMessage* msg, int64_t ms, int* exitCode) {
  if (msg == nullptr) return -1;
  ThreadQueue* queue = OwnQueue();
  if (queue == nullptr) return -1;
  uint64_t deadline = ms < 0 ? 0 : MonotonicNs() + static_cast<uint64_t>(ms) * 1000000u;
  bool polled = false;  // waited on epoll at least once in this call
  for (;;) {
    if (!queue->ownPosted.empty()) {
      *msg = queue->ownPosted.take_front();
      return 1;
    }
    if (queue->messagesPosted.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> hold(queue->mutex);
      if (!queue->posted.empty()) {
        *msg = queue->posted.take_front();
        queue->NoteMessagesLocked();
        return 1;
      }
      if (queue->quitPosted) {
        queue->quitPosted = false;
        queue->NoteMessagesLocked();
        *msg = ThreadMessage{};
        if (exitCode != nullptr) *exitCode = queue->quitCode;
        return 0;
      }
    }
    while (!queue->ready.empty()) {
      ThreadQueue::Ready ready = queue->ready.take_front();
      if (FillDelivery(queue, ready, msg)) return 1;
    }
    if (HasTasks(queue)) {
      // The kernel's clock: a streak of tasks is bounded in real time even
      // while a test clock stands still.
      if (queue->streakStartNs == 0) {
        queue->streakStartNs = kStreakBegun;
        TakeTask(queue, msg);
        return 1;
      }
      uint64_t realNow = internal::KernelMonotonicNs();
      if (queue->streakStartNs == kStreakBegun) queue->streakStartNs = realNow;
      if (realNow - queue->streakStartNs < kTaskStreakNs) {
        TakeTask(queue, msg);
        return 1;
      }
      // The streak is over: what the descriptors and the timers have goes
      // first, then a new streak.
      queue->streakStartNs = 0;
      TakeDueTimers(queue, MonotonicNs());
      epoll_event events[16];
      timespec zero{};
      int count = WaitForEvents(queue->epollFd, events, 16, &zero);
      if (count > 0) Harvest(queue, events, count);
      continue;
    }
    queue->streakStartNs = 0;
    // The timers end the wait through their descriptor; only a wait with a
    // limit of its own has a time-out, and reads the clock.
    if (queue->timersDirty || TestClockInUse()) {
      uint64_t nextDue = TakeDueTimers(queue, MonotonicNs());
      if (!queue->ready.empty()) continue;
      queue->timersDirty = !ArmTimerDescriptor(queue, nextDue);
    }
    uint64_t now = ms >= 0 ? MonotonicNs() : 0;
    int64_t wait = -1;
    if (ms >= 0) {
      // Checked here as well as after an empty wait: a descriptor that epoll
      // keeps reporting without a delivery must not keep a timed wait going.
      if (polled && now >= deadline) return -2;
      wait = now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
      // A test clock moves only when a test says so: its deadline is not
      // waited for in real time (AdvanceTestClock wakes the queue).
      if (wait > 0 && TestClockInUse()) wait = -1;
    }
    timespec timeout{};
    if (wait >= 0) {
      timeout.tv_sec = static_cast<time_t>(wait / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait % 1000000000);
    }
    epoll_event events[16];
    int count = WaitForEvents(queue->epollFd, events, 16, wait < 0 ? nullptr : &timeout);
    polled = true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 0) {
      if (ms >= 0 && MonotonicNs() >= deadline) return -2;
      continue;  // woke a little early
    }
    Harvest(queue, events, count);
  }
}

// A descriptor to watch (fd >= 0), or a timer (periodNs > 0).
uint64_t AddWatch(int fd, uint32_t events, uint64_t periodNs, MessageCallback callback,
                  void* context) {
  ThreadQueue* queue = OwnQueue();
  bool timer = periodNs > 0;
  if (queue == nullptr || callback == nullptr || (!timer && fd < 0)) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  uint64_t id = registry.nextId++;
  if (timer) {
    if (queue->timerFd < 0) {
      int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (fd < 0) return 0;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kTimerKey;
      if (epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        return 0;
      }
      queue->timerFd = fd;
    }
    // The calling thread is the queue's own and is not waiting: its next wait
    // arms the descriptor for this timer too.
    queue->timers.push_back(id);
    queue->timersDirty = true;
  } else {
    epoll_event event{};
    event.events = ToEpoll(events);
    event.data.u64 = id;
    if (epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  }
  auto made = std::make_shared<Watch>();
  Watch& watch = *made;
  registry.watches[id] = std::move(made);
  watch.queue = registry.queues[queue->owner];
  watch.fd = fd;
  watch.events = ToEpoll(events);
  watch.timer = timer;
  watch.periodNs = periodNs;
  watch.dueNs = timer ? MonotonicNs() + periodNs : 0;
  watch.callback = callback;
  watch.context = context;
  return id;
}

}  // namespace

namespace internal {

void WakeAllQueues() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  for (auto& entry : registry.queues) entry.second->Wake();
}

}  // namespace internal

ThreadId CurrentThreadId() { return internal::CachedThreadId(); }

bool EnsureThreadQueue() { return OwnQueue() != nullptr; }

int GetMessage(ThreadMessage* msg, int* exitCode) { return NextMessage(msg, -1, exitCode); }

int WaitMessage(ThreadMessage* msg, uint32_t ms, int* exitCode) {
  return NextMessage(msg, ms == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(ms), exitCode);
}

namespace {

// The queue of another thread, kept alive for the poster; null when the thread
// has none.
std::shared_ptr<ThreadQueue> QueueOf(ThreadId thread) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.queues.find(thread);
  return it == registry.queues.end() ? nullptr : it->second;
}

}  // namespace

bool PostThreadMessage(ThreadId thread, uint32_t message) {
  // One's own queue is alive while one runs: no look-up in the registry.
  std::shared_ptr<ThreadQueue> other;
  ThreadQueue* queue = thread == internal::CachedThreadId() ? ownQueue : nullptr;
  if (queue == nullptr) {
    other = QueueOf(thread);
    queue = other.get();
  }
  if (queue == nullptr) return false;
  ThreadMessage msg;
  msg.message = message;
  if (queue == ownQueue) {
    // Not waiting in its queue, and it looks at these before it waits next:
    // no lock, no wake-up. Only this thread closes its queue.
    if (queue->closed) return false;
    queue->ownPosted.push_back(msg);
    return true;
  }
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (queue->closed) return false;
    queue->posted.push_back(msg);
    queue->NoteMessagesLocked();
  }
  queue->Wake();
  return true;
}

bool PostTask(ThreadId thread, MessageCallback callback, void* context) {
  if (callback == nullptr) return false;
  ThreadQueue* own = thread == internal::CachedThreadId() ? OwnQueue() : nullptr;
  if (own != nullptr) {
    // Not waiting in its queue, and it looks at its tasks before it waits
    // next: no lock, no wake-up.
    own->ownTasks.push_back({callback, context});
    return true;
  }
  std::shared_ptr<ThreadQueue> queue = QueueOf(thread);
  if (!queue) return false;
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (queue->closed) return false;
    queue->postedTasks.push_back({callback, context});
    queue->tasksPosted.store(true, std::memory_order_release);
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
  queue->NoteMessagesLocked();
}

int TranslateMessage(const ThreadMessage*) { return 0; }

intptr_t DispatchMessage(const ThreadMessage* msg) {
  if (msg == nullptr || msg->callback == nullptr) return 0;
  uint64_t id = msg->wParam;
  if (id == 0) {  // a task
    msg->callback(msg->context, 0);
    return 0;
  }
  Registry& registry = TheRegistry();
  // The delivery handed out last brought its watch; another is looked up.
  std::shared_ptr<Watch> held;
  ThreadQueue* queue = ownQueue;
  if (queue != nullptr && queue->deliveredId == id && queue->delivered) {
    held = std::move(queue->delivered);
    queue->deliveredId = 0;
  } else {
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.watches.find(id);
    if (it == registry.watches.end()) return 0;  // removed since it was taken
    held = it->second;
  }
  Watch& watch = *held;
  if (watch.removed.load(std::memory_order_acquire)) return 0;  // since it was taken
  watch.callback(watch.context, msg->events);
  // Deliverable again only now, so a callback that pumps messages is not
  // entered again for the same descriptor, and a descriptor that stays ready
  // is delivered once per dispatch instead of on every wait. Only switching
  // it on again needs the registry: the descriptor is valid while the watch
  // is registered.
  if (watch.removed.load(std::memory_order_acquire)) return 0;
  if (!watch.disarmed) {
    watch.taken = false;
    return 0;
  }
  std::lock_guard<std::mutex> hold(registry.mutex);
  if (watch.removed.load(std::memory_order_relaxed)) return 0;
  watch.taken = false;
  {
    epoll_event event{};
    event.events = watch.events;
    event.data.u64 = id;
    if (epoll_ctl(watch.queue->epollFd, EPOLL_CTL_MOD, watch.fd, &event) == 0) {
      watch.disarmed = false;
    }
  }
  return 0;
}

uint64_t WatchDescriptor(int fd, uint32_t events, MessageCallback callback, void* context) {
  return AddWatch(fd, events, 0, callback, context);
}

void UnwatchDescriptor(uint64_t watch) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.watches.find(watch);
  if (it != registry.watches.end()) RemoveWatchLocked(registry, it);
}

// Kept in user space, their due times in the queue: one timer descriptor per
// queue, armed for the earliest of them, ends the wait when it comes due.
uint64_t StartTimer(uint32_t periodMs, MessageCallback callback, void* context) {
  if (periodMs == 0 || callback == nullptr) return 0;
  return AddWatch(-1, 0, uint64_t{periodMs} * 1000000u, callback, context);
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
