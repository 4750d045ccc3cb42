/*
 * Exercises loading shared libraries by their Windows names: the name mapping, then load, symbol
 * look-up, path query and free on a small probe library, and last the override for look-ups. A
 * load adds a hold on the library and a free drops one, so a test must balance its loads. The
 * look-up test relies on that, since it starts by asserting that the probe is not loaded.
 */
#include "platform/library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/host.h"

namespace platform {
namespace {

// The probe library lives where only this test's library path leads.
constexpr const char* kProbe = "PLATFORMPROBE.DLL";

// A bare name is lowered and rewritten only if it ends in .dll, in whichever letter case; a path
// with a slash keeps even its capitals, and plain "dll" shows that the dot is required.
TEST(LibraryName, MapsWindowsNamesAndKeepsOthers) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"WQXIPC32.DLL", "libwqxipc32.so"},
      {"gcipcomm.dll", "libgcipcomm.so"},
      {"Mixed.Dll", "libmixed.so"},
      {"libz.so.1", "libz.so.1"},
      {"./plugins/THING.DLL", "./plugins/THING.DLL"},
      {"dll", "dll"},
  };
  for (const Case& c : cases) EXPECT_EQ(LinuxLibraryName(c.given), c.expected) << c.given;
}

TEST(LoadModule, MissingLibraryGivesNullAndPrintsNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ModuleHandle missing = LoadModule("NOSUCHLIB.DLL");
  ModuleHandle nullName = LoadModule(nullptr);
  // Both captures end before the first assertion, so that gtest's own failure messages are not
  // swallowed.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(nullName, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(FindLoadedModule("NOSUCHLIB.DLL"), nullptr);
  EXPECT_EQ(FreeModule(nullptr), 0);
  EXPECT_EQ(FindSymbol(nullptr, "PlatformProbeValue"), nullptr);
}

TEST(LoadModule, LoadsByWindowsNameAndResolvesEntries) {
  ModuleHandle module = LoadModule(kProbe);
  ASSERT_NE(module, nullptr);
  // The cast is unchecked: the type must match the probe's definition, or the call below is
  // undefined behaviour.
  auto* value = reinterpret_cast<int (*)()>(FindSymbol(module, "PlatformProbeValue"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
  EXPECT_EQ(FindSymbol(module, "NoSuchEntry"), nullptr);
  EXPECT_EQ(FindSymbol(module, nullptr), nullptr);

  char path[512];
  uint32_t length = ModuleFilePath(module, path, sizeof path);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(length, std::strlen(path));
  EXPECT_EQ(path[0], '/');
  // The directories in front depend on where the build lives, so only the stable part is searched
  // for.
  EXPECT_NE(std::strstr(path, "/platform-modules/libplatformprobe.so"), nullptr) << path;

  // A short buffer gets the path cut to fit, still NUL-terminated.
  char shortBuffer[6];
  // Six bytes hold five characters and the NUL, and the result counts the characters alone.
  EXPECT_EQ(ModuleFilePath(module, shortBuffer, sizeof shortBuffer), 5u);
  EXPECT_EQ(std::string(shortBuffer), std::string(path, 5));
  EXPECT_EQ(ModuleFilePath(module, shortBuffer, 0), 0u);
  EXPECT_EQ(ModuleFilePath(nullptr, path, sizeof path), 0u);
  // The failed query has to empty the buffer, which still held the probe's path from the call
  // above.
  EXPECT_STREQ(path, "");

  EXPECT_EQ(FreeModule(module), 1);
}

TEST(FindLoadedModule, FindsWithoutLoadingOrCounting) {
  ASSERT_EQ(FindLoadedModule(kProbe), nullptr) << "not loaded yet: the look-up must not load it";
  ModuleHandle first = LoadModule(kProbe);
  ModuleHandle second = LoadModule(kProbe);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(FindLoadedModule(kProbe), first);
  EXPECT_EQ(FindLoadedModule("libplatformprobe.so"), first);

  // Two loads need two frees; the look-ups in between added nothing.
  EXPECT_EQ(FreeModule(first), 1);
  EXPECT_EQ(FindLoadedModule(kProbe), first);
  EXPECT_EQ(FreeModule(second), 1);
  EXPECT_EQ(FindLoadedModule(kProbe), nullptr);
}

int lookups = 0;
// Gives the address of its own counter as a handle the test can recognise.
void* CountingLookup(const char* name) {
  ++lookups;
  return std::strcmp(name, "KERNEL32.DLL") == 0 ? &lookups : nullptr;
}

TEST(FindLoadedModule, AsksTheHostOverrideWhenSet) {
  lookups = 0;
  HostOverrides overrides;
  overrides.findLoadedModule = CountingLookup;
  SetHostOverridesForTesting(&overrides);
  EXPECT_EQ(FindLoadedModule("KERNEL32.DLL"), &lookups);
  EXPECT_EQ(lookups, 1);
  SetHostOverridesForTesting(nullptr);
  EXPECT_EQ(FindLoadedModule("KERNEL32.DLL"), nullptr);
  EXPECT_EQ(lookups, 1);
}

TEST(SetErrorMode, GivesThePreviousMode) {
  uint32_t original = SetErrorMode(0x8001);
  // This call does two jobs: its result proves that 0x8001 was stored, and its argument restores
  // the original mode for later tests.
  EXPECT_EQ(SetErrorMode(original), 0x8001u);
}

}  // namespace
}  // namespace platform
