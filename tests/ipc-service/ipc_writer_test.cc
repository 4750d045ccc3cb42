// The library's writer thread, which finishes sends that did not fit a
// peer's socket: it is started by the first such send and ends with the
// library. The library is loaded here by a handle of the test's own, so that
// freeing it unloads it.
#include <dirent.h>

#include <gtest/gtest.h>

#include "ipc_support.h"

namespace ipctest {
namespace {

int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

TEST(WriterTest, EndsWhenTheLibraryIsUnloaded) {
  TempFolder folder;
  Child sink({"hold", "sink"});  // a node that never reads
  ASSERT_EQ("ready", sink.ReadLine());
  platform::ModuleHandle module = platform::LoadModule("WQXIPC32.DLL");
  ASSERT_NE(module, nullptr);
  IpcAllocateMessageFn allocate = nullptr;
  IpcFreeMessageFn free = nullptr;
  IpcEnqueueMessageFn enqueue = nullptr;
  const LibraryEntry entries[] = {
      LIBRARY_ENTRY(allocate, AllocateMessage),
      LIBRARY_ENTRY(free, FreeMessage),
      LIBRARY_ENTRY(enqueue, EnqueueMessage),
  };
  ASSERT_EQ(ResolveEntries(module, entries, kResolveAll), 1);
  const int before = ThreadCount();
  ASSERT_GT(before, 0);

  // Until the connection's send limit refuses: by then frames wait for the
  // writer.
  const Bytes chunk = MessageBytes(0, "me", "sink", 1, 1, {std::string(64 * 1024, 'w')});
  int taken = 0;
  for (; taken < 1000; ++taken) {
    void* block = allocate(static_cast<uint32_t>(chunk.size()));
    std::memcpy(block, chunk.data(), chunk.size());
    if (enqueue(block) != 1) {
      free(block);
      break;
    }
  }
  ASSERT_LT(taken, 1000) << "the sink took everything";
  EXPECT_EQ(ThreadCount(), before + 1) << "the writer runs while frames wait";

  ASSERT_NE(platform::FreeModule(module), 0);
  if (platform::FindLoadedModule("WQXIPC32.DLL") != nullptr) {
    GTEST_SKIP() << "the loader keeps the library mapped";
  }
  // The unload waited for the writer's end; what waited went with it.
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace ipctest
