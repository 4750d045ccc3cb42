#pragma once

#include <cstdint>

#include "platform/export.h"

// Threads that the libraries start for themselves. A thread started here
// never takes SIGPIPE: a write to a closed socket or pipe is an error of
// that write, never a signal that ends the process.
namespace platform {

struct ThreadObject;
using ThreadMain = void (*)(void* context);

// Runs main(context) on a new thread. The handle, owned by the caller, is
// given back with JoinThread or DetachThread. Null when no thread can be
// started: main is then never called and the caller keeps context.
PLATFORM_API ThreadObject* StartThread(ThreadMain main, void* context);
// Waits for the thread's main to return and releases the handle. False, at
// once, for a null handle, for the thread itself (the handle is then kept)
// and in a child of a fork, where the thread does not run (the handle is
// released without waiting).
PLATFORM_API bool JoinThread(ThreadObject* thread);
// Releases the handle; the thread runs on and its end frees what it holds.
PLATFORM_API void DetachThread(ThreadObject* thread);

}  // namespace platform
