#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/export.h"

// Questions about the host, answered from what Linux offers.
namespace platform {

using ThreadHandle = uintptr_t;  // a pthread_t

// The computer name (the kernel's node name). False when it does not fit size
// bytes with its NUL; *size then holds the size needed. On success *size is
// the length without the NUL.
PLATFORM_API bool GetComputerName(char* buffer, uint32_t* size);

// The network host name; 0 on success, -1 on failure (as gethostname).
PLATFORM_API int GetHostName(char* buffer, int size);

// The sockets library needs no start on Linux: 0 (success).
PLATFORM_API int StartSockets(uint16_t version);
PLATFORM_API int StopSockets();

// Size in bytes of one protocol record, and the offset of its 32-bit
// protocol number (little-endian). Offset 4 holds the address family and 16
// the socket type (Linux values), the rest is zero.
constexpr uint32_t kProtocolRecordSize = 32;
constexpr uint32_t kProtocolNumberOffset = 20;

// Fills buffer with one record per transport protocol the kernel offers
// (/proc/net/protocols; only those whose number is known: TCP 6, UDP 17,
// DCCP 33, SCTP 132, UDP-Lite 136, for IPv4 and IPv6 each). Returns the number
// of records, or -1 on error (*size then holds the size needed when the
// buffer was too small, and the buffer is untouched).
PLATFORM_API int EnumProtocols(uint8_t* buffer, uint32_t* size);

// The process's affinity mask (processors 0..63); false on failure.
PLATFORM_API bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask);
PLATFORM_API ThreadHandle CurrentThread();
// Restricts the thread to the processors in mask. The previous mask, or 0 on
// failure.
PLATFORM_API uint64_t SetThreadAffinityMask(ThreadHandle thread, uint64_t mask);

// Pauses the calling thread; 0 only yields.
PLATFORM_API void Sleep(uint32_t ms);


// Test seam: each non-null member replaces the matching query above. Set to
// null to go back to the real host. Not thread-safe; set before use.
struct HostOverrides {
  bool (*getComputerName)(char* buffer, uint32_t* size) = nullptr;
  int (*getHostName)(char* buffer, int size) = nullptr;
  int (*startSockets)(uint16_t version) = nullptr;
  int (*enumProtocols)(uint8_t* buffer, uint32_t* size) = nullptr;
  bool (*getProcessAffinityMask)(uint64_t* processMask, uint64_t* systemMask) = nullptr;
  uint64_t (*setThreadAffinityMask)(ThreadHandle thread, uint64_t mask) = nullptr;
  void (*sleep)(uint32_t ms) = nullptr;
  void* (*findLoadedModule)(const char* name) = nullptr;
};
PLATFORM_API void SetHostOverridesForTesting(const HostOverrides* overrides);

}  // namespace platform
