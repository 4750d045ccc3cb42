// Incoming dispatch of a node: requests and their replies, the automatic
// authorization reply, ticks, held requests, raw mode, registration.
#include <functional>

#include "node_test_support.h"

namespace nodetest {
namespace {

// Drives a node without any real transport: messages and ticks are handed to it by name through
// the IPC double, which runs the node's dispatch before returning, so results can be checked on
// the next line. Effects are read from four places: the lists and counters TestNode's hooks fill,
// the replies the double has queued, the thread's queue for a quit request, and the live
// allocation count against the fixture's baseline. The double keeps its state between nodes, so
// table-driven tests reset it before building each row's node.
class TestNode : public ServiceNode {
 public:
  explicit TestNode(const char* nodeName = "Svc", int raw = 0) : ServiceNode(nodeName, raw) {}

  // The code is recorded before the handler runs, so seen keeps the order of arrival even for a
  // handler that changes the node's state. Without a handler the result is 1, which asks for no
  // quit.
  int OnCommand(Command* command) override {
    seen.push_back(command->code);
    return handler ? handler(command) : 1;
  }
  int OnTimer() override {
    ++timerFires;
    return 1;
  }
  // The hook owns the message. It is decoded first because nothing may be read from it after
  // FreeMessage.
  void OnRawMessage(void* message, uint32_t param) override {
    raw.push_back(Decode(message));
    rawParams.push_back(param);
    FreeMessage(message);
  }
  void OnStart() override {
    events.push_back("start");
    if (onStart) onStart();
  }
  void OnStop() override { events.push_back("stop"); }
  // Counts and passes on to the base, so the override leaves dispatch as it is.
  intptr_t DispatchWindowMessage(platform::ThreadMessage* msg) override {
    ++windowDispatches;
    return ServiceNode::DispatchWindowMessage(msg);
  }

  std::function<int(Command*)> handler;
  std::function<void()> onStart;
  std::vector<uint32_t> seen;
  std::vector<Decoded> raw;
  std::vector<uint32_t> rawParams;
  std::vector<std::string> events;
  int timerFires = 0;
  int windowDispatches = 0;
};

using IncomingTest = NodeTest;

TEST_F(IncomingTest, RequestIsAnsweredUnderTheRegisteredName) {
  // The reply names the registered name even when the request used another
  // form of it.
  for (const char* addressedTo : {"Svc", "Svc::HOST"}) {
    SCOPED_TRACE(addressedTo);
    IpcDoubleReset();
    TestNode node;
    node.handler = [](Command* command) {
      EXPECT_EQ(command->requestCount, 2u);
      // The item is read by its size, not up to a terminator.
      EXPECT_EQ(std::string(static_cast<char*>(command->RequestData(1)), command->RequestSize(1)),
                "bc");
      command->SetStatus(5);
      command->AddReplyData("x", 1);
      command->AddReplyData("yz", 2);
      return 1;
    };
    // Filled in by MakeRequest. The reply must carry the same id, which ties it to its request.
    uint32_t id = 0;
    EXPECT_EQ(IpcDoubleDeliver("Svc", MakeRequest("Client", addressedTo, 0x5001, {"a", "bc"}, &id),
                               0),
              0);

    EXPECT_EQ(node.seen, std::vector<uint32_t>{0x5001});
    ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
    Decoded reply = Sent(0);
    EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::Reply));
    EXPECT_EQ(reply.codeOrStatus, 5u);
    EXPECT_EQ(reply.messageId, id);
    EXPECT_EQ(reply.source, "Svc");
    EXPECT_EQ(reply.target, "Client");
    EXPECT_EQ(reply.items, (std::vector<std::string>{"x", "yz"}));
    // Starts as true so that the check fails if the drain never writes its answer.
    bool sawQuit = true;
    DrainThreadQueue(&sawQuit);
    EXPECT_FALSE(sawQuit);
  }
}

TEST_F(IncomingTest, DefaultHandlerRepliesStatusZeroWithNoItems) {
  ServiceNode node("Svc", 0);
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 0x1234, {"data"}), 0);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
  EXPECT_EQ(Sent(0).codeOrStatus, 0u);
  EXPECT_TRUE(Sent(0).items.empty());
}

// A handler result of 0 asks for a quit whatever became of the reply: sent, not built, refused by
// the queue or deferred. A lost reply alone does not stop the node, as the fourth row shows.
TEST_F(IncomingTest, HandlerResultDecidesTheQuitRequest) {
  enum class Path { Reply, NoReplyBuilt, ReplyRefused, Deferred };
  struct Row {
    const char* name;
    Path path;
    int result;
    int repliesSent;
    bool quits;
  };
  const Row rows[] = {
      {"reply, keep running", Path::Reply, 1, 1, false},
      {"reply, stop", Path::Reply, 0, 1, true},
      {"no reply built, stop", Path::NoReplyBuilt, 0, 0, true},
      {"no reply built, keep running", Path::NoReplyBuilt, 1, 0, false},
      {"reply refused, stop", Path::ReplyRefused, 0, 0, true},
      {"deferred, stop", Path::Deferred, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IpcDoubleReset();
    // Declared outside the node's scope because a deferred command outlives the node here.
    Command* kept = nullptr;
    {
      TestNode node;
      node.handler = [&](Command* command) {
        // Refusals are armed inside the handler, when the request has already been made and
        // delivered, so that they can only hit the reply.
        if (row.path == Path::NoReplyBuilt) IpcDoubleRefuseAllocations(1);
        if (row.path == Path::ReplyRefused) IpcDoubleRefuseEnqueue(1);
        if (row.path == Path::Deferred) {
          command->flags |= FlagDeferReply;
          kept = command;
        }
        return row.result;
      };
      IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1), 0);
      // Both refusals are lifted at once, or they would carry on into later messages.
      IpcDoubleRefuseAllocations(0);
      IpcDoubleRefuseEnqueue(0);
    }
    EXPECT_EQ(RecordedMessages(), row.repliesSent);
    bool sawQuit = false;
    // Draining also clears the queue. A quit left by one row would otherwise be seen by the next
    // row that expects none.
    DrainThreadQueue(&sawQuit);
    EXPECT_EQ(sawQuit, row.quits);
    // The node is gone by now, so the messages the double recorded are all that may still be
    // allocated. A refused reply must have been freed.
    EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, RecordedMessages());
    delete kept;  // a deferred command stays the handler's
  }
}

TEST_F(IncomingTest, RunCallsStartAndStopAroundTheLoopAndEndsOnQuit) {
  TestNode node;
  // This runs before the loop. The delivery dispatches the command at once, so "command" follows
  // "start", and the handler's 0 leaves a quit request in the thread queue for the loop to find
  // beside the numbered message.
  node.onStart = [&] {
    // A numbered message for no one, then a request whose handler stops.
    platform::PostThreadMessage(platform::CurrentThreadId(), 0x7001);
    IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 9), 0);
  };
  node.handler = [&](Command*) {
    node.events.push_back("command");
    return 0;
  };
  node.Run();
  EXPECT_EQ(node.events, (std::vector<std::string>{"start", "command", "stop"}));
  // The handler asked to stop, yet its reply still went out.
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 1);
  // The loop dispatches directly; the hook is the pumping wait's.
  EXPECT_EQ(node.windowDispatches, 0);
}

TEST_F(IncomingTest, AuthorizationRequestIsAnsweredAtOnceWhileDispatchIsOff) {
  TestNode node;
  // The result follows the new state, not the old one: 0 here although dispatch was on until now,
  // and non-zero when it is turned on.
  EXPECT_EQ(node.SetDispatchEnabled(0), 0);
  void* request = MakeAuthorizationRequest("Client::FAR", "Svc::HOST");
  // Read before delivery, because the message belongs to the node afterwards.
  uint32_t id = wire::Read32(request, wire::kMessageId);
  IpcDoubleDeliver("Svc", request, 0);

  EXPECT_TRUE(node.seen.empty());
  EXPECT_EQ(node.heldHead, nullptr);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
  void* answer = IpcDoubleEnqueued(0);
  Decoded reply = Decode(answer);
  EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::AuthorizationReply));
  EXPECT_EQ(reply.codeOrStatus, 0u);
  EXPECT_EQ(reply.messageId, id);
  // The names are swapped exactly as the request wrote them. An ordinary reply differs: it gives
  // the registered name "Svc" even to a request for "Svc::HOST".
  EXPECT_EQ(reply.source, "Svc::HOST");
  EXPECT_EQ(reply.target, "Client::FAR");
  EXPECT_TRUE(reply.items.empty());
  EXPECT_EQ(reply.sizeTableOffset, 0);
  EXPECT_EQ(reply.dataOffset, 0);
  // A 32-byte header, then both names with their terminators: "Svc::HOST" takes 9 + 1 = 10 bytes
  // and "Client::FAR" 11 + 1 = 12, 54 in all. With no items there is no size table or data, hence
  // the zero offsets.
  EXPECT_EQ(wire::Read32(answer, wire::kTotalLength), 32u + 10 + 12);

  // Refused: freed, no retry.
  IpcDoubleRefuseEnqueue(1);
  IpcDoubleDeliver("Svc", MakeAuthorizationRequest("Client", "Svc"), 0);
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 1);
}

TEST_F(IncomingTest, HeldRequestsAreReplayedNewestFirst) {
  TestNode node;
  node.handler = [](Command* command) {
    // The code is echoed as the status, so the order of the replies can be checked as well as that
    // of the handler calls.
    command->SetStatus(command->code);
    return 1;
  };
  node.SetDispatchEnabled(0);
  for (uint32_t code : {1u, 2u, 3u}) IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", code), 0);
  EXPECT_TRUE(node.seen.empty());
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);

  EXPECT_NE(node.SetDispatchEnabled(1), 0);
  EXPECT_EQ(node.seen, (std::vector<uint32_t>{3, 2, 1}));
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 3);
  EXPECT_EQ(Sent(0).codeOrStatus, 3u);
  EXPECT_EQ(Sent(2).codeOrStatus, 1u);
  EXPECT_EQ(node.heldHead, nullptr);
}

TEST_F(IncomingTest, HandlerThatDisablesDispatchStopsTheReplay) {
  TestNode node;
  node.handler = [&](Command* command) {
    // Code 3 arrived last and is replayed first, so dispatch goes off with 2 and 1 still held. The
    // replay must look at the flag again after each handler call.
    if (command->code == 3) node.SetDispatchEnabled(0);
    return 1;
  };
  node.SetDispatchEnabled(0);
  for (uint32_t code : {1u, 2u, 3u}) IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", code), 0);

  node.SetDispatchEnabled(1);
  EXPECT_EQ(node.seen, std::vector<uint32_t>{3});
  EXPECT_EQ(node.dispatchEnabled, 0);
  // The second replay takes up where the first stopped: 2, then 1, with 3 not handled again.
  node.SetDispatchEnabled(1);
  EXPECT_EQ(node.seen, (std::vector<uint32_t>{3, 2, 1}));
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 4), 0);
  EXPECT_EQ(node.seen.back(), 4u);
  // One reply for each of the four requests, so being held twice duplicates none.
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 4);
}

TEST_F(IncomingTest, HeldRequestsGoWithTheNode) {
  {
    TestNode node;
    node.SetDispatchEnabled(0);
    IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1), 0);
    IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 2), 0);
    // Each held request keeps its message allocated until it is replayed or the node is destroyed.
    EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 2);
  }
  EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
}

// Each row takes a well-formed message and overwrites one header field, so only that field can be
// the cause of the rejection. The node must neither call the handler nor reply, and must free the
// message.
TEST_F(IncomingTest, MalformedMessagesAreFreedAndTheNodeKeepsServing) {
  struct Row {
    const char* name;
    bool authorization;
    size_t offset;
    int width;
    uint32_t value;
  };
  const Row rows[] = {
      {"request, source offset beyond the end", false, wire::kSourceOffset, 16, 0xFFF0},
      {"request, target offset beyond the end", false, wire::kTargetOffset, 16, 0xFFF0},
      {"request, item count beyond the table", false, wire::kItemCount, 16, 0x4000},
      {"request, total length below the header", false, wire::kTotalLength, 32, 8},
      {"authorization, source beyond the end", true, wire::kSourceLength, 16, 0xFFFF},
      {"authorization, target offset beyond the end", true, wire::kTargetOffset, 16, 0xFFF0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IpcDoubleReset();
    TestNode node;
    void* message = row.authorization ? MakeAuthorizationRequest("Client", "Svc")
                                      : MakeRequest("Client", "Svc", 1, {"abc"});
    // The request has a single item, so a count of 0x4000 (16384) claims a size table far longer
    // than the message.
    if (row.width == 16) {
      wire::Write16(message, row.offset, static_cast<uint16_t>(row.value));
    } else {
      wire::Write32(message, row.offset, row.value);
    }
    IpcDoubleDeliver("Svc", message, 0);
    EXPECT_TRUE(node.seen.empty());
    EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
    EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);

    // A good request on the same node shows that the rejected one left nothing behind in it.
    IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 2), 0);
    EXPECT_EQ(node.seen, std::vector<uint32_t>{2});
    EXPECT_EQ(IpcDoubleEnqueuedCount(), 1);
  }
}

TEST_F(IncomingTest, MessageOfAnotherKindIsFreed) {
  TestNode node;
  void* message = MakeRequest("Client", "Svc", 1);
  // The rest of the message stays a valid request, so the kind alone decides.
  wire::Write16(message, wire::kKind, 9);
  IpcDoubleDeliver("Svc", message, 0);
  EXPECT_TRUE(node.seen.empty());
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
}

TEST_F(IncomingTest, NodeTimerFiresAtMostOncePerTickAndDropsTheOvershoot) {
  TestNode node;
  node.SetTimer(100);
  struct Step {
    uint32_t elapsed;
    // The running total since the node was made, not the fires of this step.
    int fires;
    uint32_t remaining;
  };
  // With a period of 100, 50 + 50 reaches it exactly and fires. The tick of 350 then fires once,
  // not three times, and the countdown restarts at a full 100 rather than at 50. After 99 one
  // millisecond is left, which a tick of 0 does not use up and a tick of 1 does.
  const Step steps[] = {
      {50, 0, 50}, {50, 1, 100},  // equal fires
      {350, 2, 100},              // once, overshoot dropped
      {99, 2, 1},  {0, 2, 1},  {1, 3, 100},
  };
  for (const Step& step : steps) {
    IpcDoubleTick("Svc", step.elapsed);
    EXPECT_EQ(node.timerFires, step.fires) << "after " << step.elapsed;
    EXPECT_EQ(node.timerRemainingMs, step.remaining) << "after " << step.elapsed;
  }
  // A period of 0 turns the timer off.
  node.SetTimer(0);
  IpcDoubleTick("Svc", 1000);
  EXPECT_EQ(node.timerFires, 3);
}

TEST_F(IncomingTest, RawModeNodeGetsEverythingUnopenedAndIgnoresTicks) {
  TestNode node("Raw", 1);
  node.SetTimer(10);
  IpcDoubleTick("Raw", 1000);
  EXPECT_EQ(node.timerFires, 0);
  // The tick does not even count down: the full period is still there.
  EXPECT_EQ(node.timerRemainingMs, 10u);

  IpcDoubleDeliver("Raw", MakeRequest("Client", "Raw", 1), 42);
  IpcDoubleDeliver("Raw", MakeAuthorizationRequest("Client", "Raw"), 7);
  EXPECT_TRUE(node.seen.empty());
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
  ASSERT_EQ(node.raw.size(), 2u);
  EXPECT_EQ(node.raw[0].kind, static_cast<uint16_t>(MessageKind::Request));
  EXPECT_EQ(node.raw[1].kind, static_cast<uint16_t>(MessageKind::AuthorizationRequest));
  EXPECT_EQ(node.rawParams, (std::vector<uint32_t>{42, 7}));

  // Sending does nothing at all: the command stays the caller's.
  int destroyed = 0;
  auto* command = new RecordingCommand("raw", "Other", 1, &destroyed);
  // A marker: had the send been treated as failed, the status would have been overwritten.
  command->SetStatus(77);
  EXPECT_EQ(node.PostCommand(command, 1, 0), 0);
  EXPECT_EQ(node.SendCommand(command), 0);
  EXPECT_EQ(command->completions, 0);
  EXPECT_EQ(command->status, 77u);
  EXPECT_EQ(command->SourceName(), nullptr);
  EXPECT_EQ(destroyed, 0);
  command->flags |= FlagDeferReply;
  EXPECT_EQ(node.SendReply(command), 0);
  // Neither send nor reply took the command over, so it is deleted here.
  delete command;
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
}

TEST_F(IncomingTest, DefaultRawHookFreesTheMessage) {
  ServiceNode node("Raw", 1);
  IpcDoubleDeliver("Raw", MakeRequest("Client", "Raw", 1), 0);
  EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
}

TEST_F(IncomingTest, RegistrationLastsUntilUnregisterOrDestruction) {
  {
    TestNode node;
    EXPECT_EQ(node.IsRegistered(), 1);
    ASSERT_EQ(IpcDoubleNodeCount(), 1);
    EXPECT_STREQ(IpcDoubleNodeName(0), "Svc");
    EXPECT_EQ(IpcDoubleNodePointer(0), static_cast<void*>(&node));
    EXPECT_EQ(node.Unregister(), 1);
    EXPECT_EQ(node.IsRegistered(), 0);
    EXPECT_STREQ(node.Name(), "Svc");
    // A second call still reports success, but nothing more is deleted from the double.
    EXPECT_EQ(node.Unregister(), 1);
    EXPECT_EQ(IpcDoubleDeleteCount(), 1);
  }
  // The destructor of a node that was already unregistered must not delete it again.
  EXPECT_EQ(IpcDoubleDeleteCount(), 1);
  { TestNode node; }
  EXPECT_EQ(IpcDoubleDeleteCount(), 2);
  EXPECT_EQ(IpcDoubleNodeCount(), 0);

  // Creation is refused from here on. The node can still be built and keeps its name, and its
  // destructor has no registration to remove.
  IpcDoubleSetCreateResult(0);
  {
    TestNode node;
    EXPECT_EQ(node.IsRegistered(), 0);
    EXPECT_STREQ(node.Name(), "Svc");
  }
  EXPECT_EQ(IpcDoubleDeleteCount(), 2);
}

}  // namespace
}  // namespace nodetest
