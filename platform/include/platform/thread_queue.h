#pragma once

#include <cstdint>

#include "platform/export.h"

// Per-thread message queues, made on a thread's first use. Besides numbered
// messages posted by any thread, a queue runs posted tasks, watches file
// descriptors and runs periodic timers; each task, readiness or expiry
// arrives as a message that DispatchMessage runs on the queue's own thread.
namespace platform {

using ThreadId = uint32_t;

struct ThreadMessage;
using MessageCallback = void (*)(void* context, uint32_t events);

// What a descriptor is watched for (WatchDescriptor) and what a delivery of it
// reports (ThreadMessage::events): readable and writable are asked for; a
// hang-up or an error is reported whatever was asked.
constexpr uint32_t kWatchReadable = 1u << 0;
constexpr uint32_t kWatchWritable = 1u << 1;
constexpr uint32_t kWatchHangUp = 1u << 2;
constexpr uint32_t kWatchError = 1u << 3;

// The events a task's callback gets when its thread ended before running it:
// the callback then only releases what its context holds.
constexpr uint32_t kTaskDropped = 1u << 31;

struct ThreadMessage {
  uint32_t message = 0;   // the number posted; 0 for tasks, watch and timer deliveries
  uintptr_t wParam = 0;   // 0 when posted and for tasks; the watch or timer id of a delivery
  intptr_t lParam = 0;
  // Set for tasks, watch and timer deliveries: DispatchMessage calls it.
  MessageCallback callback = nullptr;
  void* context = nullptr;
  uint32_t events = 0;    // watch flags of a descriptor; 0 for a timer or a task
};

// The kernel's id of the calling thread; never 0.
PLATFORM_API ThreadId CurrentThreadId();

// Makes sure the calling thread has a queue (GetMessage and the watch calls do
// this themselves). Returns false when the queue cannot be made.
PLATFORM_API bool EnsureThreadQueue();

// Waits for the next message of the calling thread. 1: a message; 0: the quit
// message was taken (its exit code in *exitCode when given); -1: error (msg
// null, or no queue). Numbered messages come first, in order; then the quit
// message; then tasks, watch and timer deliveries, taken in turn: tasks run
// back to back for at most about a millisecond, then the descriptors and the
// timers are looked at without waiting, and what they have comes before the
// next task. A backlog of tasks thus never starves a socket or a tick. Every
// message taken must be given to DispatchMessage.
PLATFORM_API int GetMessage(ThreadMessage* msg, int* exitCode = nullptr);
// As GetMessage, waiting at most ms; -2 when the time ran out.
PLATFORM_API int WaitMessage(ThreadMessage* msg, uint32_t ms, int* exitCode = nullptr);

// Posts a numbered message with two zero parameters to another thread's
// queue. False when that thread has no queue (or has ended).
PLATFORM_API bool PostThreadMessage(ThreadId thread, uint32_t message);
// Posts the quit message to the calling thread's own queue. It is taken once,
// when no numbered message is waiting.
PLATFORM_API void PostQuitMessage(int exitCode);

// Posts a task: callback(context, 0) runs once on that thread, when
// DispatchMessage is given it; tasks of one poster run in the order posted.
// Posting to one's own queue makes no system call (and makes the queue when
// the thread has none yet). False when another thread has no queue (or has
// ended): the callback is not called and the caller keeps
// the context. A thread that ends with tasks not yet run calls each of them
// there, at its end, with kTaskDropped.
PLATFORM_API bool PostTask(ThreadId thread, MessageCallback callback, void* context);

// Nothing to translate on Linux: returns 0.
PLATFORM_API int TranslateMessage(const ThreadMessage* msg);
// Runs a task, or a watch or timer delivery's callback and then arms the
// watch again; a delivery whose watch was removed meanwhile, and a numbered
// message (no one handles them), have no effect. Returns 0.
PLATFORM_API intptr_t DispatchMessage(const ThreadMessage* msg);

// Watches fd on the calling thread's queue (level-triggered, for the watch
// flags in events). Returns an id > 0, or 0 on failure (a bad fd, or one this
// queue already watches). Once delivered, the descriptor is not delivered
// again until that delivery has been dispatched, so a callback that pumps
// messages is not re-entered for the same descriptor: a callback should do
// its reading and post the rest as tasks. The caller keeps the descriptor and
// unwatches it before closing it. Watches and timers end with their thread.
PLATFORM_API uint64_t WatchDescriptor(int fd, uint32_t events, MessageCallback callback,
                                      void* context);
// Stops a watch from any thread; a delivery already taken but not yet
// dispatched is dropped. Safe inside the watch's own callback; a callback
// already running on the watching thread runs to its end. Unknown ids are
// ignored.
PLATFORM_API void UnwatchDescriptor(uint64_t watch);

// A periodic timer on the calling thread's queue, by the clock of
// platform/clock.h. Returns an id > 0, or 0 (periodMs 0, or no timer to be
// had). Expiries that pile up while the thread is busy arrive as one
// delivery; its events are 0. Unlike a descriptor, a timer keeps coming while
// its own callback pumps messages, so a callback that waits for something
// counted by the timer's expiries (a time-out) gets it. StopTimer works as
// UnwatchDescriptor.
PLATFORM_API uint64_t StartTimer(uint32_t periodMs, MessageCallback callback, void* context);
PLATFORM_API void StopTimer(uint64_t timer);

// From now on SIGTERM and SIGINT post the quit message (exit code 0) to the
// calling thread, which should be the main thread; a later call moves this to
// its caller. False when the handlers or the queue cannot be set up.
PLATFORM_API bool PostQuitOnTerminationSignals();

}  // namespace platform
