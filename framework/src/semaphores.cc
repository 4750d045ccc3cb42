#include "framework/semaphores.h"

MutexSemaphore::MutexSemaphore(int initiallyOwned)
    : handle(platform::CreateLock(initiallyOwned != 0)) {}

MutexSemaphore::~MutexSemaphore() {
  if (handle != nullptr) platform::CloseLock(handle);
}

int MutexSemaphore::Lock() { return TryLock(platform::kWaitForever); }

int MutexSemaphore::TryLock(uint32_t ms) {
  if (handle == nullptr) return 0;
  // Abandoned counts as failure although the lock is then held: the caller
  // learns that the state it guards may be half-made.
  return platform::WaitLock(handle, ms) == platform::WaitResult::Signalled ? 1 : 0;
}

int MutexSemaphore::Unlock() {
  if (handle == nullptr) return 0;
  return platform::ReleaseLock(handle) ? 1 : 0;
}

EventSemaphore::EventSemaphore(int initiallySet)
    : handle(platform::CreateEvent(initiallySet != 0)) {}

EventSemaphore::~EventSemaphore() {
  if (handle != nullptr) platform::CloseEvent(handle);
}

int EventSemaphore::Set() {
  if (handle == nullptr) return 0;
  return platform::SetEvent(handle) ? 1 : 0;
}

int EventSemaphore::Reset() {
  if (handle == nullptr) return 0;
  return platform::ResetEvent(handle) ? 1 : 0;
}

int EventSemaphore::Wait() { return TryWait(platform::kWaitForever); }

int EventSemaphore::TryWait(uint32_t ms) {
  if (handle == nullptr) return 0;
  return platform::WaitEvent(handle, ms) == platform::WaitResult::Signalled ? 1 : 0;
}
