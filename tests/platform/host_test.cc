/*
 * Checks the host queries against the running Linux system, then against a table of fakes. The
 * early tests compare results with an independent source such as uname, or with properties that
 * hold on any machine, and probe what happens when a buffer is too small. The last test installs
 * fakes that share one counter, so its total shows that the calls reached them. Overrides stay in
 * force until a null pointer is passed, so that test must clear them before it ends.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/library.h"

namespace platform {
namespace {

// Puts the lowest byte first whatever the machine's byte order, and needs no alignment: 06 00 00
// 00 gives 6. Each byte is widened before its shift, because a promoted int shifted by 24 could
// reach the sign bit.
uint32_t Le32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

TEST(Host, ComputerNameIsTheNodeNameAndMustFit) {
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  std::string node = names.nodename;

  char buffer[256];
  uint32_t size = sizeof buffer;
  ASSERT_TRUE(GetComputerName(buffer, &size));
  EXPECT_EQ(std::string(buffer), node);
  EXPECT_EQ(size, node.size());

  uint32_t tight = static_cast<uint32_t>(node.size());  // no room for the NUL
  EXPECT_FALSE(GetComputerName(buffer, &tight));
  // A failed call reports the size needed with the NUL, a successful one the length without it:
  // for a five-letter name, 6 here and 5 above.
  EXPECT_EQ(tight, node.size() + 1);
  tight = static_cast<uint32_t>(node.size() + 1);
  EXPECT_TRUE(GetComputerName(buffer, &tight));
}

TEST(Host, HostNameFailsWhenItDoesNotFit) {
  char buffer[256];
  ASSERT_EQ(GetHostName(buffer, sizeof buffer), 0);
  EXPECT_GT(std::strlen(buffer), 0u);
  EXPECT_EQ(GetHostName(buffer, 1), -1) << "too small for any name";
  EXPECT_EQ(GetHostName(nullptr, 10), -1);
}

TEST(Host, ProtocolsComeFromTheKernelAsRecords) {
  uint8_t buffer[2048];
  uint32_t size = sizeof buffer;
  int count = EnumProtocols(buffer, &size);
  ASSERT_GT(count, 0) << "every Linux kernel offers TCP";
  std::set<uint32_t> numbers;
  for (int i = 0; i < count; ++i) {
    numbers.insert(Le32(buffer + i * kProtocolRecordSize + kProtocolNumberOffset));
  }
  EXPECT_TRUE(numbers.count(6));
  EXPECT_TRUE(numbers.count(17));

  // Too small: the size needed, and nothing written.
  uint8_t small[kProtocolRecordSize];
  std::memset(small, 0xAB, sizeof small);
  uint32_t smallSize = sizeof small;
  // If there were just one protocol, the one-record buffer would be big enough and the call would
  // succeed.
  if (count > 1) {
    EXPECT_EQ(EnumProtocols(small, &smallSize), -1);
    EXPECT_EQ(smallSize, count * kProtocolRecordSize);
    EXPECT_EQ(small[0], 0xAB);
  }
  EXPECT_EQ(EnumProtocols(buffer, nullptr), -1);
}

TEST(Host, ThreadCanBePinnedWithinTheProcessMask) {
  uint64_t process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(&process, &system));
  ASSERT_NE(process, 0u);
  EXPECT_EQ(process & ~system, 0u);
  // Isolates the lowest set bit: for 0b0110 the negation ends in 1010, and the AND leaves 0b0010.
  // Taking it from the process mask gives a CPU that the thread may use, even where CPU 0 is
  // excluded.
  uint64_t lowest = process & (~process + 1);
  // A new thread inherits its creator's mask, so the first call expects process back. Pinning a
  // short-lived thread leaves the test runner's own mask alone.
  std::thread([&] {
    ThreadHandle self = CurrentThread();
    EXPECT_EQ(SetThreadAffinityMask(self, lowest), process) << "gives the previous mask";
    EXPECT_EQ(SetThreadAffinityMask(self, process), lowest);
    EXPECT_EQ(SetThreadAffinityMask(self, 0), 0u);
  }).join();
}

TEST(Host, SleepPausesForAtLeastItsMilliseconds) {
  uint64_t start = MonotonicMs();
  Sleep(20);
  EXPECT_GE(MonotonicMs() - start, 20u);
}

// Every query with a seam answers from the override while one is set.
int calls = 0;
bool FakeComputerName(char* buffer, uint32_t* size) {
  ++calls;
  std::strcpy(buffer, "FAKE");
  *size = 4;
  return true;
}
// The comma operator counts the call, then yields the right-hand value as the result.
int FakeHostName(char*, int) { return ++calls, -1; }
int FakeStartSockets(uint16_t) { return ++calls, 10091; }
int FakeEnumProtocols(uint8_t*, uint32_t*) { return ++calls, -1; }
bool FakeAffinity(uint64_t* process, uint64_t* system) {
  ++calls;
  *process = 0b0110;
  *system = 0b1111;
  return true;
}
uint64_t FakeSetAffinity(ThreadHandle, uint64_t) { return ++calls, 0; }
void FakeSleep(uint32_t) { ++calls; }
void* FakeFindModule(const char*) { return ++calls, &calls; }

TEST(Host, OverridesReplaceEveryQueryUntilCleared) {
  calls = 0;
  HostOverrides fake;
  fake.getComputerName = FakeComputerName;
  fake.getHostName = FakeHostName;
  fake.startSockets = FakeStartSockets;
  fake.enumProtocols = FakeEnumProtocols;
  fake.getProcessAffinityMask = FakeAffinity;
  fake.setThreadAffinityMask = FakeSetAffinity;
  fake.sleep = FakeSleep;
  fake.findLoadedModule = FakeFindModule;
  SetHostOverridesForTesting(&fake);

  char buffer[64];
  uint32_t size = sizeof buffer;
  EXPECT_TRUE(GetComputerName(buffer, &size));
  EXPECT_STREQ(buffer, "FAKE");
  EXPECT_EQ(GetHostName(buffer, sizeof buffer), -1);
  EXPECT_EQ(StartSockets(0x0101), 10091);
  uint8_t records[64];
  uint32_t recordsSize = sizeof records;
  EXPECT_EQ(EnumProtocols(records, &recordsSize), -1);
  uint64_t process = 0, system = 0;
  EXPECT_TRUE(GetProcessAffinityMask(&process, &system));
  EXPECT_EQ(process, 0b0110u);
  EXPECT_EQ(SetThreadAffinityMask(CurrentThread(), 0b0010), 0u);
  uint64_t start = MonotonicMs();
  // The real sleep would take a minute, so the bound below proves the replacement.
  Sleep(60000);
  EXPECT_LT(MonotonicMs() - start, 60000u);
  EXPECT_EQ(FindLoadedModule("KERNEL32.DLL"), &calls);
  // One call for each of the eight fields set above; MonotonicMs and CurrentThread add nothing.
  EXPECT_EQ(calls, 8);

  SetHostOverridesForTesting(nullptr);
  EXPECT_EQ(StartSockets(0x0101), 0);
  EXPECT_EQ(FindLoadedModule("KERNEL32.DLL"), nullptr);
  EXPECT_EQ(calls, 8);
}

}  // namespace
}  // namespace platform
