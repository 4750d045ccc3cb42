#include "platform/clock.h"

#include <time.h>

#include <atomic>

#include "internal.h"

namespace platform {
namespace {

std::atomic<bool> testClock{false};
std::atomic<uint64_t> testNowNs{0};

}  // namespace

namespace internal {

uint64_t KernelMonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace internal

uint64_t MonotonicNs() {
  if (testClock.load(std::memory_order_acquire)) return testNowNs.load(std::memory_order_acquire);
  return internal::KernelMonotonicNs();
}

void UseTestClock(uint64_t startNs) {
  testNowNs.store(startNs, std::memory_order_release);
  testClock.store(true, std::memory_order_release);
  internal::WakeAllQueues();
}

void AdvanceTestClock(uint64_t ns) {
  if (!testClock.load(std::memory_order_acquire)) return;
  testNowNs.fetch_add(ns, std::memory_order_acq_rel);
  internal::WakeAllQueues();
}

void UseRealClock() {
  testClock.store(false, std::memory_order_release);
  internal::WakeAllQueues();
}

bool TestClockInUse() { return testClock.load(std::memory_order_acquire); }

}  // namespace platform
