#pragma once

#include <cstdint>

#include "platform/export.h"

// The one monotonic clock of the project's libraries: thread-queue timers,
// the IPC library's ticks and every time-out it counts go by it. Tests may
// put a stepped clock in its place, so that time-outs are tested by stepping
// time instead of sleeping.
namespace platform {

// Nanoseconds since an arbitrary start; never goes back. Any thread.
PLATFORM_API uint64_t MonotonicNs();
inline uint64_t MonotonicUs() { return MonotonicNs() / 1000u; }
inline uint64_t MonotonicMs() { return MonotonicNs() / 1000000u; }

// From now on MonotonicNs reads startNs, plus whatever AdvanceTestClock adds,
// and timers come due by that clock alone: a thread waiting for a timer
// waits until the clock is advanced (or something else arrives). For tests;
// set before the threads that use the clock start.
PLATFORM_API void UseTestClock(uint64_t startNs);
// Moves the test clock forward and wakes every thread queue, so that timers
// now due are delivered. Ignored while the real clock is in use.
PLATFORM_API void AdvanceTestClock(uint64_t ns);
// Back to the kernel's monotonic clock.
PLATFORM_API void UseRealClock();
// Whether a test clock is in use.
PLATFORM_API bool TestClockInUse();

}  // namespace platform
