// An uncontended Lock/Unlock pair of the framework's lock beside the standard
// re-entrant mutex, in the same run. Each node takes its locks on every
// message and every tick, so this pair is on the hot path of dispatch.
#include <benchmark/benchmark.h>

#include <mutex>

#include "framework/semaphores.h"

namespace {

void BM_MutexSemaphoreLockUnlock(benchmark::State& state) {
  MutexSemaphore lock;
  if (!lock.IsValid()) {
    state.SkipWithError("lock could not be made");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.Lock());
    benchmark::DoNotOptimize(lock.Unlock());
  }
}
BENCHMARK(BM_MutexSemaphoreLockUnlock);

void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);

// The platform's own pair under the wrapper, to tell the wrapper's share of
// the cost from the lock's.
void BM_PlatformLockRelease(benchmark::State& state) {
  platform::LockObject* lock = platform::CreateLock(false);
  if (lock == nullptr) {
    state.SkipWithError("lock could not be made");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::WaitLock(lock, platform::kWaitForever));
    benchmark::DoNotOptimize(platform::ReleaseLock(lock));
  }
  platform::CloseLock(lock);
}
BENCHMARK(BM_PlatformLockRelease);

// The nested pair that replaying held requests takes on the same thread.
void BM_MutexSemaphoreNestedLockUnlock(benchmark::State& state) {
  MutexSemaphore lock;
  lock.Lock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.Lock());
    benchmark::DoNotOptimize(lock.Unlock());
  }
  lock.Unlock();
}
BENCHMARK(BM_MutexSemaphoreNestedLockUnlock);

void BM_RecursiveMutexNestedLockUnlock(benchmark::State& state) {
  std::recursive_mutex mutex;
  mutex.lock();
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  mutex.unlock();
}
BENCHMARK(BM_RecursiveMutexNestedLockUnlock);

}  // namespace

BENCHMARK_MAIN();
