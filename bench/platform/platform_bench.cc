// The thread queue's round trip between two threads against a plain
// condition-variable hand-off, and the lock's uncontended take and release
// against std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sync.h"
#include "platform/thread_queue.h"

namespace {

constexpr uint32_t kPing = 1258;

// The partner answers every message with one of its own, until quit.
void BM_ThreadQueueRoundTrip(benchmark::State& state) {
  platform::EnsureThreadQueue();
  platform::ThreadId self = platform::CurrentThreadId();
  std::atomic<platform::ThreadId> partner{0};
  std::thread echo([&] {
    platform::EnsureThreadQueue();
    partner = platform::CurrentThreadId();
    platform::ThreadMessage msg;
    while (platform::GetMessage(&msg) == 1) {
      if (msg.message == kPing) platform::PostThreadMessage(self, kPing);
      else platform::PostQuitMessage(0);
    }
  });
  while (partner == 0) std::this_thread::yield();
  platform::ThreadMessage msg;
  for (auto _ : state) {
    platform::PostThreadMessage(partner, kPing);
    platform::GetMessage(&msg);
  }
  platform::PostThreadMessage(partner, kPing + 1);
  echo.join();
}
BENCHMARK(BM_ThreadQueueRoundTrip)->UseRealTime();

void BM_ConditionVariableRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 0: main's, 1: the partner's, 2: stop
  std::thread echo([&] {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> hold(mutex);
    turn = 1;
    changed.notify_all();
    changed.wait(hold, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    turn = 2;
  }
  changed.notify_all();
  echo.join();
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

void BM_LockRelease(benchmark::State& state) {
  platform::LockObject* lock = platform::CreateLock(false);
  for (auto _ : state) {
    platform::WaitLock(lock, platform::kWaitForever);
    platform::ReleaseLock(lock);
  }
  platform::CloseLock(lock);
}
BENCHMARK(BM_LockRelease);

void BM_RecursiveMutex(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecursiveMutex);

}  // namespace

BENCHMARK_MAIN();
