// The IPC library binding against the test doubles, each variant loaded by
// name the way the program loads the real library. One process can hold only
// one libwqxipc32.so, so CTest runs this program once per variant and picks
// the suite that belongs to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/ipc_binding.h"
#include "framework/service_node.h"
#include "ipc_double.h"
#include "platform/library.h"

namespace {

// Every entry of the table with its name, for checks over all fifteen.
struct Entry {
  const char* name;
  void* address;
  bool required;
};

std::vector<Entry> Entries() {
  const IpcFunctions& f = ipcFunctions;
  auto a = [](auto fn) { return reinterpret_cast<void*>(fn); };
  return {
      {"InitApplication", a(f.InitApplication), true},
      {"TermApplication", a(f.TermApplication), true},
      {"AllocateMessage", a(f.AllocateMessage), true},
      {"FreeMessage", a(f.FreeMessage), true},
      {"EnqueueMessage", a(f.EnqueueMessage), true},
      {"SvcNodeExists", a(f.SvcNodeExists), true},
      {"CreateSvcNode", a(f.CreateSvcNode), true},
      {"DeleteSvcNode", a(f.DeleteSvcNode), true},
      {"GetGlobalTimeout", a(f.GetGlobalTimeout), false},
      {"SetGlobalTimeout", a(f.SetGlobalTimeout), false},
      {"SetLocalSysName", a(f.SetLocalSysName), false},
      {"LocalSysName", a(f.LocalSysName), false},
      {"EnqueueMessage2", a(f.EnqueueMessage2), false},
      {"Queue32LocalMACAddr", a(f.Queue32LocalMACAddr), false},
      {"QXLocalUniqueID", a(f.QXLocalUniqueID), false},
  };
}

int EnqueueMessageStandIn(void*) { return 0; }

void ExpectTableCleared() {
  for (const Entry& entry : Entries()) EXPECT_EQ(entry.address, nullptr) << entry.name;
  EXPECT_EQ(ipcFunctions.receiveCallback, nullptr);
  EXPECT_EQ(ipcLibrary, nullptr);
}

// The library the dynamic linker gave this process, to check which variant
// CTest put in front of the search.
bool DoubleHas(const char* entry) {
  platform::ModuleHandle module = platform::FindLoadedModule("WQXIPC32.DLL");
  return module != nullptr && platform::FindSymbol(module, entry) != nullptr;
}

void ExpectNoMacAddress(const uint8_t* address) {
  ASSERT_NE(address, nullptr);
  static const uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(address, zeros, sizeof zeros), 0);
}

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnbindIpcLibrary();
    IpcDoubleReset();
  }
  void TearDown() override {
    UnbindIpcLibrary();
    IpcDoubleReset();
  }
};

// --- the complete double -------------------------------------------------

class Binding : public BindingTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DoubleHas("SvcNodeExists") && DoubleHas("QXLocalUniqueID"))
        << "run with the complete double first in the library path";
    BindingTest::SetUp();
  }
};

TEST_F(Binding, BindsOnceAndInitialisesOnce) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  ASSERT_NE(ipcLibrary, nullptr);
  EXPECT_EQ(ipcLibrary->IsLoaded(), 1);
  EXPECT_EQ(ipcLibrary->loadCount, 1);
  for (const Entry& entry : Entries()) EXPECT_NE(entry.address, nullptr) << entry.name;
  EXPECT_EQ(ipcFunctions.receiveCallback, &SvcReceive);
  EXPECT_EQ(IpcDoubleInitCount(), 1);

  DynamicLibrary* first = ipcLibrary;
  EXPECT_EQ(BindIpcLibrary(), 1);
  EXPECT_EQ(ipcLibrary, first);
  EXPECT_EQ(ipcLibrary->loadCount, 1);
  EXPECT_EQ(IpcDoubleInitCount(), 1);
  EXPECT_EQ(IpcDoubleTermCount(), 0);
}

TEST_F(Binding, UnbindCallsNothingAndRebindInitialisesAgain) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  EXPECT_EQ(UnbindIpcLibrary(), 1);
  ExpectTableCleared();
  EXPECT_EQ(IpcDoubleTermCount(), 0);

  ASSERT_EQ(BindIpcLibrary(), 1);
  EXPECT_EQ(IpcDoubleInitCount(), 2);
  EXPECT_NE(ipcFunctions.EnqueueMessage, nullptr);
}

TEST_F(Binding, UnbindWhenNeverBoundClearsTheTable) {
  // Left over from a bind that failed half-way.
  ipcFunctions.EnqueueMessage = &EnqueueMessageStandIn;
  ipcFunctions.receiveCallback = &SvcReceive;
  EXPECT_EQ(UnbindIpcLibrary(), 1);
  ExpectTableCleared();
}

TEST_F(Binding, ShutdownTerminatesThenUnbinds) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  EXPECT_EQ(ShutdownIpc(), 1);
  EXPECT_EQ(IpcDoubleTermCount(), 1);
  ExpectTableCleared();

  // Unbound now: nothing left to terminate.
  EXPECT_EQ(ShutdownIpc(), 1);
  EXPECT_EQ(IpcDoubleTermCount(), 1);
}

TEST_F(Binding, ShutdownWithoutTermApplicationOnlyUnbinds) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  ipcFunctions.TermApplication = nullptr;
  EXPECT_EQ(ShutdownIpc(), 1);
  EXPECT_EQ(IpcDoubleTermCount(), 0);
  ExpectTableCleared();
}

TEST_F(Binding, GuardedCallsReachTheLibraryWhileBound) {
  ASSERT_EQ(BindIpcLibrary(), 1);

  void* message = IpcAllocateMessage(64);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(IpcEnqueueMessage(message), 1);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
  EXPECT_EQ(IpcDoubleEnqueued(0), message);  // the double owns it now

  int node = 0;
  EXPECT_EQ(IpcSvcNodeExists("Known"), 0);
  ASSERT_NE(ipcFunctions.CreateSvcNode("Known", &node, ipcFunctions.receiveCallback), 0);
  EXPECT_EQ(IpcSvcNodeExists("Known"), 1);

  IpcSetGlobalTimeout(1234);
  EXPECT_EQ(ipcFunctions.GetGlobalTimeout("Known", 5), 1234u);
  IpcSetLocalSysName("HOST");
  ASSERT_NE(IpcLocalSysName(), nullptr);
  EXPECT_STREQ(IpcLocalSysName(), "HOST");
  const uint8_t* mac = IpcQueue32LocalMACAddr();
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac[0], 2);
  EXPECT_EQ(mac[5], 1);
  EXPECT_EQ(IpcQXLocalUniqueID(), 0x51DEC0DEu);
}

TEST_F(Binding, GuardedCallsFallBackAfterUnbind) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  int node = 0;
  ASSERT_NE(ipcFunctions.CreateSvcNode("Known", &node, ipcFunctions.receiveCallback), 0);
  ASSERT_EQ(UnbindIpcLibrary(), 1);

  void* message = IpcAllocateMessage(64);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(IpcEnqueueMessage(message), 0);
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
  IpcFreeMessage(message);  // refused: still ours
  EXPECT_EQ(IpcDoubleLiveAllocations(), 0);

  IpcSetGlobalTimeout(77);
  IpcSetLocalSysName("LOST");
  EXPECT_EQ(IpcLocalSysName(), nullptr);
  const uint8_t* mac = IpcQueue32LocalMACAddr();
  ExpectNoMacAddress(mac);
  EXPECT_EQ(IpcQueue32LocalMACAddr(), mac);
  EXPECT_EQ(IpcQXLocalUniqueID(), 0u);
  EXPECT_EQ(ipcLibrary, nullptr) << "no guarded call but IpcSvcNodeExists binds";
  EXPECT_EQ(IpcDoubleInitCount(), 1);

  // IpcSvcNodeExists binds again first, and then finds the node.
  EXPECT_EQ(IpcSvcNodeExists("Known"), 1);
  EXPECT_NE(ipcLibrary, nullptr);
  EXPECT_EQ(IpcDoubleInitCount(), 2);

  // The setters called while unbound reached nothing.
  EXPECT_EQ(ipcFunctions.GetGlobalTimeout("Known", 5), 5u);
  EXPECT_STREQ(ipcFunctions.LocalSysName(), "");
}

TEST_F(Binding, DirectLinkAndLookedUpEntriesShareBlocks) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  void* direct = IpcAllocateMessage(16);
  void* lookedUp = ipcFunctions.AllocateMessage(16);
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(lookedUp, nullptr);
  ipcFunctions.FreeMessage(direct);
  IpcFreeMessage(lookedUp);
  EXPECT_EQ(IpcDoubleLiveAllocations(), 0);
}

// --- the double without a required entry ---------------------------------

class BindingWithoutRequired : public BindingTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DoubleHas("SvcNodeExists"))
        << "run with the double without SvcNodeExists first in the library path";
    BindingTest::SetUp();
  }
};

TEST_F(BindingWithoutRequired, FailedBindLeavesResolvedEntries) {
  EXPECT_EQ(BindIpcLibrary(), 0);
  EXPECT_EQ(ipcLibrary, nullptr);
  EXPECT_EQ(ipcFunctions.receiveCallback, nullptr);
  EXPECT_EQ(IpcDoubleInitCount(), 0);
  for (const Entry& entry : Entries()) {
    if (std::strcmp(entry.name, "SvcNodeExists") == 0) {
      EXPECT_EQ(entry.address, nullptr);
    } else {
      EXPECT_NE(entry.address, nullptr) << entry.name;
    }
  }

  // The library stays in the process through the direct link, so what was
  // resolved still works, guarded calls included.
  void* message = ipcFunctions.AllocateMessage(32);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(IpcEnqueueMessage(message), 1);
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 1);
}

TEST_F(BindingWithoutRequired, FailureIsNotRememberedAndNodesCannotBeFound) {
  ASSERT_EQ(BindIpcLibrary(), 0);
  ipcFunctions.EnqueueMessage = nullptr;

  // Tries again from the start, resolving again.
  EXPECT_EQ(BindIpcLibrary(), 0);
  EXPECT_NE(ipcFunctions.EnqueueMessage, nullptr);
  EXPECT_EQ(IpcSvcNodeExists("Anyone"), 0);
  EXPECT_EQ(ipcLibrary, nullptr);
  EXPECT_EQ(IpcDoubleInitCount(), 0);
}

// --- a double without one required entry, each in its own run -------------

// The entry that the run's double leaves out, as CTest names it.
std::string LeftOutEntry() {
  const char* entry = std::getenv("IPC_DOUBLE_WITHOUT");
  return entry != nullptr ? entry : "";
}

class BindingWithoutEntry : public BindingTest {
 protected:
  void SetUp() override {
    leftOut = LeftOutEntry();
    ASSERT_FALSE(leftOut.empty()) << "run with IPC_DOUBLE_WITHOUT naming the left-out entry";
    for (const Entry& entry : Entries()) {
      ASSERT_EQ(DoubleHas(entry.name), leftOut != entry.name)
          << entry.name << ": run with the double without " << leftOut
          << " first in the library path";
    }
    BindingTest::SetUp();
  }
  std::string leftOut;
};

TEST_F(BindingWithoutEntry, BindFailsSoNoNodeRegisters) {
  EXPECT_EQ(BindIpcLibrary(), 0);
  EXPECT_EQ(ipcLibrary, nullptr);
  EXPECT_EQ(ipcFunctions.receiveCallback, nullptr);
  EXPECT_EQ(IpcDoubleInitCount(), 0);
  for (const Entry& entry : Entries()) {
    EXPECT_EQ(entry.address == nullptr, leftOut == entry.name) << entry.name;
  }
  // Asked again, as every node and IpcSvcNodeExists ask: still refused.
  EXPECT_EQ(BindIpcLibrary(), 0);
  {
    ServiceNode node("Unbound", 0);
    EXPECT_EQ(node.IsRegistered(), 0);
  }
  EXPECT_EQ(IpcDoubleNodeCount(), 0);
  EXPECT_EQ(IpcDoubleDeleteCount(), 0);
  EXPECT_EQ(IpcDoubleInitCount(), 0);
}

// --- the double without optional entries ---------------------------------

class BindingWithoutOptional : public BindingTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DoubleHas("SvcNodeExists") && !DoubleHas("QXLocalUniqueID"))
        << "run with the double without optional entries first in the library path";
    BindingTest::SetUp();
  }
};

TEST_F(BindingWithoutOptional, BindsAndGuardedCallsFallBack) {
  ASSERT_EQ(BindIpcLibrary(), 1);
  EXPECT_EQ(IpcDoubleInitCount(), 1);
  for (const Entry& entry : Entries()) {
    if (entry.required) {
      EXPECT_NE(entry.address, nullptr) << entry.name;
    } else {
      EXPECT_EQ(entry.address, nullptr) << entry.name;
    }
  }

  IpcSetGlobalTimeout(77);
  IpcSetLocalSysName("LOST");
  EXPECT_EQ(IpcLocalSysName(), nullptr);
  ExpectNoMacAddress(IpcQueue32LocalMACAddr());
  EXPECT_EQ(IpcQXLocalUniqueID(), 0u);

  // The required entries work as ever.
  void* message = IpcAllocateMessage(32);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(IpcEnqueueMessage(message), 1);
  EXPECT_EQ(IpcSvcNodeExists("Nobody"), 0);
  EXPECT_EQ(IpcDoubleInitCount(), 1);
}

}  // namespace
