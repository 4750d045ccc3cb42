// A failed allocation of a node's own records is treated like a refused
// message: the message is freed, a send fails, nothing crashes. An item that
// the heap cannot copy leaves an empty slot, so the items after it keep their
// indexes.
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>

#include "node_test_support.h"

namespace {

// The next nothrow allocation of exactly this many bytes fails; 0 for none.
std::atomic<size_t> failSize{0};

// The same for malloc, which holds the items of a Command.
std::atomic<size_t> failMallocSize{0};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  size_t expected = size;
  if (size != 0 && failSize.compare_exchange_strong(expected, 0)) return nullptr;
  return ::operator new(size);
}

// A sanitizer brings an allocator of its own, which the dynamic linker calls
// before the sanitizer is ready for any code of the program: malloc is then
// left alone, and the cases that need it refused are skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SANITIZER_ALLOCATOR 1
#endif
#endif

#ifndef SANITIZER_ALLOCATOR
constexpr bool kMallocReplaced = true;

// Every malloc of the process comes here first, then goes on to the C
// library's own.
extern "C" void* __libc_malloc(size_t size);

extern "C" void* malloc(size_t size) noexcept {
  size_t expected = size;
  if (size != 0 && failMallocSize.compare_exchange_strong(expected, 0)) return nullptr;
  return __libc_malloc(size);
}
#else
constexpr bool kMallocReplaced = false;
#endif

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

// The cases that need a chosen malloc refused.
class ItemCopyFailureTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (!kMallocReplaced) {
      GTEST_SKIP() << "malloc is the sanitizer's here and refuses nothing chosen; the plain "
                      "build runs these cases";
    }
  }
};

// An item of a size that nothing else here allocates, so that only its copy
// is refused.
constexpr uint32_t kRefusedSize = 4093;

// The two sides of a Command, each driven through one row.
struct ItemSide {
  const char* name;
  void (*add)(Command&, const void*, uint32_t);
  void* (*data)(const Command&, uint32_t);
  uint32_t (*size)(const Command&, uint32_t);
  uint32_t (*count)(const Command&);
  void* (*build)(Command&);
};

const ItemSide kItemSides[] = {
    {"Request", [](Command& c, const void* d, uint32_t s) { c.AddRequestData(d, s); },
     [](const Command& c, uint32_t i) { return c.RequestData(i); },
     [](const Command& c, uint32_t i) { return c.RequestSize(i); },
     [](const Command& c) { return c.requestCount; },
     [](Command& c) { return c.BuildRequest(); }},
    {"Reply", [](Command& c, const void* d, uint32_t s) { c.AddReplyData(d, s); },
     [](const Command& c, uint32_t i) { return c.ReplyData(i); },
     [](const Command& c, uint32_t i) { return c.ReplySize(i); },
     [](const Command& c) { return c.replyCount; },
     [](Command& c) { return c.BuildReply(); }},
};

TEST_F(ItemCopyFailureTest, ItemCopyTheHeapRefusesKeepsItsSlotOnBothSides) {
  const std::string refused(kRefusedSize, 'x');
  for (const ItemSide& side : kItemSides) {
    SCOPED_TRACE(side.name);
    Command command(1);
    command.SetSourceName("Svc");
    command.SetTargetName("Client");
    side.add(command, "one", 3);
    failMallocSize = kRefusedSize;
    side.add(command, refused.data(), kRefusedSize);
    ASSERT_EQ(failMallocSize, 0u) << "the copy was not refused";
    side.add(command, "three", 5);

    ASSERT_EQ(side.count(command), 3u);
    EXPECT_EQ(side.data(command, 1), nullptr);
    EXPECT_EQ(side.size(command, 1), 0u);
    ASSERT_EQ(side.size(command, 2), 5u);
    EXPECT_EQ(std::string(static_cast<const char*>(side.data(command, 2)), 5), "three");

    void* message = side.build(command);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Decode(message).items, (std::vector<std::string>{"one", "", "three"}));
    FreeMessage(message);
  }
}

// A small item lives inside the Command, and Take copies it out to a buffer
// of the heap: when the heap refuses that copy the item stays where it was.
TEST_F(ItemCopyFailureTest, TakeThatCannotCopyAnItemOutLeavesItInPlace) {
  using TakeFn = void* (*)(Command&, uint32_t, uint32_t*);
  const TakeFn takes[] = {
      [](Command& c, uint32_t i, uint32_t* s) { return c.TakeRequestData(i, s); },
      [](Command& c, uint32_t i, uint32_t* s) { return c.TakeReplyData(i, s); },
  };
  for (size_t k = 0; k < std::size(takes); ++k) {
    const ItemSide& side = kItemSides[k];
    SCOPED_TRACE(side.name);
    Command command(1);
    const std::string item(37, 'i');
    side.add(command, item.data(), 37);
    uint32_t size = 99;
    failMallocSize = 37;
    EXPECT_EQ(takes[k](command, 0, &size), nullptr);
    ASSERT_EQ(failMallocSize, 0u) << "the copy was not refused";
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(side.size(command, 0), 37u);
    EXPECT_EQ(std::string(static_cast<const char*>(side.data(command, 0)), 37), item);

    void* taken = takes[k](command, 0, &size);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(size, 37u);
    EXPECT_EQ(std::string(static_cast<const char*>(taken), 37), item);
    EXPECT_EQ(side.data(command, 0), nullptr);
    std::free(taken);
  }
}

// As a reply goes out: the items after a refused one are where the asker
// reads them.
class ReplyingNode : public ServiceNode {
 public:
  ReplyingNode() : ServiceNode("Svc", 0) {}
  int OnCommand(Command* command) override {
    const std::string refused(kRefusedSize, 'x');
    command->AddReplyData("TRUE", 5);
    failMallocSize = kRefusedSize;
    command->AddReplyData(refused.data(), kRefusedSize);
    command->AddReplyData("OL", 3);
    return 1;
  }
};

TEST_F(ItemCopyFailureTest, ReplyItemTheHeapRefusesGoesOutEmptyInItsPlace) {
  ReplyingNode node;
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1), 0);
  EXPECT_EQ(failMallocSize, 0u);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
  Decoded reply = Sent(0);
  EXPECT_EQ(reply.codeOrStatus, 0u);
  EXPECT_EQ(reply.items, (std::vector<std::string>{std::string("TRUE", 5), "",
                                                    std::string("OL", 3)}));
}

// A request is never handed on with a hole where the heap refused a copy:
// it is dropped whole, and the next one is served.
TEST_F(ItemCopyFailureTest, RequestWhoseItemCannotBeCopiedIsDroppedWhole) {
  CountingNode node;
  void* request = MakeRequest("Client", "Svc", 1, {"one", std::string(kRefusedSize, 'x'), "three"});
  failMallocSize = kRefusedSize;
  IpcDoubleDeliver("Svc", request, 0);
  EXPECT_EQ(failMallocSize, 0u);
  EXPECT_TRUE(node.seen.empty());
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
  EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 2, {"one"}), 0);
  EXPECT_EQ(node.seen, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace nodetest
