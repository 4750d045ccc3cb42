// How messages reach a node: handlers that wait inside completions or pump
// for more, the order of one sender's pipelined requests, ticks behind a
// backlog, and deliveries when descriptors have run out.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/command.h"
#include "framework/service_node.h"
#include "ipc_support.h"
#include "platform/clock.h"

namespace ipctest {
namespace {

class DeliveryTest : public ::testing::Test {
 protected:
  TempFolder folder;
};


// The test's clock stands still unless stepped: no tick comes by itself.
struct StillClock {
  StillClock() { platform::UseTestClock(1000000000); }
  ~StillClock() { platform::UseRealClock(); }
};

Command* Echo(const std::string& target, const std::string& payload, uint32_t timeoutMs) {
  auto* command = new Command(kEcho);
  command->SetTargetName(target.c_str());
  command->SetTimeoutMs(timeoutMs);
  command->AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
  return command;
}

// In its completion, asks the same peer again and waits for that answer too.
class AskAgainWhenDone : public Command {
 public:
  AskAgainWhenDone(ServiceNode* from, const std::string& peer) : Command(kEcho), node(from) {
    SetTargetName(peer.c_str());
    SetTimeoutMs(3000);
    AddRequestData("outer", 5);
  }
  void OnComplete() override {
    std::unique_ptr<Command> inner(Echo(targetName, "inner", 3000));
    auto start = std::chrono::steady_clock::now();
    node->SendCommand(inner.get());
    innerMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    innerStatus = inner->status;
  }
  ServiceNode* node;
  uint32_t innerStatus = 0xFFFFFFFF;
  long innerMs = -1;
};

// The inner reply comes on the connection whose read delivered the outer
// one: it must be read while the completion waits.
TEST_F(DeliveryTest, CompletionThatSendsAndWaitsGetsItsAnswer) {
  Child server({"serve", "server"});
  ASSERT_EQ("ready", server.ReadLine());
  ServiceNode client("client", 0);
  ASSERT_TRUE(client.IsRegistered());
  AskAgainWhenDone outer(&client, "server");
  client.SendCommand(&outer);
  EXPECT_EQ(0u, outer.status);
  EXPECT_EQ(0u, outer.innerStatus) << "the inner request ended after " << outer.innerMs << " ms";
}

// What a raw node's callback saw; on its first message it pumps until the
// second one has come.
struct Pumper {
  std::atomic<int> messages{0};
  int ticks = 0;
  int ticksBeforeSecond = -1;
  bool pumped = false;
};

int PumpOnFirst(void* node, void* message, unsigned long) {
  auto* pumper = static_cast<Pumper*>(node);
  if (message == nullptr) {
    ++pumper->ticks;
    return 0;
  }
  Library().FreeMessage(message);
  if (++pumper->messages == 2) pumper->ticksBeforeSecond = pumper->ticks;
  if (pumper->messages == 1) {
    pumper->pumped = PumpUntilReal([&] { return pumper->messages >= 2; }, 5000);
  }
  return 0;
}

// With the clock standing still no tick ever comes: a second frame from the
// same peer must reach a handler that pumps without any tick's help.
TEST_F(DeliveryTest, HandlerThatPumpsGetsTheNextFrameOfItsOwnPeer) {
  StillClock still;
  Pumper pumper;
  ASSERT_EQ(1, Library().CreateSvcNode("pumper", &pumper, PumpOnFirst));
  std::vector<std::string> sockets = folder.Sockets();
  ASSERT_EQ(1u, sockets.size());
  int peer = ConnectTo(sockets[0]);
  ASSERT_GE(peer, 0);
  Bytes first = MessageBytes(0, "peer", "pumper", kEcho, 1);
  Bytes second = MessageBytes(0, "peer", "pumper", kEcho, 2);
  ASSERT_EQ(static_cast<ssize_t>(first.size()), write(peer, first.data(), first.size()));
  std::thread later([&] {
    usleep(10000);
    ssize_t written = write(peer, second.data(), second.size());
    EXPECT_EQ(static_cast<ssize_t>(second.size()), written);
  });
  EXPECT_TRUE(PumpUntilReal([&] { return pumper.messages == 2; }));
  later.join();
  EXPECT_TRUE(pumper.pumped) << "the second frame did not come while the first's handler pumped";
  EXPECT_EQ(0, pumper.ticksBeforeSecond);
  close(peer);
  Library().DeleteSvcNode("pumper");
}

// Descriptors run out: a handler that pumps still gets what this process
// sends it meanwhile, since no descriptor is needed for that.
TEST_F(DeliveryTest, NestedDeliveryWithoutDescriptorsToSpare) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer checks a vtable by writing it to a
  // pipe, which a process out of descriptors cannot make.
  GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
  Pumper pumper;
  ASSERT_EQ(1, Library().CreateSvcNode("pumper", &pumper, PumpOnFirst));
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit few = saved;
  few.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &few));
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(EMFILE, errno);
  ASSERT_EQ(1, Library().EnqueueMessage(MessageBlock(MessageBytes(0, "me", "pumper", 1, 1))));
  // Sent from inside the handler's pump: the first message's handler is
  // running when this one arrives.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    while (pumper.messages == 0) usleep(100);
    sent = Library().EnqueueMessage(MessageBlock(MessageBytes(0, "me", "pumper", 1, 2))) == 1;
  });
  EXPECT_TRUE(PumpUntilReal([&] { return pumper.messages == 2; }));
  sender.join();
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(pumper.pumped);
  Library().DeleteSvcNode("pumper");
}

// Records the order in which replies complete.
class Numbered : public Command {
 public:
  Numbered(std::vector<int>* log, int n) : Command(kEcho), order(log), number(n) {
    SetTargetName("server");
    std::string payload = std::to_string(n);
    AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
  }
  void OnComplete() override {
    bool echoed = status == 0 && replyCount == 1 &&
                  std::string(static_cast<const char*>(ReplyData(0)), ReplySize(0)) ==
                      std::to_string(number);
    order->push_back(echoed ? number : -1);
  }
  std::vector<int>* order;
  int number;
};

// Also with the folder named with a trailing slash: the sender must know its
// connection for that folder, not make a new one per message.
TEST_F(DeliveryTest, PipelinedRequestsOfOneSenderKeepTheirOrder) {
  for (const std::string& spelling : {folder.path, folder.path + "/"}) {
    SCOPED_TRACE(spelling);
    setenv("WQXIPC_DIR", spelling.c_str(), 1);
    Child server({"serve", "server"});
    ASSERT_EQ("ready", server.ReadLine());
    ServiceNode client("client", 0);
    ASSERT_TRUE(client.IsRegistered());
    constexpr int kCount = 2000;
    std::vector<int> order;
    for (int i = 0; i < kCount; ++i) client.PostCommand(new Numbered(&order, i), 1, 0);
    EXPECT_TRUE(PumpUntil([&] { return order.size() == kCount; }, 20000));
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(expected, order);
  }
}

// A node that handles each message slowly, with many waiting: its ticks
// still come while the backlog lasts.
struct Backlog {
  int handled = 0;
  int handledAtFirstTick = -1;
};

int SpinAndCount(void* node, void* message, unsigned long) {
  auto* backlog = static_cast<Backlog*>(node);
  if (message == nullptr) {
    if (backlog->handledAtFirstTick < 0) backlog->handledAtFirstTick = backlog->handled;
    return 0;
  }
  Library().FreeMessage(message);
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (std::chrono::steady_clock::now() < until) {
  }
  ++backlog->handled;
  return 0;
}

TEST_F(DeliveryTest, TicksComeWhileABacklogIsServed) {
  StillClock still;
  Backlog backlog;
  ASSERT_EQ(1, Library().CreateSvcNode("busy", &backlog, SpinAndCount));
  constexpr int kWaiting = 60;  // the tests' queue limit is 64
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_EQ(1, Library().EnqueueMessage(MessageBlock(MessageBytes(0, "me", "busy", 1, i))));
  }
  platform::AdvanceTestClock(1000000000);  // a tick is due from now on
  EXPECT_TRUE(PumpUntilReal([&] { return backlog.handled == kWaiting; }));
  EXPECT_GE(backlog.handledAtFirstTick, 0) << "no tick came";
  EXPECT_LT(backlog.handledAtFirstTick, kWaiting / 2) << "the tick waited behind the backlog";
  Library().DeleteSvcNode("busy");
}

}  // namespace
}  // namespace ipctest
