// The host utilities through the platform's host seam: each case says what
// the host answers and what the utility must make of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/host_utilities.h"
#include "platform/library.h"

namespace {

// What the fake host answers, and what it was asked.
struct FakeHost {
  const char* hostName = nullptr;      // null: no host name
  const char* computerName = nullptr;  // null: no computer name
  int startResult = 0;
  int enumResult = 0;                  // records claimed, or -1
  // Numbers written into the records. Their count is independent of enumResult, so a case can
  // claim more records than it delivers.
  std::vector<uint32_t> protocols;
  bool maskReadable = true;
  uint64_t processMask = 0;
  uint64_t setResult = 0;
  int setCalls = 0;
  platform::ThreadHandle setThread = 0;
  uint64_t setMask = 0;
  int findCalls = 0;
  std::string findName;
  platform::ModuleHandle module = nullptr;
};

// The overrides are plain functions with no context argument, so their answers and records live
// here. SetUp replaces the whole object, which clears the counters between tests.
FakeHost host;

// A name must fit together with its NUL: a length equal to the size is already refused, and the
// buffer is then left untouched.
int FakeGetHostName(char* buffer, int size) {
  if (host.hostName == nullptr) return -1;
  if (static_cast<int>(std::strlen(host.hostName)) >= size) return -1;
  std::strcpy(buffer, host.hostName);
  return 0;
}

// The size works both ways. It comes in as the capacity and goes out as the length without the
// NUL, or on a short buffer as the capacity needed: "Charlie" into 4 bytes gives false and 8.
bool FakeGetComputerName(char* buffer, uint32_t* size) {
  if (host.computerName == nullptr) return false;
  uint32_t length = static_cast<uint32_t>(std::strlen(host.computerName));
  if (length + 1 > *size) {
    *size = length + 1;
    return false;
  }
  std::strcpy(buffer, host.computerName);
  *size = length;
  return true;
}

int FakeStartSockets(uint16_t) { return host.startResult; }

int FakeEnumProtocols(uint8_t* buffer, uint32_t* size) {
  if (host.enumResult < 0) return -1;
  // Whole records only; a remainder too short for a record is left unwritten.
  size_t fits = *size / platform::kProtocolRecordSize;
  size_t records = std::min(host.protocols.size(), fits);
  // The filler is neither zero nor a listed protocol number, so a reader that takes the number
  // from a wrong offset does not find a plausible value there.
  std::memset(buffer, 0xEE, records * platform::kProtocolRecordSize);
  for (size_t i = 0; i < records; ++i) {
    uint8_t* field = buffer + i * platform::kProtocolRecordSize + platform::kProtocolNumberOffset;
    // Least significant byte first: 1256, or 0x04E8, is stored as E8 04 00 00.
    for (int b = 0; b < 4; ++b) field[b] = static_cast<uint8_t>(host.protocols[i] >> (8 * b));
  }
  // The claimed count goes back even when fewer records were written; the reader has to bound it
  // by its own buffer.
  return host.enumResult;
}

bool FakeGetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask) {
  if (!host.maskReadable) return false;
  *processMask = host.processMask;
  *systemMask = host.processMask;
  return true;
}

// Records the request and returns the previous mask, where 0 stands for a refusal. The call is
// counted even when it is refused.
uint64_t FakeSetThreadAffinityMask(platform::ThreadHandle thread, uint64_t mask) {
  ++host.setCalls;
  host.setThread = thread;
  host.setMask = mask;
  return host.setResult;
}

void* FakeFindLoadedModule(const char* name) {
  ++host.findCalls;
  // A std::string cannot be built from a null pointer, so a null name is recorded as an empty one.
  host.findName = name != nullptr ? name : "";
  return host.module;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = FakeHost{};
    // The platform is handed the address of this table, so it has to outlive SetUp; a local one
    // would dangle once the test body runs.
    static platform::HostOverrides overrides;
    overrides.getHostName = FakeGetHostName;
    overrides.getComputerName = FakeGetComputerName;
    overrides.startSockets = FakeStartSockets;
    overrides.enumProtocols = FakeEnumProtocols;
    overrides.getProcessAffinityMask = FakeGetProcessAffinityMask;
    overrides.setThreadAffinityMask = FakeSetThreadAffinityMask;
    overrides.findLoadedModule = FakeFindLoadedModule;
    platform::SetHostOverridesForTesting(&overrides);
  }
  void TearDown() override { platform::SetHostOverridesForTesting(nullptr); }
};

// --- names ---------------------------------------------------------------

struct NameCase {
  const char* label;
  const char* hostName;
  const char* computerName;
  uint32_t bufferSize;
  const char* expected;
  int32_t code;
};

class HostName : public HostTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostName, GivesTheFirstLabelInUpperCaseOrTheComputerName) {
  const NameCase& c = GetParam();
  host.hostName = c.hostName;
  host.computerName = c.computerName;
  // The comparison with the expected string holds only if the utility writes a NUL itself, and on
  // failure that NUL has to be the first byte.
  std::vector<char> buffer(c.bufferSize, 'x');  // no NUL of its own
  EXPECT_EQ(GetLocalHostName(buffer.data(), c.bufferSize), c.code);
  EXPECT_STREQ(buffer.data(), c.expected);
}

// A host name is cut at its first dot and raised to upper case, while the computer name that
// replaces it keeps its case. In the last row "Charlie" needs 8 bytes and has 4, so the code is an
// error and the buffer an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostName,
    ::testing::Values(
        NameCase{"DomainCut", "alpha.beta", "PC", 64, "ALPHA", 0},
        NameCase{"SingleLabel", "Bravo", "PC", 64, "BRAVO", 0},
        NameCase{"CutAtFirstDot", "echo.foxtrot.golf", "PC", 64, "ECHO", 0},
        NameCase{"NoHostNameGivesComputerNameUnchanged", nullptr, "Charlie", 64, "Charlie", 0},
        NameCase{"NoNameAtAll", nullptr, nullptr, 64, "", ErrorComputerName},
        NameCase{"ComputerNameTooLong", nullptr, "Charlie", 4, "", ErrorComputerName}),
    [](const auto& info) { return std::string(info.param.label); });

// Unlike the host name, the computer name is neither cut at a dot nor raised to upper case.
TEST_F(HostTest, ComputerNameIsGivenAsItIs) {
  host.computerName = "delta.Echo";
  char buffer[32];
  EXPECT_EQ(GetLocalComputerName(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "delta.Echo");

  // The buffer still holds the first answer, so the empty string below shows that a failure clears
  // it.
  host.computerName = nullptr;
  EXPECT_EQ(GetLocalComputerName(buffer, sizeof buffer), ErrorComputerName);
  EXPECT_STREQ(buffer, "");
}

// --- sockets and transports ----------------------------------------------

TEST_F(HostTest, NetworkingCodes) {
  EXPECT_EQ(StartNetworking(), 0);
  EXPECT_EQ(CheckNetworking(), 0);
  host.startResult = 10091;  // the sockets library is not ready
  EXPECT_EQ(StartNetworking(), ErrorNetworking);
  EXPECT_EQ(CheckNetworking(), ErrorNetworking);
}

struct TransportCase {
  const char* label;
  int startResult;
  int enumResult;  // -2: as many as listed
  std::vector<uint32_t> protocols;
  // A set of bits: TCP adds 4 and UDP 8, and IPX with SPX adds 3, so all of them give 15.
  uint32_t expected;
};

class Transports : public HostTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(Transports, AreFoundByProtocolNumber) {
  const TransportCase& c = GetParam();
  host.startResult = c.startResult;
  host.protocols = c.protocols;
  host.enumResult = c.enumResult == -2 ? static_cast<int>(c.protocols.size()) : c.enumResult;
  EXPECT_EQ(ProbeTransports(), c.expected);
}

constexpr uint32_t kIpx = 1000, kSpx = 1256, kSpxII = 1257, kTcp = 6, kUdp = 17;

// SPX and SPX II share one bit, so all three IPX and SPX numbers still give 3. In the high-byte
// row the low 16 bits are 6, 17 and 1000, yet nothing may be found. The failing rows list TCP and
// UDP all the same, so a utility that ignored the failure would report 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transports,
    ::testing::Values(
        TransportCase{"TcpAndUdp", 0, -2, {kTcp, kUdp}, 12},
        TransportCase{"IpxSpxAndSpxII", 0, -2, {kIpx, kSpx, kSpxII}, 3},
        TransportCase{"SpxIIAlone", 0, -2, {kSpxII}, TransportSpx},
        TransportCase{"AllAmongOthers", 0, -2, {42, kUdp, 0, kSpx, kTcp, kIpx, 99999}, 15},
        // Agree with TCP and UDP in their low bytes only: all four bytes count.
        TransportCase{"HighBytesMatter", 0, -2, {0x00010006, 0x01000011, 0x000103E8}, 0},
        TransportCase{"NoneInstalled", 0, -2, {}, 0},
        TransportCase{"EnumerationFails", 0, -1, {kTcp, kUdp}, 0},
        TransportCase{"SocketsRefused", 10091, -2, {kTcp, kUdp}, 0},
        // A count beyond what the buffer holds is not read past its end.
        TransportCase{"CountBeyondBuffer", 0, 1000, std::vector<uint32_t>(1000, kTcp), 4}),
    [](const auto& info) { return std::string(info.param.label); });

// --- processor pinning ---------------------------------------------------

struct PinCase {
  const char* label;
  bool readable;
  uint64_t processMask;
  uint64_t setResult;  // the previous mask, 0 when refused
  int32_t expected;
  uint64_t pinnedMask;  // 0: no pin attempted
};

class Pinning : public HostTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(Pinning, PinsToTheLowestProcessorOfTheProcess) {
  const PinCase& c = GetParam();
  host.maskReadable = c.readable;
  host.processMask = c.processMask;
  host.setResult = c.setResult;
  // An arbitrary value, recognisable when the fake gets it back as the thread to pin.
  const platform::ThreadHandle thread = 0x5A5A;
  EXPECT_EQ(PinThreadToFirstProcessor(thread), c.expected);
  if (c.pinnedMask == 0) {
    EXPECT_EQ(host.setCalls, 0);
  } else {
    EXPECT_EQ(host.setCalls, 1);
    EXPECT_EQ(host.setMask, c.pinnedMask);
    EXPECT_EQ(host.setThread, thread);
  }
}

// The pin is the lowest set bit of the process mask: 0b0110 gives 0b0010. A refused pin has been
// attempted and still returns the error. A mask with bit 40 alone counts as having no usable
// processor, so no pin is tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pinning,
    ::testing::Values(
        PinCase{"LowestOfTwo", true, 0b0110, 0xF, 0, 0b0010},
        PinCase{"BitZero", true, 0b1001, 0xF, 0, 0b0001},
        PinCase{"BitThirtyOne", true, 0x80000000, 0xF, 0, 0x80000000},
        PinCase{"MaskZero", true, 0, 0xF, ErrorThreadAffinity, 0},
        PinCase{"MaskUnreadable", false, 0b0110, 0xF, ErrorThreadAffinity, 0},
        PinCase{"PinRefused", true, 0b0110, 0, ErrorThreadAffinity, 0b0010},
        PinCase{"OnlyBeyondThirtyTwo", true, uint64_t{1} << 40, 0xF, ErrorThreadAffinity, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// --- service registration (one process per case: it looks once) ---------

using ServiceRegistration = HostTest;

// The fake finds no module, and that outcome is remembered too: the second call does not look
// again.
TEST_F(ServiceRegistration, AbsentIsLookedUpOnce) {
  RegisterAsServiceProcess();
  EXPECT_EQ(host.findCalls, 1);
  EXPECT_EQ(host.findName, "KERNEL32.DLL");
  RegisterAsServiceProcess();
  EXPECT_EQ(host.findCalls, 1);
}

TEST_F(ServiceRegistration, PresentIsCalledOnce) {
  // A real module is loaded, since the utility has to find and call an entry inside it. The
  // probe's counters are read back through its own exports.
  host.module = platform::LoadModule("SVCPROBE.DLL");
  ASSERT_NE(host.module, nullptr) << "run with the service probe in the library path";
  auto calls = reinterpret_cast<int (*)()>(platform::FindSymbol(host.module, "ServiceProbeCalls"));
  auto process =
      reinterpret_cast<uint32_t (*)()>(platform::FindSymbol(host.module, "ServiceProbeLastProcess"));
  auto type =
      reinterpret_cast<uint32_t (*)()>(platform::FindSymbol(host.module, "ServiceProbeLastType"));
  ASSERT_TRUE(calls != nullptr && process != nullptr && type != nullptr);

  RegisterAsServiceProcess();
  RegisterAsServiceProcess();
  EXPECT_EQ(host.findCalls, 1);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(process(), 0u);  // the current process
  EXPECT_EQ(type(), 1u);     // a simple service process
  // Comes last, because the three function pointers above point into this module.
  platform::FreeModule(host.module);
}

}  // namespace
