/*
 * Tests a reentrant lock owned by threads and an event that stays set until reset, through
 * timeouts, hand-over, abandonment and null handles. A hold belongs to the thread that took it, so
 * a second try on the test's own thread would merely nest; probes therefore run on short-lived
 * threads that are joined at once. The fixtures make a fresh object for each test and close it in
 * TearDown. Timing checks set lower bounds only, so a slow machine does not fail them.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/host.h"

namespace platform {
namespace {

// Runs work on a thread of its own and waits for it to end.
template <typename Work>
auto OnOtherThread(Work work) {
  // Work must return a value that can be default-constructed and assigned, so void will not do.
  // Capturing by reference works because join returns before these locals go away, and it also
  // makes the thread's write visible here.
  decltype(work()) result{};
  std::thread([&] { result = work(); }).join();
  return result;
}

// Tries with a zero timeout, so it does not block, and gives back whatever it took. Abandoned
// counts as a hold too, hence the test against TimedOut; keeping that hold would abandon the lock
// again when this thread ends.
WaitResult TryFromOtherThread(LockObject* lock) {
  return OnOtherThread([lock] {
    WaitResult result = WaitLock(lock, 0);
    if (result != WaitResult::TimedOut) ReleaseLock(lock);
    return result;
  });
}

class LockTest : public testing::Test {
 protected:
  // gtest runs this even after a failed ASSERT, including the one on a null lock, so closing null
  // has to be allowed.
  void TearDown() override { CloseLock(lock); }
  LockObject* lock = CreateLock(false);
};

TEST_F(LockTest, IsReentrantAndFreeOnlyAfterTheLastRelease) {
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(WaitLock(lock, 0), WaitResult::Signalled);
  EXPECT_EQ(WaitLock(lock, kWaitForever), WaitResult::Signalled);
  EXPECT_TRUE(ReleaseLock(lock));
  // Two waits made two holds; one release leaves one, so other threads are still kept out.
  EXPECT_EQ(TryFromOtherThread(lock), WaitResult::TimedOut);
  EXPECT_TRUE(ReleaseLock(lock));
  EXPECT_EQ(TryFromOtherThread(lock), WaitResult::Signalled);
  EXPECT_FALSE(ReleaseLock(lock)) << "no hold is left to release";
}

TEST_F(LockTest, ReleaseByAnotherThreadFailsAndKeepsTheHold) {
  ASSERT_EQ(WaitLock(lock, 0), WaitResult::Signalled);
  EXPECT_FALSE(OnOtherThread([this] { return ReleaseLock(lock); }));
  EXPECT_EQ(TryFromOtherThread(lock), WaitResult::TimedOut);
  EXPECT_TRUE(ReleaseLock(lock));
}

TEST(Lock, InitiallyOwnedIsHeldByItsMaker) {
  LockObject* lock = CreateLock(true);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(TryFromOtherThread(lock), WaitResult::TimedOut);
  EXPECT_TRUE(ReleaseLock(lock));
  EXPECT_EQ(TryFromOtherThread(lock), WaitResult::Signalled);
  CloseLock(lock);
}

TEST_F(LockTest, TimedWaitRunsOutWhileAnotherThreadHoldsIt) {
  ASSERT_EQ(WaitLock(lock, 0), WaitResult::Signalled);
  auto [result, waited] = OnOtherThread([this] {
    uint64_t start = MonotonicMs();
    WaitResult result = WaitLock(lock, 30);
    return std::pair(result, MonotonicMs() - start);
  });
  EXPECT_EQ(result, WaitResult::TimedOut);
  // Allows one millisecond less than the 30 asked for. The clock is read inside the other thread,
  // so starting and joining it does not count.
  EXPECT_GE(waited, 29u);
  EXPECT_TRUE(ReleaseLock(lock));
}

TEST_F(LockTest, WaiterTakesItWhenTheHolderReleases) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    WaitLock(lock, kWaitForever);
    // Set only once the lock is held; without this flag the main thread could take the lock first
    // and no hand-over would be tested.
    held = true;
    Sleep(20);  // gives the waiter time to go to sleep; not needed for the outcome
    ReleaseLock(lock);
  });
  while (!held) Sleep(1);
  EXPECT_EQ(WaitLock(lock, kWaitForever), WaitResult::Signalled);
  holder.join();
  EXPECT_TRUE(ReleaseLock(lock));
}

TEST_F(LockTest, ExcludesAcrossManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop changes it while the threads run; what is captured by
    // reference outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Short timed waits, which often run out, mixed with waits without
        // a limit, and a nested hold.
        if ((i + t) % 3 == 0) {
          // One round in three comes here, shifted by t: at i = 0, threads 0 and 3 use timed waits
          // while the others wait without limit. A timeout gives no hold, so going on without a
          // retry would race on the counter and unbalance the releases.
          while (WaitLock(lock, 1) != WaitResult::Signalled) {
          }
        } else {
          WaitLock(lock, kWaitForever);
        }
        WaitLock(lock, 0);
        // Read and write are split on a plain long so that a failure of exclusion shows: two
        // threads that both see 5 both write 6, and the total falls short of 120000.
        long seen = counter;
        counter = seen + 1;
        ReleaseLock(lock);
        ReleaseLock(lock);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST_F(LockTest, HolderEndingWithoutReleaseLeavesItAbandoned) {
  OnOtherThread([this] {
    WaitLock(lock, kWaitForever);
    // The result is returned only because OnOtherThread needs a value to store.
    return WaitLock(lock, kWaitForever);  // two holds, neither released
  });
  // Abandoned is a successful take: the caller now owns the lock and must release it.
  EXPECT_EQ(WaitLock(lock, 0), WaitResult::Abandoned);
  EXPECT_EQ(TryFromOtherThread(lock), WaitResult::TimedOut) << "the taker holds it";
  EXPECT_TRUE(ReleaseLock(lock));
  EXPECT_FALSE(ReleaseLock(lock)) << "the taker starts with one hold";
  EXPECT_EQ(WaitLock(lock, 0), WaitResult::Signalled) << "told once only";
  EXPECT_TRUE(ReleaseLock(lock));
}

TEST_F(LockTest, SleepingWaiterIsWokenByTheHolderEnding) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    WaitLock(lock, kWaitForever);
    held = true;
    Sleep(20);
  });
  while (!held) Sleep(1);
  // This wait has no limit, so if the holder's end did not wake it, the test would hang here.
  EXPECT_EQ(WaitLock(lock, kWaitForever), WaitResult::Abandoned);
  holder.join();
  EXPECT_TRUE(ReleaseLock(lock));
}

TEST(Lock, ClosingAHeldLockWaitsForItsHolder) {
  // Closed while another thread holds it: freed when the holder ends, or when
  // it releases. The sanitizer build checks that nothing is used after free.
  for (bool releaseFirst : {false, true}) {
    LockObject* lock = CreateLock(false);
    // Step 1 means the holder has the lock, step 2 that it has been closed, which forces the close
    // to fall inside the hold on both passes.
    std::atomic<int> step{0};
    std::thread holder([&] {
      WaitLock(lock, kWaitForever);
      step = 1;
      while (step != 2) Sleep(1);
      if (releaseFirst) {
        EXPECT_TRUE(ReleaseLock(lock));
      }
    });
    while (step != 1) Sleep(1);
    CloseLock(lock);
    step = 2;
    holder.join();
  }
}

TEST(Lock, NullHandleFailsEverything) {
  EXPECT_EQ(WaitLock(nullptr, 0), WaitResult::Failed);
  EXPECT_EQ(WaitLock(nullptr, kWaitForever), WaitResult::Failed);
  EXPECT_FALSE(ReleaseLock(nullptr));
  CloseLock(nullptr);
}

class EventTest : public testing::Test {
 protected:
  void TearDown() override { CloseEvent(event); }
  EventObject* event = CreateEvent(false);
};

TEST_F(EventTest, StaysSetUntilReset) {
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitEvent(event, 0), WaitResult::TimedOut);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitEvent(event, kWaitForever), WaitResult::Signalled);
  // A successful wait does not use up the set state, so later waits pass as well, on this thread
  // or another.
  EXPECT_EQ(WaitEvent(event, 0), WaitResult::Signalled);
  EXPECT_EQ(OnOtherThread([this] { return WaitEvent(event, 0); }), WaitResult::Signalled);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitEvent(event, 0), WaitResult::TimedOut);
}

TEST(Event, InitiallySetLetsTheFirstWaitThrough) {
  EventObject* event = CreateEvent(true);
  EXPECT_EQ(WaitEvent(event, 0), WaitResult::Signalled);
  CloseEvent(event);
}

TEST_F(EventTest, TimedWaitRunsOut) {
  uint64_t start = MonotonicMs();
  EXPECT_EQ(WaitEvent(event, 30), WaitResult::TimedOut);
  EXPECT_GE(MonotonicMs() - start, 29u);
}

TEST_F(EventTest, OneSetReleasesEverySleepingWaiter) {
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // One waiter has no limit and two have a long one, so a single set must wake both kinds of
      // sleep.
      if (WaitEvent(event, i == 0 ? kWaitForever : 60000) == WaitResult::Signalled) ++passed;
    });
  }
  Sleep(20);  // lets the waiters go to sleep; the outcome is the same if they have not
  EXPECT_TRUE(SetEvent(event));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(passed, 3);
}

TEST(Event, NullHandleFailsEverything) {
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_EQ(WaitEvent(nullptr, kWaitForever), WaitResult::Failed);
  CloseEvent(nullptr);
}

TEST(ObjectCreation, FailsWhileTheSeamIsSet) {
  // The switch covers locks and events alike and stays on until turned off. The checks use EXPECT,
  // which carries on after a failure, so the line that turns it off is still reached and later
  // fixtures can create their objects.
  FailObjectCreationForTesting(true);
  EXPECT_EQ(CreateLock(false), nullptr);
  EXPECT_EQ(CreateLock(true), nullptr);
  EXPECT_EQ(CreateEvent(true), nullptr);
  FailObjectCreationForTesting(false);
  LockObject* lock = CreateLock(false);
  EventObject* event = CreateEvent(false);
  EXPECT_NE(lock, nullptr);
  EXPECT_NE(event, nullptr);
  CloseLock(lock);
  CloseEvent(event);
}

}  // namespace
}  // namespace platform
