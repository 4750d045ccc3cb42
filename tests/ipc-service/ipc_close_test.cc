// Deleting a node from another thread than its own while its callback is
// being called, with ticks every millisecond (WQXIPC_TICK_MS=1 for this
// program): once DeleteSvcNode has returned, the caller may free what the
// node's context points to, so no callback may start or still run.

#include <atomic>
#include <thread>

#include "ipc_support.h"

namespace ipctest {
namespace {

struct Watched {
  std::atomic<bool> deleted{false};
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<int> late{0};  // callbacks that saw deleted, at their start or end
};

int Note(void* node, void* message, unsigned long) {
  auto* watched = static_cast<Watched*>(node);
  bool lateAtStart = watched->deleted;
  watched->inside = true;
  ++watched->calls;
  if (message != nullptr) Library().FreeMessage(message);
  usleep(1000);  // a callback that takes a moment
  if (lateAtStart || watched->deleted) ++watched->late;
  watched->inside = false;
  return 0;
}

TEST(CloseTest, NoCallbackRunsAfterDeleteFromAnotherThreadReturned) {
  TempFolder folder;
  const Ipc& ipc = Library();
  int calls = 0;
  for (int round = 0; round < 300; ++round) {
    Watched watched;
    std::string name = "victim" + std::to_string(round);
    std::atomic<int> state{0};  // 1 registered, -1 refused, 2 stop pumping
    std::thread node([&] {
      if (ipc.CreateSvcNode(name.c_str(), &watched, Note) != 1) {
        state = -1;
        return;
      }
      state = 1;
      while (state != 2) {
        platform::ThreadMessage msg;
        if (platform::WaitMessage(&msg, 5) == 1) platform::DispatchMessage(&msg);
      }
    });
    while (state == 0) std::this_thread::yield();
    ASSERT_EQ(1, state.load()) << name;
    std::thread sender([&] {
      for (int i = 0; i < 200; ++i) {
        void* block = MessageBlock(MessageBytes(0, "me", name, 1, static_cast<uint32_t>(i)));
        if (ipc.EnqueueMessage(block) != 1) ipc.FreeMessage(block);
      }
    });
    // Deletes while a callback runs, most often.
    uint64_t start = platform::MonotonicMs();
    while ((watched.calls < 2 || !watched.inside) && platform::MonotonicMs() - start < 10000) {
      std::this_thread::yield();
    }
    EXPECT_EQ(1, ipc.DeleteSvcNode(name.c_str()));
    watched.deleted = true;
    sender.join();
    state = 2;
    node.join();
    EXPECT_EQ(0, watched.late.load()) << "round " << round;
    calls += watched.calls;
    if (watched.late != 0) return;
  }
  EXPECT_GE(calls, 600);
}

}  // namespace
}  // namespace ipctest
