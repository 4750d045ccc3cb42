// MutexSemaphore and EventSemaphore across real threads. No test measures
// time: a wait that must time out is given a short limit, one that must be
// woken a long one that serves only as a safety net.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/semaphores.h"

namespace {

constexpr uint32_t kSafetyNetMs = 30000;

// Runs fn on a thread of its own and gives its result.
template <typename Fn>
int OnOtherThread(Fn fn) {
  int result = -1;
  std::thread thread([&] { result = fn(); });
  thread.join();
  return result;
}

// --- MutexSemaphore ------------------------------------------------------

TEST(MutexSemaphore, ReentrantLockIsFreeOnlyAfterAsManyUnlocks) {
  MutexSemaphore lock;
  ASSERT_EQ(lock.IsValid(), 1);
  EXPECT_EQ(lock.Lock(), 1);
  EXPECT_EQ(lock.Lock(), 1);
  EXPECT_NE(lock.Unlock(), 0);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0); }), 0);

  EXPECT_NE(lock.Unlock(), 0);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0) == 1 && lock.Unlock() != 0; }), 1);
}

TEST(MutexSemaphore, UnlockByNonHolderFailsAndKeepsTheHold) {
  MutexSemaphore lock;
  ASSERT_EQ(lock.Lock(), 1);
  EXPECT_EQ(OnOtherThread([&] { return lock.Unlock(); }), 0);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0); }), 0);

  EXPECT_NE(lock.Unlock(), 0);
  EXPECT_EQ(lock.Unlock(), 0) << "no hold left to release";
}

TEST(MutexSemaphore, TryLockZeroTakesAFreeLockAndRefusesAHeldOne) {
  MutexSemaphore lock;
  EXPECT_EQ(lock.TryLock(0), 1);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0); }), 0);
  EXPECT_NE(lock.Unlock(), 0);
}

TEST(MutexSemaphore, TimedTryLockRunsOutOrIsHandedTheLock) {
  MutexSemaphore lock;
  EventSemaphore held;
  EventSemaphore release;
  std::thread holder([&] {
    lock.Lock();
    held.Set();
    release.Wait();
    lock.Unlock();
  });
  ASSERT_EQ(held.TryWait(kSafetyNetMs), 1);
  EXPECT_EQ(lock.TryLock(20), 0);

  release.Set();
  EXPECT_EQ(lock.TryLock(kSafetyNetMs), 1);
  EXPECT_NE(lock.Unlock(), 0);
  holder.join();
}

TEST(MutexSemaphore, LockWaitsForTheHolder) {
  MutexSemaphore lock;
  ASSERT_EQ(lock.Lock(), 1);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = lock.Lock();
    lock.Unlock();
  });
  EXPECT_EQ(result.load(), -1);  // cannot have passed: the lock is held here
  EXPECT_NE(lock.Unlock(), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(MutexSemaphore, InitiallyOwnedIsHeldByTheConstructingThread) {
  MutexSemaphore lock(1);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0); }), 0);
  EXPECT_NE(lock.Unlock(), 0);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0) == 1 && lock.Unlock() != 0; }), 1);
}

TEST(MutexSemaphore, AbandonedLockIsHeldButReportedAsZero) {
  MutexSemaphore lock;
  EXPECT_EQ(OnOtherThread([&] { return lock.Lock(); }), 1);  // ends holding it

  EXPECT_EQ(lock.Lock(), 0);
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0); }), 0) << "the taker holds it";
  EXPECT_NE(lock.Unlock(), 0);

  // Reported once: the next taker gets it normally.
  EXPECT_EQ(lock.TryLock(0), 1);
  EXPECT_NE(lock.Unlock(), 0);
}

TEST(MutexSemaphore, AbandonedLockIsReportedToTryLockToo) {
  MutexSemaphore lock;
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(0); }), 1);
  EXPECT_EQ(lock.TryLock(kSafetyNetMs), 0);
  EXPECT_NE(lock.Unlock(), 0);
}

// --- EventSemaphore ------------------------------------------------------

TEST(EventSemaphore, SetBeforeWaitLetsEveryWaitThroughUntilReset) {
  EventSemaphore event;
  ASSERT_EQ(event.IsValid(), 1);
  EXPECT_EQ(event.TryWait(0), 0);
  EXPECT_NE(event.Set(), 0);
  EXPECT_EQ(event.Wait(), 1);
  EXPECT_EQ(event.Wait(), 1);
  EXPECT_EQ(OnOtherThread([&] { return event.TryWait(0); }), 1);

  EXPECT_EQ(event.Reset(), 1);
  EXPECT_EQ(event.TryWait(0), 0);
  EXPECT_EQ(event.TryWait(20), 0);
}

TEST(EventSemaphore, InitiallySetLetsTheFirstWaitThrough) {
  EventSemaphore event(1);
  EXPECT_EQ(event.Wait(), 1);
}

TEST(EventSemaphore, SetWakesEveryWaitingThread) {
  EventSemaphore event;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] { woken += event.TryWait(kSafetyNetMs); });
  }
  EXPECT_NE(event.Set(), 0);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
}

// --- wrappers whose object could not be made -----------------------------

TEST(FailedCreation, EveryOperationGivesZeroWithoutWaiting) {
  platform::FailObjectCreationForTesting(true);
  MutexSemaphore lock(1);
  EventSemaphore event(1);
  platform::FailObjectCreationForTesting(false);

  EXPECT_EQ(lock.IsValid(), 0);
  EXPECT_EQ(lock.Lock(), 0);
  EXPECT_EQ(lock.TryLock(platform::kWaitForever), 0);
  EXPECT_EQ(lock.Unlock(), 0);

  EXPECT_EQ(event.IsValid(), 0);
  EXPECT_EQ(event.Set(), 0);
  EXPECT_EQ(event.Reset(), 0);
  EXPECT_EQ(event.Wait(), 0);
  EXPECT_EQ(event.TryWait(platform::kWaitForever), 0);
}

}  // namespace
