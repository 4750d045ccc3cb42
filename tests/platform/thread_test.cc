// Threads of the platform, and the notifier that a thread queue watches.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/sync.h"
#include "platform/thread_queue.h"

namespace platform {
namespace {

bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(Thread, RunsMainWithItsContextAndJoinWaitsForItsEnd) {
  struct Work {
    ThreadObject* self = nullptr;
    std::atomic<bool> selfJoinRefused{false};
    ThreadId id = 0;
    int result = 0;
  } work;
  ThreadObject* thread = nullptr;
  {
    // The thread only starts on the handle once it is known.
    LockObject* gate = CreateLock(true);
    ASSERT_NE(gate, nullptr);
    struct Start {
      Work* work;
      LockObject* gate;
    } start{&work, gate};
    thread = StartThread(
        [](void* context) {
          auto* start = static_cast<Start*>(context);
          WaitLock(start->gate, kWaitForever);
          start->work->selfJoinRefused = !JoinThread(start->work->self);
          start->work->id = CurrentThreadId();
          start->work->result = 42;
          ReleaseLock(start->gate);
        },
        &start);
    ASSERT_NE(thread, nullptr);
    work.self = thread;
    ReleaseLock(gate);
    EXPECT_TRUE(JoinThread(thread));
    CloseLock(gate);
  }
  EXPECT_EQ(work.result, 42);  // written before the join returned
  EXPECT_TRUE(work.selfJoinRefused);
  EXPECT_NE(work.id, CurrentThreadId());
  EXPECT_FALSE(JoinThread(nullptr));
  EXPECT_EQ(StartThread(nullptr, nullptr), nullptr);
}

TEST(Thread, AWriteToAClosedPipeFailsWithoutASignal) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  struct Outcome {
    int fd;
    ssize_t written = 0;
    int error = 0;
  } outcome{pipeEnds[1]};
  ThreadObject* thread = StartThread(
      [](void* context) {
        auto* outcome = static_cast<Outcome*>(context);
        outcome->written = write(outcome->fd, "x", 1);
        outcome->error = errno;
      },
      &outcome);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(JoinThread(thread));  // the process is still here: no SIGPIPE ended it
  EXPECT_EQ(outcome.written, -1);
  EXPECT_EQ(outcome.error, EPIPE);
  close(pipeEnds[1]);
}

TEST(Thread, ADetachedThreadRunsOnAndAChildOfAForkDoesNotWaitForIt) {
  // The thread waits for a byte on go, then writes one to done; the pipes
  // outlive it, so nothing it touches goes before it ends.
  static int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  ThreadObject* held = StartThread(
      [](void*) {
        char byte;
        if (read(go[0], &byte, 1) == 1) (void)!write(done[1], &byte, 1);
      },
      nullptr);
  ASSERT_NE(held, nullptr);
  // The thread waits for go: a child that joined it would wait forever.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(JoinThread(held) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  DetachThread(held);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(done[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'g');
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST(Notifier, IsReadableFromRaiseToDrain) {
  NotifierObject* notifier = CreateNotifier();
  ASSERT_NE(notifier, nullptr);
  const int fd = NotifierDescriptor(notifier);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  RaiseNotifier(notifier);
  RaiseNotifier(notifier);
  EXPECT_TRUE(Readable(fd));
  DrainNotifier(notifier);  // one drain takes every raise before it
  EXPECT_FALSE(Readable(fd));
  DrainNotifier(notifier);  // nothing to take: no wait
  EXPECT_FALSE(Readable(fd));
  CloseNotifier(notifier);

  EXPECT_EQ(NotifierDescriptor(nullptr), -1);
  RaiseNotifier(nullptr);
  DrainNotifier(nullptr);
  CloseNotifier(nullptr);
  FailObjectCreationForTesting(true);
  EXPECT_EQ(CreateNotifier(), nullptr);
  FailObjectCreationForTesting(false);
}

TEST(Notifier, WakesAThreadQueueThatWatchesIt) {
  NotifierObject* notifier = CreateNotifier();
  ASSERT_NE(notifier, nullptr);
  struct Seen {
    NotifierObject* notifier;
    int deliveries = 0;
  } seen{notifier};
  uint64_t watch = WatchDescriptor(
      NotifierDescriptor(notifier), kWatchReadable,
      [](void* context, uint32_t) {
        auto* seen = static_cast<Seen*>(context);
        DrainNotifier(seen->notifier);
        ++seen->deliveries;
        PostQuitMessage(0);
      },
      &seen);
  ASSERT_NE(watch, 0u);
  ThreadObject* raiser = StartThread(
      [](void* context) { RaiseNotifier(static_cast<NotifierObject*>(context)); }, notifier);
  ASSERT_NE(raiser, nullptr);
  ThreadMessage message;
  while (GetMessage(&message) == 1) DispatchMessage(&message);
  EXPECT_TRUE(JoinThread(raiser));
  EXPECT_EQ(seen.deliveries, 1);
  UnwatchDescriptor(watch);
  CloseNotifier(notifier);
}

}  // namespace
}  // namespace platform
