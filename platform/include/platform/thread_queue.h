#pragma once

#include <cstdint>

#include "platform/export.h"

// Per-thread message queues, made on a thread's first use. Besides numbered
// messages posted by any thread, a queue can watch file descriptors and run
// periodic timers; each readiness or expiry arrives as a message that
// DispatchMessage runs on the queue's own thread.
namespace platform {

using ThreadId = uint32_t;

struct ThreadMessage;
using MessageCallback = void (*)(void* context, uint32_t events);

struct ThreadMessage {
  uint32_t message = 0;   // the number posted; 0 for watch and timer deliveries
  uintptr_t wParam = 0;   // 0 when posted; the watch or timer id of a delivery
  intptr_t lParam = 0;
  // Set for watch and timer deliveries: DispatchMessage calls it.
  MessageCallback callback = nullptr;
  void* context = nullptr;
  uint32_t events = 0;    // epoll events of a watched descriptor; 0 for a timer
};

// The kernel's id of the calling thread; never 0.
PLATFORM_API ThreadId CurrentThreadId();

// Makes sure the calling thread has a queue (GetMessage and the watch calls do
// this themselves). Returns false when the queue cannot be made.
PLATFORM_API bool EnsureThreadQueue();

// Waits for the next message of the calling thread. 1: a message; 0: the quit
// message was taken (its exit code in *exitCode when given); -1: error (msg
// null, or no queue). Posted messages come first, in order; then the quit
// message; then watch and timer deliveries.
PLATFORM_API int GetMessage(ThreadMessage* msg, int* exitCode = nullptr);
// As GetMessage, waiting at most ms; -2 when the time ran out.
PLATFORM_API int WaitMessage(ThreadMessage* msg, uint32_t ms, int* exitCode = nullptr);

// Posts a numbered message with two zero parameters to another thread's
// queue. False when that thread has no queue (or has ended).
PLATFORM_API bool PostThreadMessage(ThreadId thread, uint32_t message);
// Posts the quit message to the calling thread's own queue. It is taken once,
// when no posted message is waiting.
PLATFORM_API void PostQuitMessage(int exitCode);

// Nothing to translate on Linux: returns 0.
PLATFORM_API int TranslateMessage(const ThreadMessage* msg);
// Runs a watch or timer delivery's callback, then arms the watch again; a
// delivery whose watch was removed meanwhile, and a numbered message (no one
// handles them), have no effect. Returns 0.
PLATFORM_API intptr_t DispatchMessage(const ThreadMessage* msg);

// Watches fd on the calling thread's queue (level-triggered, events as for
// epoll: EPOLLIN etc.). Returns an id > 0, or 0 on failure (a bad fd, or one
// this queue already watches). Once delivered, the descriptor is not delivered
// again until that delivery has been dispatched, so a callback that pumps
// messages is not re-entered for the same descriptor. The caller keeps the
// descriptor and unwatches it before closing it. Watches and timers end with
// their thread.
PLATFORM_API uint64_t WatchDescriptor(int fd, uint32_t events, MessageCallback callback,
                                      void* context);
// Stops a watch from any thread; a delivery already taken but not yet
// dispatched is dropped. Safe inside the watch's own callback; a callback
// already running on the watching thread runs to its end. Unknown ids are
// ignored.
PLATFORM_API void UnwatchDescriptor(uint64_t watch);

// A periodic timer on the calling thread's queue. Returns an id > 0, or 0
// (periodMs 0, or no timer to be had). Expiries that pile up while the thread
// is busy arrive as one delivery; its events are 0. Unlike a descriptor, a
// timer keeps coming while its own callback pumps messages, so a callback that
// waits for something counted by the timer's expiries (a time-out) gets it.
// StopTimer works as UnwatchDescriptor.
PLATFORM_API uint64_t StartTimer(uint32_t periodMs, MessageCallback callback, void* context);
PLATFORM_API void StopTimer(uint64_t timer);

// From now on SIGTERM and SIGINT post the quit message (exit code 0) to the
// calling thread, which should be the main thread; a later call moves this to
// its caller. False when the handlers or the queue cannot be set up.
PLATFORM_API bool PostQuitOnTerminationSignals();

}  // namespace platform
