#pragma once

#include <cstdint>

#include "platform/sync.h"

// An owner-tracked, re-entrant lock. Results are 1 (or non-zero) for success
// and 0 for failure; a wrapper whose creation failed gives 0 from everything.
class MutexSemaphore {
 public:
  explicit MutexSemaphore(int initiallyOwned = 0);
  MutexSemaphore(const MutexSemaphore&) = delete;
  MutexSemaphore& operator=(const MutexSemaphore&) = delete;
  ~MutexSemaphore();

  // 1 only when the lock was taken normally. 0 also when the previous holder
  // ended holding it: the caller then holds the lock all the same.
  int Lock();
  int TryLock(uint32_t ms);
  int Unlock();  // 0 when the caller does not hold it
  int IsValid() const { return handle != nullptr ? 1 : 0; }

  platform::LockObject* handle;
};

// A manual-reset event.
class EventSemaphore {
 public:
  explicit EventSemaphore(int initiallySet = 0);
  EventSemaphore(const EventSemaphore&) = delete;
  EventSemaphore& operator=(const EventSemaphore&) = delete;
  ~EventSemaphore();

  int Set();
  int Reset();
  int Wait();
  int TryWait(uint32_t ms);
  int IsValid() const { return handle != nullptr ? 1 : 0; }

  platform::EventObject* handle;
};
