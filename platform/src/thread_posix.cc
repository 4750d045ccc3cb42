#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <new>

namespace platform {

struct ThreadObject {
  pthread_t thread;
  pid_t process;  // the process that started it: a forked child has no such thread
};

namespace {

// What the new thread runs; its own, so that the handle may go first.
struct Start {
  ThreadMain main;
  void* context;
};

void* RunThread(void* argument) {
  Start start = *static_cast<Start*>(argument);
  delete static_cast<Start*>(argument);
  start.main(start.context);
  return nullptr;
}

}  // namespace

ThreadObject* StartThread(ThreadMain main, void* context) {
  if (main == nullptr) return nullptr;
  auto* thread = new (std::nothrow) ThreadObject{pthread_t{}, getpid()};
  auto* start = new (std::nothrow) Start{main, context};
  if (thread == nullptr || start == nullptr) {
    delete thread;
    delete start;
    return nullptr;
  }
  // The new thread inherits the mask; the caller's own is put back at once
  // and the process's dispositions are never touched.
  sigset_t pipe, saved;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  const bool started = pthread_create(&thread->thread, nullptr, RunThread, start) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!started) {
    delete start;
    delete thread;
    return nullptr;
  }
  return thread;
}

bool JoinThread(ThreadObject* thread) {
  if (thread == nullptr) return false;
  if (thread->process != getpid()) {
    delete thread;
    return false;
  }
  if (pthread_equal(thread->thread, pthread_self())) return false;
  const bool joined = pthread_join(thread->thread, nullptr) == 0;
  delete thread;
  return joined;
}

void DetachThread(ThreadObject* thread) {
  if (thread == nullptr) return;
  if (thread->process == getpid()) pthread_detach(thread->thread);
  delete thread;
}

}  // namespace platform
