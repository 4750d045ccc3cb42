#include "framework/host_utilities.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <new>

#include "framework/wire.h"
#include "platform/library.h"

namespace {

constexpr uint16_t kSocketsVersion = 0x0101;
constexpr uint32_t kProtocolBufferSize = 2048;

constexpr uint32_t kProtocolIpx = 1000;
constexpr uint32_t kProtocolSpx = 1256;
constexpr uint32_t kProtocolSpxII = 1257;
constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kProtocolUdp = 17;

// Processor bits looked at when pinning: the width of the mask the callers
// of this operation were written for.
constexpr int kPinnableProcessors = 32;

// Arguments of the service registration entry: the current process, and
// registration as a simple service process.
constexpr uint32_t kCurrentProcess = 0;
constexpr uint32_t kSimpleServiceProcess = 1;
using RegisterServiceProcessFn = uint32_t (*)(uint32_t processId, uint32_t type);

// Set once RegisterAsServiceProcess has looked, whatever it found.
int serviceRegistrationDone = 0;

uint32_t TransportBit(uint32_t protocol) {
  switch (protocol) {
    case kProtocolIpx: return TransportIpx;
    case kProtocolSpx:
    case kProtocolSpxII: return TransportSpx;
    case kProtocolTcp: return TransportTcp;
    case kProtocolUdp: return TransportUdp;
    default: return 0;
  }
}

// The first label of a host name, upper-cased, in place.
void CutAndUpperCase(char* name) {
  char* dot = std::strchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  for (char* c = name; *c != '\0'; ++c) {
    *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
}

}  // namespace

int32_t GetLocalComputerName(char* buffer, uint32_t size) {
  uint32_t length = size;
  if (buffer == nullptr || size == 0) return ErrorComputerName;
  if (!platform::GetComputerName(buffer, &length)) {
    buffer[0] = '\0';
    return ErrorComputerName;
  }
  return 0;
}

int32_t GetLocalHostName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return GetLocalComputerName(buffer, size);
  int querySize = size > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  if (platform::GetHostName(buffer, querySize) != 0) return GetLocalComputerName(buffer, size);

  // A name that filled the buffer may lack its NUL.
  size_t length = strnlen(buffer, size - 1);
  buffer[length] = '\0';
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) {
    CutAndUpperCase(buffer);
    return 0;
  }
  std::memcpy(copy, buffer, length + 1);
  CutAndUpperCase(copy);
  std::memcpy(buffer, copy, std::strlen(copy) + 1);
  delete[] copy;
  return 0;
}

int32_t StartNetworking() {
  return platform::StartSockets(kSocketsVersion) == 0 ? 0 : ErrorNetworking;
}

int32_t StopNetworking() { return platform::StopSockets(); }

int32_t CheckNetworking() {
  int32_t result = StartNetworking();
  if (result == 0) StopNetworking();
  return result;
}

uint32_t ProbeTransports() {
  if (CheckNetworking() != 0) return 0;

  uint8_t records[kProtocolBufferSize];
  uint32_t size = sizeof records;
  int count = platform::EnumProtocols(records, &size);
  if (count <= 0) return 0;

  // Never trust a count beyond what the buffer holds.
  uint32_t available = sizeof records / platform::kProtocolRecordSize;
  uint32_t n = static_cast<uint32_t>(count) < available ? static_cast<uint32_t>(count) : available;
  uint32_t transports = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* record = records + i * platform::kProtocolRecordSize;
    transports |= TransportBit(wire::Read32(record, platform::kProtocolNumberOffset));
  }
  return transports;
}

int32_t PinThreadToFirstProcessor(platform::ThreadHandle thread) {
  uint64_t processMask = 0;
  uint64_t systemMask = 0;
  if (!platform::GetProcessAffinityMask(&processMask, &systemMask) || processMask == 0) {
    return ErrorThreadAffinity;
  }
  for (int bit = 0; bit < kPinnableProcessors; ++bit) {
    uint64_t one = uint64_t{1} << bit;
    if ((processMask & one) != 0) {
      return platform::SetThreadAffinityMask(thread, one) != 0 ? 0 : ErrorThreadAffinity;
    }
  }
  // Only processors above the first 32: none that this operation can name.
  return ErrorThreadAffinity;
}

void RegisterAsServiceProcess() {
  if (serviceRegistrationDone) return;
  platform::ModuleHandle kernel = platform::FindLoadedModule("KERNEL32.DLL");
  if (kernel != nullptr) {
    auto registerServiceProcess = reinterpret_cast<RegisterServiceProcessFn>(
        platform::FindSymbol(kernel, "RegisterServiceProcess"));
    if (registerServiceProcess != nullptr) {
      registerServiceProcess(kCurrentProcess, kSimpleServiceProcess);
    }
  }
  serviceRegistrationDone = 1;
}
