#include "platform/thread_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"

namespace platform {
namespace {

constexpr uint32_t kWakeMessage = 1258;
constexpr uint32_t kHangUpMessage = 1259;

// Each test runs on a fresh thread, so it starts with an empty queue of its own.
void OnFreshThread(const std::function<void()>& work) { std::thread(work).join(); }

// A connected pair of sockets: writing to far makes near readable.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int near() const { return fds[0]; }
  void Send(char c) const { EXPECT_EQ(write(fds[1], &c, 1), 1); }
  // Closes far: near reads end of file and reports a hang-up.
  void HangUp() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// What a watch or timer callback saw.
struct Seen {
  int calls = 0;
  ThreadId thread = 0;
  uint32_t events = 0;
  uint64_t watch = 0;   // unwatched by the callback when set
  int drainFd = -1;     // read empty by the callback when set
};

void Record(void* context, uint32_t events) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->thread = CurrentThreadId();
  seen->events = events;
  if (seen->drainFd >= 0) {
    char buffer[16];
    while (read(seen->drainFd, buffer, sizeof buffer) > 0) {
    }
  }
  if (seen->watch != 0) UnwatchDescriptor(seen->watch);
}

// Dispatches whatever is ready now; returns how many messages that was.
int DrainNow() {
  int count = 0;
  ThreadMessage msg;
  while (WaitMessage(&msg, 0) == 1) {
    DispatchMessage(&msg);
    ++count;
  }
  return count;
}

TEST(ThreadQueue, PostWakesAnotherThreadsGetAndQuitEndsIt) {
  std::atomic<ThreadId> receiver{0};
  ThreadMessage got;
  int first = -1, second = -1, exitCode = -1;
  intptr_t dispatched = -1;
  std::thread thread([&] {
    ASSERT_TRUE(EnsureThreadQueue());
    receiver = CurrentThreadId();
    first = GetMessage(&got);
    EXPECT_EQ(TranslateMessage(&got), 0);
    dispatched = DispatchMessage(&got);  // a numbered message no one handles
    PostQuitMessage(7);
    ThreadMessage quit;
    second = GetMessage(&quit, &exitCode);
  });
  while (receiver == 0) Sleep(1);
  EXPECT_NE(receiver.load(), CurrentThreadId());
  EXPECT_TRUE(PostThreadMessage(receiver, kWakeMessage));
  thread.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(got.message, kWakeMessage);
  EXPECT_EQ(got.wParam, 0u);
  EXPECT_EQ(got.lParam, 0);
  EXPECT_EQ(got.callback, nullptr);
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(exitCode, 7);
}

TEST(ThreadQueue, PostFailsForAThreadWithoutAQueue) {
  EXPECT_FALSE(PostThreadMessage(0, kWakeMessage));

  std::atomic<ThreadId> bare{0};
  std::atomic<bool> done{false};
  std::thread without([&] {
    bare = CurrentThreadId();
    while (!done) Sleep(1);
  });
  while (bare == 0) Sleep(1);
  EXPECT_FALSE(PostThreadMessage(bare, kWakeMessage)) << "alive, but never used its queue";
  done = true;
  without.join();

  // A thread that had a queue, a watch and a timer, and ended: all torn down.
  SocketPair pair;
  ThreadId ended = 0;
  uint64_t watch = 0, timer = 0;
  Seen seen;
  OnFreshThread([&] {
    ended = CurrentThreadId();
    watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &seen);
    timer = StartTimer(1, Record, &seen);
    EXPECT_TRUE(PostThreadMessage(ended, kWakeMessage)) << "posting to oneself works";
  });
  EXPECT_NE(watch, 0u);
  EXPECT_NE(timer, 0u);
  EXPECT_FALSE(PostThreadMessage(ended, kWakeMessage));
  UnwatchDescriptor(watch);  // already gone: harmless
  StopTimer(timer);
  EXPECT_EQ(seen.calls, 0);
}

TEST(ThreadQueue, PostedMessagesThenQuitThenDeliveries) {
  OnFreshThread([] {
    SocketPair pair;
    pair.Send('x');
    Seen seen;
    uint64_t watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &seen);
    ASSERT_NE(watch, 0u);
    ThreadId self = CurrentThreadId();
    EXPECT_TRUE(PostThreadMessage(self, 1));
    PostQuitMessage(3);
    EXPECT_TRUE(PostThreadMessage(self, 2));

    ThreadMessage msg;
    int exitCode = -1;
    ASSERT_EQ(GetMessage(&msg), 1);
    EXPECT_EQ(msg.message, 1u);
    ASSERT_EQ(GetMessage(&msg), 1);
    EXPECT_EQ(msg.message, 2u);
    ASSERT_EQ(GetMessage(&msg, &exitCode), 0);
    EXPECT_EQ(exitCode, 3);
    ASSERT_EQ(GetMessage(&msg), 1);
    EXPECT_EQ(msg.message, 0u);
    EXPECT_NE(msg.callback, nullptr);
    EXPECT_EQ(WaitMessage(&msg, 0), -2);
    UnwatchDescriptor(watch);
  });
}

TEST(ThreadQueue, WatchedDescriptorIsDispatchedOnTheWatchingThread) {
  SocketPair pair;
  Seen seen;
  seen.drainFd = pair.near();
  std::atomic<ThreadId> watcher{0};
  std::thread thread([&] {
    uint64_t watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &seen);
    ASSERT_NE(watch, 0u);
    watcher = CurrentThreadId();
    ThreadMessage msg;
    while (seen.calls == 0 && GetMessage(&msg) == 1) DispatchMessage(&msg);
    UnwatchDescriptor(watch);
  });
  while (watcher == 0) Sleep(1);
  pair.Send('x');
  thread.join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.thread, watcher.load());
  EXPECT_TRUE(seen.events & kWatchReadable);
}

TEST(ThreadQueue, ReadyDescriptorIsDeliveredOncePerDispatch) {
  OnFreshThread([] {
    SocketPair pair;
    pair.Send('x');  // stays readable: the callback does not read it
    Seen seen;
    uint64_t watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &seen);
    ThreadMessage msg;
    ASSERT_EQ(WaitMessage(&msg, 1000), 1);
    EXPECT_EQ(WaitMessage(&msg, 0), -2) << "not again before its dispatch";
    DispatchMessage(&msg);
    EXPECT_EQ(seen.calls, 1);
    ASSERT_EQ(WaitMessage(&msg, 1000), 1) << "still readable: delivered again";
    DispatchMessage(&msg);
    EXPECT_EQ(seen.calls, 2);
    UnwatchDescriptor(watch);
    EXPECT_EQ(DrainNow(), 0);
  });
}

// A callback that pumps messages, the way a handler waiting for a reply does.
struct Pumper {
  int depth = 0;
  int deepest = 0;
  int calls = 0;
  int pumped = 0;
  int fd = -1;
};

void PumpInside(void* context, uint32_t) {
  auto* pumper = static_cast<Pumper*>(context);
  ++pumper->calls;
  pumper->deepest = std::max(pumper->deepest, ++pumper->depth);
  if (pumper->calls == 1) {
    PostThreadMessage(CurrentThreadId(), kWakeMessage);
    pumper->pumped = DrainNow();
  }
  char c;
  while (read(pumper->fd, &c, 1) > 0) {
  }
  --pumper->depth;
}

TEST(ThreadQueue, CallbackThatPumpsIsNotEnteredAgainForItsDescriptor) {
  OnFreshThread([] {
    SocketPair pair;
    pair.Send('x');
    Pumper pumper;
    pumper.fd = pair.near();
    uint64_t watch = WatchDescriptor(pair.near(), kWatchReadable, PumpInside, &pumper);
    ThreadMessage msg;
    ASSERT_EQ(WaitMessage(&msg, 1000), 1);
    DispatchMessage(&msg);
    EXPECT_EQ(pumper.calls, 1);
    EXPECT_EQ(pumper.deepest, 1);
    EXPECT_EQ(pumper.pumped, 1) << "the posted message, and not the descriptor";
    EXPECT_EQ(DrainNow(), 0) << "drained by the callback: nothing more";
    UnwatchDescriptor(watch);
  });
}

uint64_t ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Reads its descriptor empty. On the first delivery it has the peer hang up
// from inside a pump, and pumps on for a while; on end of file it unwatches.
struct HangUpWatcher {
  SocketPair* pair = nullptr;
  uint64_t watch = 0;
  int calls = 0;
  int depth = 0;
  int deepest = 0;
  int pumped = 0;
  bool sawEnd = false;
  uint32_t events = 0;
  uint64_t pumpMs = 0;
  uint64_t pumpCpuMs = 0;
};

void PumpWhilePeerHangsUp(void* context, uint32_t events) {
  auto* watcher = static_cast<HangUpWatcher*>(context);
  ++watcher->calls;
  watcher->deepest = std::max(watcher->deepest, ++watcher->depth);
  watcher->events = events;
  char buffer[16];
  ssize_t got;
  while ((got = read(watcher->pair->near(), buffer, sizeof buffer)) > 0) {
  }
  if (got == 0) {
    watcher->sawEnd = true;
    UnwatchDescriptor(watcher->watch);
  } else if (watcher->calls == 1) {
    PostThreadMessage(CurrentThreadId(), kHangUpMessage);
    uint64_t start = MonotonicMs();
    uint64_t cpuStart = ThreadCpuMs();
    ThreadMessage msg;
    while (MonotonicMs() - start < 100) {
      if (WaitMessage(&msg, 10) != 1) continue;
      ++watcher->pumped;
      if (msg.message == kHangUpMessage) watcher->pair->HangUp();
      DispatchMessage(&msg);
    }
    watcher->pumpMs = MonotonicMs() - start;
    watcher->pumpCpuMs = ThreadCpuMs() - cpuStart;
  }
  --watcher->depth;
}

TEST(ThreadQueue, HangUpDuringAPumpingCallbackComesAfterItReturns) {
  OnFreshThread([] {
    SocketPair pair;
    pair.Send('x');
    HangUpWatcher watcher;
    watcher.pair = &pair;
    watcher.watch = WatchDescriptor(pair.near(), kWatchReadable, PumpWhilePeerHangsUp, &watcher);
    ASSERT_NE(watcher.watch, 0u);
    // A queue that spins never lets a wait run out; dropping the watch from
    // another thread, later than any wait below, ends that, so the test fails
    // instead of hanging.
    std::atomic<bool> done{false}, rescued{false};
    std::thread watchdog([&] {
      uint64_t start = MonotonicMs();
      while (!done && MonotonicMs() - start < 10000) Sleep(5);
      if (!done) {
        rescued = true;
        UnwatchDescriptor(watcher.watch);
      }
    });
    // The byte and the hang-up make two deliveries; the bound only keeps a
    // queue that redelivers without end from holding the test up.
    int deliveries = 0;
    ThreadMessage msg;
    while (!watcher.sawEnd && !rescued && deliveries < 50 && WaitMessage(&msg, 5000) == 1) {
      ++deliveries;
      DispatchMessage(&msg);
    }
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "the queue spun on the hang-up and never came back";
    EXPECT_EQ(watcher.deepest, 1) << "entered again for its own descriptor while pumping";
    EXPECT_EQ(watcher.pumped, 1) << "the posted message, and not the hang-up";
    EXPECT_TRUE(watcher.sawEnd) << "the hang-up never came after the callback returned";
    EXPECT_EQ(watcher.calls, 2) << "the byte, then the hang-up once";
    EXPECT_NE(watcher.events & (kWatchReadable | kWatchHangUp), 0u);
    // Level-triggered, the hang-up is ready on every wait of the pump: the
    // queue must sleep through them, not wake for each.
    EXPECT_LT(watcher.pumpCpuMs, watcher.pumpMs / 2) << "the pump spun on the hang-up";
    EXPECT_EQ(DrainNow(), 0) << "unwatched: nothing more";
    if (!watcher.sawEnd) UnwatchDescriptor(watcher.watch);
  });
}

TEST(ThreadQueue, UnwatchedDescriptorIsNotDeliveredAgain) {
  OnFreshThread([] {
    // From inside its own callback.
    SocketPair pair;
    pair.Send('x');
    Seen seen;
    seen.watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &seen);
    ASSERT_NE(seen.watch, 0u);
    EXPECT_EQ(DrainNow(), 1);
    EXPECT_EQ(seen.calls, 1);

    // From another thread, after the delivery was taken and before its
    // dispatch: the delivery is dropped.
    SocketPair other;
    other.Send('y');
    Seen late;
    uint64_t watch = WatchDescriptor(other.near(), kWatchReadable, Record, &late);
    ThreadMessage msg;
    ASSERT_EQ(WaitMessage(&msg, 1000), 1);
    std::thread([watch] { UnwatchDescriptor(watch); }).join();
    EXPECT_EQ(DispatchMessage(&msg), 0);
    EXPECT_EQ(late.calls, 0);
    EXPECT_EQ(DrainNow(), 0);
    EXPECT_EQ(seen.calls, 1);

    // By the callback of another descriptor that epoll reported in the same
    // wait: the delivery already taken for it is dropped. Whichever comes
    // first unwatches the other.
    SocketPair first, second;
    first.Send('a');
    second.Send('b');
    Seen one, two;
    one.drainFd = first.near();
    two.drainFd = second.near();
    one.watch = WatchDescriptor(first.near(), kWatchReadable, Record, &one);
    two.watch = WatchDescriptor(second.near(), kWatchReadable, Record, &two);
    std::swap(one.watch, two.watch);
    EXPECT_EQ(DrainNow(), 1);
    EXPECT_EQ(one.calls + two.calls, 1);
  });
}

TEST(ThreadQueue, SameDescriptorCannotBeWatchedTwice) {
  OnFreshThread([] {
    SocketPair pair;
    Seen seen;
    uint64_t watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &seen);
    EXPECT_NE(watch, 0u);
    EXPECT_EQ(WatchDescriptor(pair.near(), kWatchReadable, Record, &seen), 0u);
    EXPECT_EQ(WatchDescriptor(-1, kWatchReadable, Record, &seen), 0u);
    EXPECT_EQ(StartTimer(0, Record, &seen), 0u);
    UnwatchDescriptor(watch);
  });
}

TEST(ThreadQueue, TimerIsDispatchedOnItsThreadUntilStopped) {
  Seen seen;
  ThreadId runner = 0;
  OnFreshThread([&] {
    runner = CurrentThreadId();
    uint64_t timer = StartTimer(2, Record, &seen);
    ASSERT_NE(timer, 0u);
    ThreadMessage msg;
    while (seen.calls < 3 && GetMessage(&msg) == 1) DispatchMessage(&msg);
    StopTimer(timer);
    Sleep(10);
    EXPECT_EQ(DrainNow(), 0);
  });
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(seen.thread, runner);
  EXPECT_EQ(seen.events, 0u);
}

// A timer callback that waits by pumping still gets the timer's later
// expiries: what it waits for may be counted by them.
struct TimerPumper {
  int depth = 0;
  int deepest = 0;
  int calls = 0;
};

void PumpUntilNestedExpiries(void* context, uint32_t) {
  auto* pumper = static_cast<TimerPumper*>(context);
  ++pumper->calls;
  ++pumper->depth;
  pumper->deepest = std::max(pumper->deepest, pumper->depth);
  if (pumper->depth == 1) {
    uint64_t start = MonotonicMs();
    ThreadMessage msg;
    // The safety limit only ends a wait that would otherwise never end.
    while (pumper->calls < 3 && MonotonicMs() - start < 10000) {
      if (WaitMessage(&msg, 100) == 1) DispatchMessage(&msg);
    }
  }
  --pumper->depth;
}

TEST(ThreadQueue, TimerComesAgainWhileItsCallbackPumps) {
  OnFreshThread([] {
    TimerPumper pumper;
    uint64_t timer = StartTimer(5, PumpUntilNestedExpiries, &pumper);
    ASSERT_NE(timer, 0u);
    ThreadMessage msg;
    ASSERT_EQ(WaitMessage(&msg, 10000), 1);
    DispatchMessage(&msg);
    StopTimer(timer);
    EXPECT_GE(pumper.calls, 3);
    EXPECT_EQ(pumper.deepest, 2);
  });
}

// The clock stepped by the test for as long as it lives.
struct SteppedClock {
  SteppedClock() { UseTestClock(1000000000); }
  ~SteppedClock() { UseRealClock(); }
  void Step(uint64_t ms) { AdvanceTestClock(ms * 1000000); }
};

TEST(ThreadQueue, ExpiriesWhileBusyArriveAsOneDelivery) {
  SteppedClock clock;
  OnFreshThread([&] {
    Seen seen;
    uint64_t timer = StartTimer(10, Record, &seen);
    clock.Step(100);  // ten expiries, none taken
    EXPECT_EQ(DrainNow(), 1);
    EXPECT_EQ(seen.calls, 1);
    StopTimer(timer);
  });
}

TEST(ThreadQueue, SteppedClockAloneBringsTimersDue) {
  SteppedClock clock;
  OnFreshThread([&] {
    Seen seen;
    uint64_t timer = StartTimer(100, Record, &seen);
    ThreadMessage msg;
    EXPECT_EQ(WaitMessage(&msg, 0), -2);
    clock.Step(99);
    EXPECT_EQ(DrainNow(), 0) << "due only at 100 ms";
    clock.Step(1);
    EXPECT_EQ(DrainNow(), 1);
    StopTimer(timer);
  });

  // A thread asleep in its queue is woken by the step.
  Seen seen;
  std::atomic<bool> started{false};
  std::thread sleeper([&] {
    uint64_t timer = StartTimer(50, Record, &seen);
    started = true;
    ThreadMessage msg;
    if (GetMessage(&msg) == 1) DispatchMessage(&msg);
    StopTimer(timer);
  });
  while (!started) Sleep(1);
  Sleep(20);  // well asleep; the real clock moving does not wake it
  EXPECT_EQ(seen.calls, 0);
  clock.Step(50);
  sleeper.join();
  EXPECT_EQ(seen.calls, 1);
}

// Dispatches until the timer seen has come `calls` times; gives up after ten
// seconds of the real clock, a bound that only a timer that never comes meets.
bool PumpUntilCalled(const Seen& seen, int calls) {
  auto start = std::chrono::steady_clock::now();
  ThreadMessage msg;
  while (seen.calls < calls) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return false;
    if (WaitMessage(&msg, 100) == 1) DispatchMessage(&msg);
  }
  return true;
}

// Keeps its socket readable: each delivery reads a byte and writes the next.
struct Flow {
  SocketPair sockets;
  int deliveries = 0;
};

void FlowOn(void* context, uint32_t) {
  auto* flow = static_cast<Flow*>(context);
  char byte;
  if (read(flow->sockets.near(), &byte, 1) == 1) ++flow->deliveries;
  flow->sockets.Send('x');
}

// The queue's timers end its waits through one descriptor armed for the
// earliest of them: a short timer started behind a long one comes on its own
// time, a timer comes while deliveries end every wait at once, and timers go
// by the real clock again once a test clock is given up.
TEST(ThreadQueue, TimersComeOnTimeWhateverElseTheQueueDoes) {
  OnFreshThread([] {
    Seen far, near;
    uint64_t farTimer = StartTimer(600000, Record, &far);
    EXPECT_EQ(DrainNow(), 0);  // a wait with the far timer alone
    uint64_t nearTimer = StartTimer(5, Record, &near);
    EXPECT_TRUE(PumpUntilCalled(near, 3)) << "armed for the far timer only";
    EXPECT_EQ(far.calls, 0);
    StopTimer(nearTimer);
    StopTimer(farTimer);
  });

  OnFreshThread([] {
    Flow flow;
    uint64_t watch = WatchDescriptor(flow.sockets.near(), kWatchReadable, FlowOn, &flow);
    ASSERT_NE(watch, 0u);
    flow.sockets.Send('x');
    Seen seen;
    uint64_t timer = StartTimer(5, Record, &seen);
    EXPECT_TRUE(PumpUntilCalled(seen, 3)) << "after " << flow.deliveries << " deliveries";
    EXPECT_GT(flow.deliveries, 0);
    StopTimer(timer);
    UnwatchDescriptor(watch);
  });

  OnFreshThread([] {
    Seen seen;
    uint64_t timer;
    {
      SteppedClock clock;
      timer = StartTimer(5, Record, &seen);
      EXPECT_EQ(DrainNow(), 0);
    }
    EXPECT_TRUE(PumpUntilCalled(seen, 2)) << "not looked at since the test clock ended";
    StopTimer(timer);
  });
}

// Tasks: what ran, in which order, on which thread.
struct TaskLog {
  std::vector<int> ran;
  std::vector<uint32_t> events;
  ThreadId thread = 0;
};

struct LoggedTask {
  TaskLog* log;
  int number;
};

void RunLogged(void* context, uint32_t events) {
  auto* task = static_cast<LoggedTask*>(context);
  task->log->ran.push_back(task->number);
  task->log->events.push_back(events);
  task->log->thread = CurrentThreadId();
}

TEST(ThreadQueue, TasksRunOnTheirThreadInTheOrderPosted) {
  TaskLog log;
  LoggedTask tasks[4] = {{&log, 1}, {&log, 2}, {&log, 3}, {&log, 4}};
  std::atomic<ThreadId> runner{0};
  std::atomic<bool> ownPosted{false};
  std::thread thread([&] {
    ASSERT_TRUE(EnsureThreadQueue());
    EXPECT_TRUE(PostTask(CurrentThreadId(), RunLogged, &tasks[0]));
    EXPECT_TRUE(PostTask(CurrentThreadId(), RunLogged, &tasks[1]));
    ownPosted = true;
    runner = CurrentThreadId();
    ThreadMessage msg;
    while (log.ran.size() < 4 && GetMessage(&msg) == 1) {
      EXPECT_EQ(msg.message, 0u);
      EXPECT_EQ(msg.wParam, 0u);
      DispatchMessage(&msg);
    }
  });
  while (runner == 0) Sleep(1);
  // From another thread: wakes the queue.
  EXPECT_TRUE(PostTask(runner, RunLogged, &tasks[2]));
  EXPECT_TRUE(PostTask(runner, RunLogged, &tasks[3]));
  thread.join();
  ASSERT_EQ(log.ran.size(), 4u);
  // Each poster's tasks in order; the two posters' tasks may interleave.
  auto before = [&](int a, int b) {
    return std::find(log.ran.begin(), log.ran.end(), a) <
           std::find(log.ran.begin(), log.ran.end(), b);
  };
  EXPECT_TRUE(before(1, 2));
  EXPECT_TRUE(before(3, 4));
  EXPECT_EQ(log.thread, runner.load());
  EXPECT_EQ(log.events, std::vector<uint32_t>(4, 0u));
  EXPECT_FALSE(PostTask(runner, RunLogged, &tasks[0])) << "the thread has ended";
  EXPECT_FALSE(PostTask(0, RunLogged, &tasks[0]));
}

TEST(ThreadQueue, TasksLeftWhenTheThreadEndsAreDropped) {
  TaskLog log;
  LoggedTask own{&log, 1}, other{&log, 2};
  std::atomic<ThreadId> runner{0};
  std::atomic<bool> posted{false};
  std::thread thread([&] {
    ASSERT_TRUE(PostTask(CurrentThreadId(), RunLogged, &own));
    runner = CurrentThreadId();
    while (!posted) Sleep(1);
  });
  while (runner == 0) Sleep(1);
  EXPECT_TRUE(PostTask(runner, RunLogged, &other));
  posted = true;
  thread.join();
  ASSERT_EQ(log.ran.size(), 2u);
  EXPECT_EQ(log.events, std::vector<uint32_t>(2, kTaskDropped));
}

// A task that pumps runs the tasks behind it: nothing waits for it to return.
struct NestedTasks {
  TaskLog log;
  LoggedTask inner{&log, 2};
  int depth = 0;
  int deepest = 0;
};

void PumpForTheNextTask(void* context, uint32_t) {
  auto* nested = static_cast<NestedTasks*>(context);
  nested->deepest = std::max(nested->deepest, ++nested->depth);
  ThreadMessage msg;
  while (nested->log.ran.empty() && WaitMessage(&msg, 5000) == 1) DispatchMessage(&msg);
  --nested->depth;
}

TEST(ThreadQueue, TaskThatPumpsRunsTheTasksBehindIt) {
  OnFreshThread([] {
    NestedTasks nested;
    ASSERT_TRUE(PostTask(CurrentThreadId(), PumpForTheNextTask, &nested));
    ASSERT_TRUE(PostTask(CurrentThreadId(), RunLogged, &nested.inner));
    ThreadMessage msg;
    ASSERT_EQ(WaitMessage(&msg, 0), 1);
    DispatchMessage(&msg);
    EXPECT_EQ(nested.log.ran, std::vector<int>{2});
    EXPECT_EQ(nested.deepest, 1);
    EXPECT_EQ(DrainNow(), 0);
  });
}

// A task that posts itself again: a backlog that never ends.
struct EndlessTask {
  uint64_t runs = 0;
  bool stop = false;
};

void RunAndRepost(void* context, uint32_t events) {
  auto* task = static_cast<EndlessTask*>(context);
  if (events == kTaskDropped) return;
  ++task->runs;
  if (!task->stop) PostTask(CurrentThreadId(), RunAndRepost, task);
}

TEST(ThreadQueue, BacklogOfTasksStarvesNeitherDescriptorsNorTimers) {
  OnFreshThread([] {
    EndlessTask endless;
    ASSERT_TRUE(PostTask(CurrentThreadId(), RunAndRepost, &endless));
    SocketPair pair;
    Seen socket, ticks;
    socket.drainFd = pair.near();
    uint64_t watch = WatchDescriptor(pair.near(), kWatchReadable, Record, &socket);
    uint64_t timer = StartTimer(2, Record, &ticks);
    ThreadMessage msg;
    uint64_t start = MonotonicMs();
    pair.Send('x');
    // The time limit only keeps a starved queue from holding the test up.
    while ((socket.calls == 0 || ticks.calls < 3) && MonotonicMs() - start < 5000) {
      ASSERT_EQ(WaitMessage(&msg, 1000), 1) << "the backlog never lets the queue run dry";
      DispatchMessage(&msg);
    }
    EXPECT_EQ(socket.calls, 1) << "the socket waited behind the tasks";
    EXPECT_GE(ticks.calls, 3) << "the ticks waited behind the tasks";
    EXPECT_GT(endless.runs, 3u);
    endless.stop = true;
    UnwatchDescriptor(watch);
    StopTimer(timer);
    DrainNow();
  });
}

TEST(ThreadQueue, WaitRunsOutOnAnEmptyQueue) {
  OnFreshThread([] {
    ThreadMessage msg;
    EXPECT_EQ(WaitMessage(&msg, 0), -2);
    uint64_t start = MonotonicMs();
    EXPECT_EQ(WaitMessage(&msg, 30), -2);
    EXPECT_GE(MonotonicMs() - start, 29u);
    EXPECT_EQ(GetMessage(nullptr), -1);
  });
}

TEST(ThreadQueue, TerminationSignalsPostQuitToTheAskingThread) {
  // gtest runs tests on the main thread, the thread that asks in the program.
  ASSERT_TRUE(PostQuitOnTerminationSignals());
  for (int signal : {SIGTERM, SIGINT}) {
    std::thread([signal] { kill(getpid(), signal); }).join();
    ThreadMessage msg;
    int exitCode = -1;
    EXPECT_EQ(WaitMessage(&msg, 10000, &exitCode), 0) << signal;
    EXPECT_EQ(exitCode, 0);
  }
}

}  // namespace
}  // namespace platform
