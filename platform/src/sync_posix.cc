#include "platform/sync.h"

#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "internal.h"

namespace platform {
namespace {

std::atomic<bool> failCreation{false};

// One word says who holds a lock, how many threads sleep on it and whether it
// was closed, so that each decision of a release is one atomic step and a
// releaser never touches the lock after the step that let it go.
constexpr uint64_t kOwnerMask = 0xFFFFFFFFull;
constexpr uint64_t kOneWaiter = 1ull << 32;
constexpr uint64_t kWaiterMask = 0x7FFFFFFFull << 32;
constexpr uint64_t kClosed = 1ull << 63;

uint32_t OwnerOf(uint64_t word) { return static_cast<uint32_t>(word & kOwnerMask); }

// The deadline of a wait of ms on the monotonic clock.
timespec DeadlineAfter(uint32_t ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += ms / 1000;
  now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

// A condition variable whose timed waits run on the monotonic clock.
bool InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

}  // namespace

struct LockObject {
  std::atomic<uint64_t> state{0};
  uint32_t holds = 0;                  // touched only by the holder
  std::atomic<bool> abandoned{false};  // the last holder ended holding it
  // Links in the holder's list of held locks; touched only by the holder.
  LockObject* previousHeld = nullptr;
  LockObject* nextHeld = nullptr;
  pthread_mutex_t sleepMutex;          // only for threads that must sleep
  pthread_cond_t released;
};

namespace {

void DestroyLock(LockObject* lock) {
  pthread_cond_destroy(&lock->released);
  pthread_mutex_destroy(&lock->sleepMutex);
  delete lock;
}

// The locks the calling thread holds, linked through the locks themselves so
// that taking and releasing cost no allocation.
thread_local LockObject* heldLocks PLATFORM_FAST_TLS = nullptr;
thread_local bool exitHookSet PLATFORM_FAST_TLS = false;

void LetGo(LockObject* lock);

// When a thread ends holding locks, lets them go as abandoned, which wakes
// their waiters and tells the next taker.
struct ExitHook {
  ~ExitHook() {
    while (LockObject* lock = heldLocks) {
      heldLocks = lock->nextHeld;
      lock->abandoned.store(true, std::memory_order_relaxed);
      LetGo(lock);
    }
  }
};

void AddHeld(LockObject* lock) {
  if (!exitHookSet) {
    thread_local ExitHook hook;
    (void)hook;
    exitHookSet = true;
  }
  lock->previousHeld = nullptr;
  lock->nextHeld = heldLocks;
  if (heldLocks != nullptr) heldLocks->previousHeld = lock;
  heldLocks = lock;
}

void RemoveHeld(LockObject* lock) {
  if (lock->previousHeld != nullptr) {
    lock->previousHeld->nextHeld = lock->nextHeld;
  } else {
    heldLocks = lock->nextHeld;
  }
  if (lock->nextHeld != nullptr) lock->nextHeld->previousHeld = lock->previousHeld;
}

// Lets a lock go that the calling thread holds for the last time. Deletes it
// when it was closed meanwhile; the caller must not touch it afterwards.
void LetGo(LockObject* lock) {
  lock->holds = 0;
  uint64_t word = lock->state.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kWaiterMask) != 0) {
      // Someone sleeps on it: clear the owner under the sleepers' mutex, so
      // that no sleeper checks the word and then misses the wake-up.
      pthread_mutex_lock(&lock->sleepMutex);
      lock->state.fetch_and(~kOwnerMask, std::memory_order_release);
      pthread_cond_broadcast(&lock->released);
      pthread_mutex_unlock(&lock->sleepMutex);
      return;
    }
    if (lock->state.compare_exchange_weak(word, word & ~kOwnerMask, std::memory_order_release,
                                          std::memory_order_relaxed)) {
      if ((word & kClosed) != 0) DestroyLock(lock);
      return;
    }
  }
}

// Tries once to take a lock that the calling thread does not hold.
bool TryTake(LockObject* lock, uint32_t self) {
  uint64_t word = lock->state.load(std::memory_order_relaxed);
  while (OwnerOf(word) == 0) {
    if (lock->state.compare_exchange_weak(word, word | self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

WaitResult Taken(LockObject* lock) {
  lock->holds = 1;
  AddHeld(lock);
  if (lock->abandoned.load(std::memory_order_relaxed)) {
    lock->abandoned.store(false, std::memory_order_relaxed);
    return WaitResult::Abandoned;
  }
  return WaitResult::Signalled;
}

}  // namespace

LockObject* CreateLock(bool initiallyOwned) {
  if (failCreation.load(std::memory_order_relaxed)) return nullptr;
  auto* lock = new (std::nothrow) LockObject;
  if (lock == nullptr) return nullptr;
  if (pthread_mutex_init(&lock->sleepMutex, nullptr) != 0) {
    delete lock;
    return nullptr;
  }
  if (!InitMonotonicCond(&lock->released)) {
    pthread_mutex_destroy(&lock->sleepMutex);
    delete lock;
    return nullptr;
  }
  if (initiallyOwned) {
    lock->state.store(internal::CachedThreadId(), std::memory_order_relaxed);
    lock->holds = 1;
    AddHeld(lock);
  }
  return lock;
}

WaitResult WaitLock(LockObject* lock, uint32_t ms) {
  if (lock == nullptr) return WaitResult::Failed;
  uint32_t self = internal::CachedThreadId();
  if (OwnerOf(lock->state.load(std::memory_order_relaxed)) == self) {
    ++lock->holds;
    return WaitResult::Signalled;
  }
  if (TryTake(lock, self)) return Taken(lock);
  if (ms == 0) return WaitResult::TimedOut;

  timespec deadline = ms == kWaitForever ? timespec{} : DeadlineAfter(ms);
  bool taken = false;
  pthread_mutex_lock(&lock->sleepMutex);
  lock->state.fetch_add(kOneWaiter, std::memory_order_relaxed);
  for (;;) {
    if (TryTake(lock, self)) {
      taken = true;
      break;
    }
    int rc = ms == kWaitForever ? pthread_cond_wait(&lock->released, &lock->sleepMutex)
                                : pthread_cond_timedwait(&lock->released, &lock->sleepMutex,
                                                         &deadline);
    if (rc == ETIMEDOUT) {
      taken = TryTake(lock, self);
      break;
    }
  }
  lock->state.fetch_sub(kOneWaiter, std::memory_order_relaxed);
  pthread_mutex_unlock(&lock->sleepMutex);
  return taken ? Taken(lock) : WaitResult::TimedOut;
}

bool ReleaseLock(LockObject* lock) {
  if (lock == nullptr) return false;
  if (OwnerOf(lock->state.load(std::memory_order_relaxed)) != internal::CachedThreadId()) {
    return false;
  }
  if (--lock->holds > 0) return true;
  RemoveHeld(lock);
  LetGo(lock);
  return true;
}

void CloseLock(LockObject* lock) {
  if (lock == nullptr) return;
  // A held lock lives on until its holder lets it go, by releasing it or by
  // ending; the holder then deletes it.
  uint64_t before = lock->state.fetch_or(kClosed, std::memory_order_acq_rel);
  if (OwnerOf(before) == 0) DestroyLock(lock);
}

struct EventObject {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bool set = false;
};

EventObject* CreateEvent(bool initiallySet) {
  if (failCreation.load(std::memory_order_relaxed)) return nullptr;
  auto* event = new (std::nothrow) EventObject;
  if (event == nullptr) return nullptr;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    delete event;
    return nullptr;
  }
  if (!InitMonotonicCond(&event->changed)) {
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  event->set = initiallySet;
  return event;
}

bool SetEvent(EventObject* event) {
  if (event == nullptr) return false;
  pthread_mutex_lock(&event->mutex);
  event->set = true;
  pthread_cond_broadcast(&event->changed);
  pthread_mutex_unlock(&event->mutex);
  return true;
}

bool ResetEvent(EventObject* event) {
  if (event == nullptr) return false;
  pthread_mutex_lock(&event->mutex);
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
  return true;
}

WaitResult WaitEvent(EventObject* event, uint32_t ms) {
  if (event == nullptr) return WaitResult::Failed;
  timespec deadline = ms == kWaitForever || ms == 0 ? timespec{} : DeadlineAfter(ms);
  pthread_mutex_lock(&event->mutex);
  int rc = 0;
  while (!event->set && rc != ETIMEDOUT) {
    if (ms == 0) {
      rc = ETIMEDOUT;
    } else if (ms == kWaitForever) {
      pthread_cond_wait(&event->changed, &event->mutex);
    } else {
      rc = pthread_cond_timedwait(&event->changed, &event->mutex, &deadline);
    }
  }
  bool set = event->set;
  pthread_mutex_unlock(&event->mutex);
  return set ? WaitResult::Signalled : WaitResult::TimedOut;
}

void CloseEvent(EventObject* event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->changed);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

void FailObjectCreationForTesting(bool fail) { failCreation.store(fail); }

struct NotifierObject {
  int fd;
};

NotifierObject* CreateNotifier() {
  if (failCreation.load(std::memory_order_relaxed)) return nullptr;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* notifier = new (std::nothrow) NotifierObject{fd};
  if (notifier == nullptr) close(fd);
  return notifier;
}

int NotifierDescriptor(const NotifierObject* notifier) {
  return notifier != nullptr ? notifier->fd : -1;
}

void RaiseNotifier(NotifierObject* notifier) {
  const uint64_t one = 1;
  // A full counter is still readable, which is all that is asked of it.
  if (notifier != nullptr) (void)!write(notifier->fd, &one, sizeof one);
}

void DrainNotifier(NotifierObject* notifier) {
  uint64_t count;
  if (notifier != nullptr) (void)!read(notifier->fd, &count, sizeof count);
}

void CloseNotifier(NotifierObject* notifier) {
  if (notifier == nullptr) return;
  close(notifier->fd);
  delete notifier;
}

}  // namespace platform
