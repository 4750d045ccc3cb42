#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/host.h"

// Pieces shared by the platform's sources; not part of its interface.
namespace platform::internal {

// Thread-local data read on fast paths: the library is linked into the
// program, so its thread-local block can sit in the static area, reached
// without a call to the dynamic linker.
#define PLATFORM_FAST_TLS __attribute__((tls_model("initial-exec")))

// The kernel's id of the calling thread, asked for once per thread.
inline uint32_t CachedThreadId() {
  thread_local uint32_t id PLATFORM_FAST_TLS = 0;
  if (id == 0) id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

// The test seam set with SetHostOverridesForTesting; every member null when
// none is set.
const HostOverrides& Overrides();

// The kernel's monotonic clock, whatever clock.h is told to use.
uint64_t KernelMonotonicNs();

// Wakes every thread queue once, so that each looks at its timers again (the
// test clock moved). Defined by the thread queue.
void WakeAllQueues();

}  // namespace platform::internal
