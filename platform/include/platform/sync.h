#pragma once

#include <cstdint>

#include "platform/export.h"

// Process-local locks and events with timed waits. Handles are owned by the
// caller that created them and released with the matching Close call.
namespace platform {

constexpr uint32_t kWaitForever = 0xFFFFFFFF;

enum class WaitResult {
  Signalled,  // the lock was taken, or the event is set
  Abandoned,  // the lock was taken, but its previous holder ended holding it
  TimedOut,
  Failed,     // null handle
};

struct LockObject;
struct EventObject;

// An owner-tracked re-entrant lock. Null when it cannot be made.
PLATFORM_API LockObject* CreateLock(bool initiallyOwned);
// Takes one hold, waiting at most ms (0 tests, kWaitForever has no limit).
// A thread that already holds the lock gets another hold at once.
PLATFORM_API WaitResult WaitLock(LockObject* lock, uint32_t ms);
// Releases one hold. False when the caller does not hold the lock, which then
// stays as it was.
PLATFORM_API bool ReleaseLock(LockObject* lock);
// When the holder of a lock ends holding it, the lock is let go: the next
// taker holds it with one hold and gets Abandoned, once.
//
// Closes the handle. A lock that some thread holds lives on until that thread
// releases it or ends. No thread may be waiting for it.
PLATFORM_API void CloseLock(LockObject* lock);

// A manual-reset event: once set, every wait passes until it is reset.
PLATFORM_API EventObject* CreateEvent(bool initiallySet);
PLATFORM_API bool SetEvent(EventObject* event);
PLATFORM_API bool ResetEvent(EventObject* event);
PLATFORM_API WaitResult WaitEvent(EventObject* event, uint32_t ms);
PLATFORM_API void CloseEvent(EventObject* event);

// A notifier: raised by any thread, it stays readable on its descriptor
// until drained, so that a thread queue can watch it (WatchDescriptor with
// kWatchReadable). Raises that come before a drain are taken by it at once.
struct NotifierObject;
// Null when it cannot be made. The descriptor is the notifier's own: the
// caller watches it, never closes it.
PLATFORM_API NotifierObject* CreateNotifier();
PLATFORM_API int NotifierDescriptor(const NotifierObject* notifier);  // -1 for null
PLATFORM_API void RaiseNotifier(NotifierObject* notifier);
PLATFORM_API void DrainNotifier(NotifierObject* notifier);
// No watch may be left on its descriptor.
PLATFORM_API void CloseNotifier(NotifierObject* notifier);

// Test seam: while set, CreateLock, CreateEvent and CreateNotifier give null.
PLATFORM_API void FailObjectCreationForTesting(bool fail);

}  // namespace platform
