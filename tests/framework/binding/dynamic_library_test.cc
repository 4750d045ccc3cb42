// DynamicLibrary over a small library of its own, loaded by a Windows-style
// name as the program loads its libraries. Whether the module is still in
// the process is asked of the platform, not of the object under test.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/ipc_binding.h"
#include "platform/library.h"

namespace {

constexpr const char* kProbe = "BINDPROBE.DLL";

bool ProbeLoaded() { return platform::FindLoadedModule(kProbe) != nullptr; }

class DynamicLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ProbeLoaded()) << "a previous test leaked the probe"; }
  void TearDown() override { EXPECT_FALSE(ProbeLoaded()) << "the probe was not freed"; }
};

TEST_F(DynamicLibraryTest, NullPathIsNotLoaded) {
  DynamicLibrary library(static_cast<const char*>(nullptr));
  EXPECT_EQ(library.handle, nullptr);
  EXPECT_EQ(library.path, nullptr);
  EXPECT_EQ(library.owned, 0);
  EXPECT_EQ(library.loadCount, 0);
  EXPECT_EQ(library.IsLoaded(), 0);
  EXPECT_EQ(library.Resolve("BindingProbeAnswer"), nullptr);
  EXPECT_EQ(library.Release(), 1);
  EXPECT_EQ(library.loadCount, 0);
}

TEST_F(DynamicLibraryTest, MissingLibraryKeepsItsPathAndRestoresTheErrorMode) {
  uint32_t original = platform::SetErrorMode(5);
  const char name[] = "NOSUCHLIBRARY.DLL";
  {
    DynamicLibrary library(name);
    EXPECT_EQ(library.IsLoaded(), 0);
    EXPECT_EQ(library.owned, 0);
    EXPECT_EQ(library.loadCount, 0);
    ASSERT_NE(library.path, nullptr);
    EXPECT_NE(library.path, name);  // a copy of its own
    EXPECT_STREQ(library.path, name);
    EXPECT_EQ(library.Load(), 0);
    EXPECT_EQ(library.Resolve("BindingProbeAnswer"), nullptr);
  }
  EXPECT_EQ(platform::SetErrorMode(original), 5u);
}

TEST_F(DynamicLibraryTest, LoadsByNameAndResolves) {
  DynamicLibrary library(kProbe);
  ASSERT_EQ(library.IsLoaded(), 1);
  EXPECT_EQ(library.owned, 1);
  EXPECT_EQ(library.loadCount, 1);
  EXPECT_TRUE(ProbeLoaded());

  auto answer = reinterpret_cast<int (*)()>(library.Resolve("BindingProbeAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(library.Resolve("NoSuchEntry"), nullptr);
}

TEST_F(DynamicLibraryTest, SecondLoadNeedsSecondRelease) {
  DynamicLibrary library(kProbe);
  ASSERT_EQ(library.IsLoaded(), 1);
  EXPECT_EQ(library.Load(), 1);
  EXPECT_EQ(library.loadCount, 2);

  EXPECT_EQ(library.Release(), 1);
  EXPECT_EQ(library.loadCount, 1);
  EXPECT_EQ(library.IsLoaded(), 1);
  EXPECT_TRUE(ProbeLoaded());

  EXPECT_EQ(library.Release(), 1);
  EXPECT_EQ(library.loadCount, 0);
  EXPECT_EQ(library.handle, nullptr);
  EXPECT_FALSE(ProbeLoaded());

  // Nothing left to release.
  EXPECT_EQ(library.Release(), 1);
  EXPECT_EQ(library.loadCount, 0);
}

TEST_F(DynamicLibraryTest, DestructionFreesOnceWhateverTheCount) {
  // A reference of the test's own shows whether destruction freed once or
  // twice: once leaves the module in the process.
  platform::ModuleHandle own = platform::LoadModule(kProbe);
  ASSERT_NE(own, nullptr);
  {
    DynamicLibrary library(kProbe);
    ASSERT_EQ(library.Load(), 1);
    EXPECT_EQ(library.loadCount, 2);
  }
  EXPECT_TRUE(ProbeLoaded());
  EXPECT_NE(platform::FreeModule(own), 0);
}

TEST_F(DynamicLibraryTest, AdoptedModuleIsNeverFreedByDestructionNorPlainRelease) {
  platform::ModuleHandle own = platform::LoadModule(kProbe);
  ASSERT_NE(own, nullptr);
  {
    DynamicLibrary adopted(own);
    EXPECT_EQ(adopted.handle, own);
    EXPECT_EQ(adopted.owned, 0);
    EXPECT_EQ(adopted.loadCount, 0);
    ASSERT_NE(adopted.path, nullptr);
    EXPECT_NE(std::strstr(adopted.path, "libbindprobe.so"), nullptr) << adopted.path;
    EXPECT_NE(adopted.Resolve("BindingProbeAnswer"), nullptr);

    EXPECT_EQ(adopted.Release(), 1);
    EXPECT_EQ(adopted.loadCount, -1);
    EXPECT_EQ(adopted.handle, own);
  }
  EXPECT_TRUE(ProbeLoaded());
  EXPECT_NE(platform::FreeModule(own), 0);
}

TEST_F(DynamicLibraryTest, AdoptedModuleIsFreedByReleaseAfterLoad) {
  platform::ModuleHandle own = platform::LoadModule(kProbe);
  ASSERT_NE(own, nullptr);
  DynamicLibrary adopted(own);
  EXPECT_EQ(adopted.Load(), 1);
  EXPECT_EQ(adopted.loadCount, 1);
  EXPECT_EQ(adopted.owned, 0);
  EXPECT_TRUE(ProbeLoaded());

  // The count that Load raised comes back to 0: this frees the module, and
  // with it the test's own reference.
  EXPECT_EQ(adopted.Release(), 1);
  EXPECT_EQ(adopted.handle, nullptr);
  EXPECT_FALSE(ProbeLoaded());
}

}  // namespace
