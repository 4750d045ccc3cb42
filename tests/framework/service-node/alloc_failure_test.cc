// A failed allocation of a node's own records is treated like a refused
// message: the message is freed, a send fails, nothing crashes.
#include <atomic>
#include <new>

#include "node_test_support.h"

namespace {

// The next nothrow allocation of exactly this many bytes fails; 0 for none.
std::atomic<size_t> failSize{0};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  size_t expected = size;
  if (size != 0 && failSize.compare_exchange_strong(expected, 0)) return nullptr;
  return ::operator new(size);
}

namespace nodetest {
namespace {

class CountingNode : public ServiceNode {
 public:
  CountingNode() : ServiceNode("Svc", 0) {}
  int OnCommand(Command* command) override {
    seen.push_back(command->code);
    return 1;
  }
  std::vector<uint32_t> seen;
};

using AllocationFailureTest = NodeTest;

TEST_F(AllocationFailureTest, RequestIsFreedWhenNoCommandCanBeMade) {
  CountingNode node;
  failSize = sizeof(Command);
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1), 0);
  EXPECT_EQ(failSize, 0u);
  EXPECT_TRUE(node.seen.empty());
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
  EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 2), 0);
  EXPECT_EQ(node.seen, std::vector<uint32_t>{2});
}

TEST_F(AllocationFailureTest, RequestIsFreedWhenItCannotBeHeld) {
  CountingNode node;
  node.SetDispatchEnabled(0);
  failSize = sizeof(HeldMessage);
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1), 0);
  EXPECT_EQ(failSize, 0u);
  EXPECT_EQ(node.heldHead, nullptr);
  EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 2), 0);
  node.SetDispatchEnabled(1);
  EXPECT_EQ(node.seen, std::vector<uint32_t>{2});
}

TEST_F(AllocationFailureTest, SendFailsWhenNoRecordCanBeMade) {
  for (int wait : {0, 1}) {
    SCOPED_TRACE(wait);
    CompletionStatuses().clear();
    CountingNode node;
    // A target name of another length than the record, so only the record fails.
    RecordingCommand command("c", "A-much-longer-target-name-than-a-record-is-wide", 1);
    failSize = sizeof(PendingRequest);
    EXPECT_EQ(wait ? node.SendCommand(&command) : node.PostCommand(&command, 0, 0), 1);
    EXPECT_EQ(failSize, 0u);
    EXPECT_EQ(CompletionStatuses(), std::vector<uint32_t>{StatusSendFailed});
    EXPECT_EQ(node.pendingHead, nullptr);
    EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
    EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
  }
}

}  // namespace
}  // namespace nodetest
