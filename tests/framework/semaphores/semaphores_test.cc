// What MutexSemaphore and EventSemaphore add over the platform's lock and
// event: results as 1 and 0 (an abandoned lock is taken but gives 0), Lock
// and Wait without a limit, integer constructor arguments, and wrappers whose
// object could not be made. The lock and the event themselves are tested with
// the platform (tests/platform/sync_test.cc).
//
// No case measures time: a wait that must run out is given a short limit, one
// that must be woken a long one that serves only as a safety net.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <ostream>
#include <string>
#include <thread>

#include "framework/semaphores.h"

namespace {

constexpr uint32_t kShortMs = 20;
constexpr uint32_t kSafetyNetMs = 30000;

// Long enough that a caller which should wait has begun to, and a caller
// which wrongly does not has already given up. Not needed for the outcome of
// a correct wrapper.
void PauseBeforeHandingOver() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Any non-zero result counts as success for these.
int Success(int result) { return result != 0 ? 1 : 0; }

// --- MutexSemaphore ------------------------------------------------------

enum class LockBefore {
  Free,
  HeldHere,       // one hold by the calling thread
  HeldElsewhere,  // by another thread, for as long as the case lasts
  FreedSoon,      // by another thread, which releases it shortly after
  Abandoned,      // by another thread that ended holding it
};

enum class LockOp { Lock, TryLockNow, TryLockShort, TryLockLong, Unlock };

struct LockCase {
  const char* label;
  LockBefore before;
  LockOp op;
  int result;
  bool heldAfter;  // by the calling thread, with one hold
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

// Puts a lock in the state a case starts from, and ends the other thread
// when the case is over.
class LockStage {
 public:
  LockStage(MutexSemaphore& staged, LockBefore before) : lock(staged) {
    switch (before) {
      case LockBefore::Free: break;
      case LockBefore::HeldHere: EXPECT_EQ(lock.Lock(), 1); break;
      case LockBefore::HeldElsewhere:
        other = std::thread([this] {
          lock.Lock();
          held.count_down();
          done.wait();
          lock.Unlock();
        });
        held.wait();
        break;
      case LockBefore::FreedSoon:
        other = std::thread([this] {
          lock.Lock();
          held.count_down();
          PauseBeforeHandingOver();
          lock.Unlock();
        });
        held.wait();
        break;
      case LockBefore::Abandoned: std::thread([this] { lock.Lock(); }).join(); break;
    }
  }
  ~LockStage() {
    done.count_down();
    if (other.joinable()) other.join();
  }

 private:
  MutexSemaphore& lock;
  std::latch held{1};
  std::latch done{1};
  std::thread other;
};

int Apply(MutexSemaphore& lock, LockOp op) {
  switch (op) {
    case LockOp::Lock: return lock.Lock();
    case LockOp::TryLockNow: return lock.TryLock(0);
    case LockOp::TryLockShort: return lock.TryLock(kShortMs);
    case LockOp::TryLockLong: return lock.TryLock(kSafetyNetMs);
    case LockOp::Unlock: return Success(lock.Unlock());
  }
  return -1;
}

class MutexSemaphoreResult : public ::testing::TestWithParam<LockCase> {};

TEST_P(MutexSemaphoreResult, IsOneOnlyWhenTakenNormally) {
  const LockCase& c = GetParam();
  MutexSemaphore lock;
  ASSERT_EQ(lock.IsValid(), 1);
  {
    LockStage stage(lock, c.before);
    EXPECT_EQ(Apply(lock, c.op), c.result);
    // Seen through the platform, so that the wrapper does not judge itself.
    EXPECT_EQ(platform::ReleaseLock(lock.handle), c.heldAfter);
  }
  EXPECT_FALSE(platform::ReleaseLock(lock.handle)) << "holds left over";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MutexSemaphoreResult,
    ::testing::Values(
        LockCase{"LockFree", LockBefore::Free, LockOp::Lock, 1, true},
        LockCase{"TryLockFree", LockBefore::Free, LockOp::TryLockNow, 1, true},
        LockCase{"TryLockHeldElsewhere", LockBefore::HeldElsewhere, LockOp::TryLockNow, 0, false},
        LockCase{"TimedTryLockRunsOut", LockBefore::HeldElsewhere, LockOp::TryLockShort, 0, false},
        // Lock has no limit, and TryLock passes its limit on.
        LockCase{"LockWaitsForTheHolder", LockBefore::FreedSoon, LockOp::Lock, 1, true},
        LockCase{"TimedTryLockWaitsForTheHolder", LockBefore::FreedSoon, LockOp::TryLockLong, 1,
                 true},
        // Taken all the same: the caller learns that what it guards may be
        // half made.
        LockCase{"LockAbandoned", LockBefore::Abandoned, LockOp::Lock, 0, true},
        LockCase{"TryLockAbandoned", LockBefore::Abandoned, LockOp::TryLockNow, 0, true},
        LockCase{"TimedTryLockAbandoned", LockBefore::Abandoned, LockOp::TryLockLong, 0, true},
        LockCase{"UnlockHeld", LockBefore::HeldHere, LockOp::Unlock, 1, false},
        LockCase{"UnlockFree", LockBefore::Free, LockOp::Unlock, 0, false},
        LockCase{"UnlockHeldElsewhere", LockBefore::HeldElsewhere, LockOp::Unlock, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

// --- EventSemaphore ------------------------------------------------------

enum class EventBefore { Reset, Set, SetSoon };

enum class EventOp { Set, Reset, Wait, TryWaitNow, TryWaitShort, TryWaitLong };

struct EventCase {
  const char* label;
  EventBefore before;
  EventOp op;
  int result;
  bool setAfter;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.label; }

int Apply(EventSemaphore& event, EventOp op) {
  switch (op) {
    case EventOp::Set: return Success(event.Set());
    case EventOp::Reset: return Success(event.Reset());
    case EventOp::Wait: return event.Wait();
    case EventOp::TryWaitNow: return event.TryWait(0);
    case EventOp::TryWaitShort: return event.TryWait(kShortMs);
    case EventOp::TryWaitLong: return event.TryWait(kSafetyNetMs);
  }
  return -1;
}

class EventSemaphoreResult : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventSemaphoreResult, IsOneWhenSetOrWaitedFor) {
  const EventCase& c = GetParam();
  EventSemaphore event(c.before == EventBefore::Set ? 1 : 0);
  ASSERT_EQ(event.IsValid(), 1);
  std::thread setter;
  if (c.before == EventBefore::SetSoon) {
    setter = std::thread([&] {
      PauseBeforeHandingOver();
      platform::SetEvent(event.handle);
    });
  }
  EXPECT_EQ(Apply(event, c.op), c.result);
  if (setter.joinable()) setter.join();
  EXPECT_EQ(platform::WaitEvent(event.handle, 0) == platform::WaitResult::Signalled, c.setAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventSemaphoreResult,
    ::testing::Values(
        EventCase{"Set", EventBefore::Reset, EventOp::Set, 1, true},
        EventCase{"Reset", EventBefore::Set, EventOp::Reset, 1, false},
        EventCase{"WaitSet", EventBefore::Set, EventOp::Wait, 1, true},
        EventCase{"TryWaitSet", EventBefore::Set, EventOp::TryWaitNow, 1, true},
        EventCase{"TryWaitReset", EventBefore::Reset, EventOp::TryWaitNow, 0, false},
        EventCase{"TimedTryWaitRunsOut", EventBefore::Reset, EventOp::TryWaitShort, 0, false},
        // Wait has no limit, and TryWait passes its limit on.
        EventCase{"WaitIsWoken", EventBefore::SetSoon, EventOp::Wait, 1, true},
        EventCase{"TimedTryWaitIsWoken", EventBefore::SetSoon, EventOp::TryWaitLong, 1, true}),
    [](const auto& info) { return std::string(info.param.label); });

// --- construction --------------------------------------------------------

class ConstructorArgument : public ::testing::TestWithParam<int> {};

TEST_P(ConstructorArgument, AnyNonZeroMeansOwnedOrSet) {
  const bool nonZero = GetParam() != 0;
  MutexSemaphore lock(GetParam());
  EventSemaphore event(GetParam());
  ASSERT_EQ(lock.IsValid(), 1);
  ASSERT_EQ(event.IsValid(), 1);
  EXPECT_EQ(platform::ReleaseLock(lock.handle), nonZero) << "held by the constructing thread";
  EXPECT_EQ(platform::WaitEvent(event.handle, 0) == platform::WaitResult::Signalled, nonZero);
}

INSTANTIATE_TEST_SUITE_P(Values, ConstructorArgument, ::testing::Values(0, 1, 2, -1));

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
