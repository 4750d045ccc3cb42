#include "platform/host.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal.h"

namespace platform {
namespace {

HostOverrides overrides;

// A transport protocol as the kernel names it in /proc/net/protocols.
struct KnownProtocol {
  const char* kernelName;
  int family;
  int socketType;
  uint32_t number;
};

constexpr KnownProtocol kKnownProtocols[] = {
    {"TCP", AF_INET, SOCK_STREAM, 6},          {"TCPv6", AF_INET6, SOCK_STREAM, 6},
    {"UDP", AF_INET, SOCK_DGRAM, 17},          {"UDPv6", AF_INET6, SOCK_DGRAM, 17},
    {"DCCP", AF_INET, SOCK_DCCP, 33},          {"DCCPv6", AF_INET6, SOCK_DCCP, 33},
    {"SCTP", AF_INET, SOCK_SEQPACKET, 132},    {"SCTPv6", AF_INET6, SOCK_SEQPACKET, 132},
    {"UDP-Lite", AF_INET, SOCK_DGRAM, 136},    {"UDPLITEv6", AF_INET6, SOCK_DGRAM, 136},
};

void PutLe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

// Record fields besides the protocol number, at the offsets of the sockets
// library's protocol record.
constexpr uint32_t kFamilyOffset = 4;
constexpr uint32_t kSocketTypeOffset = 16;

void WriteRecord(uint8_t* record, const KnownProtocol& protocol) {
  std::memset(record, 0, kProtocolRecordSize);
  PutLe32(record + kFamilyOffset, static_cast<uint32_t>(protocol.family));
  PutLe32(record + kSocketTypeOffset, static_cast<uint32_t>(protocol.socketType));
  PutLe32(record + kProtocolNumberOffset, protocol.number);
}

const KnownProtocol* Lookup(const char* kernelName) {
  for (const KnownProtocol& known : kKnownProtocols) {
    if (std::strcmp(known.kernelName, kernelName) == 0) return &known;
  }
  return nullptr;
}

// The known transports the kernel offers, in the kernel's order; -1 when its
// list cannot be read.
int KernelProtocols(const KnownProtocol** found, int capacity) {
  FILE* list = std::fopen("/proc/net/protocols", "re");
  if (list == nullptr) return -1;
  char line[512];
  int count = 0;
  bool header = true;
  while (std::fgets(line, sizeof line, list) != nullptr) {
    if (header) {  // the column titles
      header = false;
      continue;
    }
    char name[64];
    if (std::sscanf(line, "%63s", name) != 1) continue;
    const KnownProtocol* known = Lookup(name);
    if (known != nullptr && count < capacity) found[count++] = known;
  }
  std::fclose(list);
  return count;
}

bool RealComputerName(char* buffer, uint32_t* size) {
  if (size == nullptr) return false;
  utsname names;
  if (uname(&names) != 0) return false;
  size_t length = std::strlen(names.nodename);
  if (buffer == nullptr || length + 1 > *size) {
    *size = static_cast<uint32_t>(length + 1);
    return false;
  }
  std::memcpy(buffer, names.nodename, length + 1);
  *size = static_cast<uint32_t>(length);
  return true;
}

}  // namespace

const HostOverrides& internal::Overrides() { return overrides; }

void SetHostOverridesForTesting(const HostOverrides* replacement) {
  overrides = replacement != nullptr ? *replacement : HostOverrides{};
}

bool GetComputerName(char* buffer, uint32_t* size) {
  if (overrides.getComputerName) return overrides.getComputerName(buffer, size);
  return RealComputerName(buffer, size);
}

int GetHostName(char* buffer, int size) {
  if (overrides.getHostName) return overrides.getHostName(buffer, size);
  if (buffer == nullptr || size <= 0) return -1;
  return gethostname(buffer, static_cast<size_t>(size)) == 0 ? 0 : -1;
}

int StartSockets(uint16_t version) {
  if (overrides.startSockets) return overrides.startSockets(version);
  return 0;
}

int StopSockets() { return 0; }

int EnumProtocols(uint8_t* buffer, uint32_t* size) {
  if (overrides.enumProtocols) return overrides.enumProtocols(buffer, size);
  if (size == nullptr) return -1;
  const KnownProtocol* found[sizeof kKnownProtocols / sizeof kKnownProtocols[0]];
  int count = KernelProtocols(found, static_cast<int>(sizeof found / sizeof found[0]));
  if (count < 0) return -1;
  uint32_t needed = static_cast<uint32_t>(count) * kProtocolRecordSize;
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return -1;
  }
  for (int i = 0; i < count; ++i) WriteRecord(buffer + i * kProtocolRecordSize, *found[i]);
  return count;
}

bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask) {
  if (overrides.getProcessAffinityMask) {
    return overrides.getProcessAffinityMask(processMask, systemMask);
  }
  if (processMask == nullptr || systemMask == nullptr) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  uint64_t process = 0;
  uint64_t system = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) process |= 1ull << cpu;
    if (cpu < configured) system |= 1ull << cpu;
  }
  *processMask = process;
  *systemMask = system;
  return true;
}

ThreadHandle CurrentThread() { return static_cast<ThreadHandle>(pthread_self()); }

uint64_t SetThreadAffinityMask(ThreadHandle thread, uint64_t mask) {
  if (overrides.setThreadAffinityMask) return overrides.setThreadAffinityMask(thread, mask);
  if (mask == 0) return 0;
  auto handle = static_cast<pthread_t>(thread);
  cpu_set_t previous;
  CPU_ZERO(&previous);
  if (pthread_getaffinity_np(handle, sizeof previous, &previous) != 0) return 0;
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1) CPU_SET(cpu, &wanted);
  }
  if (pthread_setaffinity_np(handle, sizeof wanted, &wanted) != 0) return 0;
  uint64_t before = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &previous)) before |= 1ull << cpu;
  }
  return before;
}

void Sleep(uint32_t ms) {
  if (overrides.sleep) {
    overrides.sleep(ms);
    return;
  }
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
