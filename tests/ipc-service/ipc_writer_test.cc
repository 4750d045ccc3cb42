// The library's writer thread, which finishes sends that did not fit a
// peer's socket: it is started by the first such send and ends with the
// library. The library is loaded here by a handle of the test's own, so that
// freeing it unloads it.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ipc_support.h"
#include "platform/thread.h"

namespace ipctest {
namespace {

int CountEntries(const char* folder, bool socketsOnly) {
  DIR* entries = opendir(folder);
  if (entries == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info;
    count += !socketsOnly || (fstatat(dirfd(entries), entry->d_name, &info, 0) == 0 &&
                              S_ISSOCK(info.st_mode));
  }
  closedir(entries);
  return count;
}

int ThreadCount() { return CountEntries("/proc/self/task", false); }
int SocketCount() { return CountEntries("/proc/self/fd", true); }

// The message ids a node got, in order.
int RecordIds(void* node, void* message, unsigned long) {
  if (message == nullptr) return 0;
  static_cast<std::vector<uint32_t>*>(node)->push_back(wire::Read32(message, wire::kMessageId));
  Library().FreeMessage(message);
  return 0;
}

// Runs what the calling thread's queue has, without waiting.
void PumpWhatWaits() {
  platform::ThreadMessage msg;
  while (platform::WaitMessage(&msg, 0) == 1) platform::DispatchMessage(&msg);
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
  // A thread started and ended first, so that a sanitizer's helper thread,
  // started with the process's second thread, is counted already.
  platform::ThreadObject* first = platform::StartThread([](void*) {}, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(platform::JoinThread(first));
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

// The receiver closes a silent connection while frames still wait in the
// sender's writer (here: the sender is stopped meanwhile): the writer sends
// them again over a new connection, all of them, in order.
TEST(WriterTest, FramesWaitingAsTheReceiverClosesForSilenceGoOverANewConnection) {
  TempFolder folder;
  platform::UseTestClock(1000000000);  // the receiver's ticks come when stepped
  std::vector<uint32_t> ids;
  ASSERT_EQ(1, Library().CreateSvcNode("sink", &ids, RecordIds));
  const int alone = SocketCount();
  // More than a socket holds (the sink reads nothing until its thread
  // pumps), within the send limit.
  const int kCount = 3000;
  Child burst({"burst", "burster", "sink", std::to_string(kCount)});
  ASSERT_EQ("ready", burst.ReadLine());
  ASSERT_EQ("sent", burst.ReadLine());
  ASSERT_EQ(0, kill(burst.pid, SIGSTOP));
  int status = 0;
  ASSERT_EQ(burst.pid, waitpid(burst.pid, &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));

  // The sink reads what the socket holds; then, silent for WQXIPC_IDLE_MS,
  // the connection is closed. The clock moves a tick at a time, each once
  // all that came is read, so no message is ever half read across a step.
  bool accepted = false;
  for (int step = 0; step < 100000; ++step) {
    PumpWhatWaits();
    accepted = accepted || SocketCount() > alone;
    if (accepted && SocketCount() == alone) break;
    platform::AdvanceTestClock(100 * 1000000ull);
  }
  ASSERT_TRUE(accepted);
  ASSERT_EQ(SocketCount(), alone) << "the silent connection stays open";
  const size_t beforeClose = ids.size();
  ASSERT_LT(beforeClose, static_cast<size_t>(kCount)) << "nothing waited in the writer";

  ASSERT_EQ(0, kill(burst.pid, SIGCONT));
  platform::UseRealClock();
  EXPECT_TRUE(PumpUntilReal([&] { return ids.size() >= static_cast<size_t>(kCount); }, 20000))
      << ids.size() << " of " << kCount << " came, " << beforeClose << " before the close";
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(ids[i], static_cast<uint32_t>(i + 1)) << "at " << i;
  Library().DeleteSvcNode("sink");
}

}  // namespace
}  // namespace ipctest
