// Requests a node sends: linking, sending, waiting, completion by reply,
// time-out, refusal and destruction, and deferred replies.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "node_test_support.h"

namespace nodetest {
namespace {

// Runs a test's function for each message the double accepts.
struct Hook {
  // Runs on the sending thread while the node is still inside its send, after the mutex is
  // released. It may therefore deliver a reply at once, before the sender has begun to wait.
  std::function<void(void*)> onEnqueue;
  // Run for each message the double refuses. Left empty, a refusal passes without effect.
  std::function<void(void*)> onRefusal;
  // The double keeps a bare pointer to this Hook, so the Hook must stay in place and alive for as
  // long as messages can be sent with it installed.
  void Install() {
    // The lambda captures nothing. The Hook comes back through the self argument.
    IpcDoubleSetEnqueueHook([](void* message, void* self) { static_cast<Hook*>(self)->Enqueued(message); },
                            this);
    IpcDoubleSetRefusalHook(
        [](void* message, void* self) {
          auto* hook = static_cast<Hook*>(self);
          if (hook->onRefusal) hook->onRefusal(message);
        },
        this);
  }
  // Counts first and calls onEnqueue last, so a thread in WaitFor may go on while onEnqueue is
  // still running.
  void Enqueued(void* message) {
    {
      // The lock ends with this block. If it were held during onEnqueue, a callback that led to
      // another accepted message would lock the same non-recursive mutex again.
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
    }
    changed.notify_all();
    if (onEnqueue) onEnqueue(message);
  }
  // Waits (with a generous safety net) until n messages were accepted.
  bool WaitFor(int n) {
    // n is a total since the Hook was made, not a number of further messages. The predicate is
    // tested before sleeping, so messages accepted before this call count too. False means the 30
    // seconds passed.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
  // Guards count, which sending threads raise while the test thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Posted to the node's own thread: deliver what the test stashed.
constexpr uint32_t kDeliverStashed = 0x7100;

// A node named "Svc" whose handler each test can replace. It also counts the messages that a
// pumping wait passes to it, and can deliver stashed messages from inside such a wait.
class SendingNode : public ServiceNode {
 public:
  SendingNode() : ServiceNode("Svc", 0) {}
  // Without a handler every command is reported as handled, with 1.
  int OnCommand(Command* command) override { return handler ? handler(command) : 1; }
  intptr_t DispatchWindowMessage(platform::ThreadMessage* msg) override {
    ++windowDispatches;
    if (msg->message == kDeliverStashed) {
      std::vector<void*> messages;
      // The list is emptied before anything is delivered. A delivery can run a handler that waits
      // and dispatches again, and that inner dispatch must not find the same messages and deliver
      // them twice.
      messages.swap(stashed);
      for (void* message : messages) IpcDoubleDeliver("Svc", message, 0);
      return 0;
    }
    // The base class runs the thread's other deliveries, such as timers.
    // DefaultPumpingDispatchRunsTheThreadsDeliveries depends on this call.
    return ServiceNode::DispatchWindowMessage(msg);
  }
  std::function<int(Command*)> handler;
  // Messages made by the test and not yet given to the node. Delivering them passes them on, so
  // nothing here frees them.
  std::vector<void*> stashed;
  int windowDispatches = 0;
};

// Walks the list without a lock, so call it only while no other thread sends or delivers.
int PendingCount(const ServiceNode& node) {
  int count = 0;
  for (PendingRequest* r = node.pendingHead; r != nullptr; r = r->next) ++count;
  return count;
}

using OutgoingTest = NodeTest;

enum class FrontEnd { Post, PostAutoDelete, Send, SendWithEvent };
// The step at which a send fails: the node was never registered, no memory was given for the
// request message, or the finished message was not accepted.
enum class Failure { Unregistered, NoRequestBuilt, Refused };

// Runs all twelve pairs of failure and front end. Each must complete the command exactly once and
// leave no pending entry, message, set event or wake behind.
TEST_F(OutgoingTest, FailedSendCompletesWithSendFailedAndDoesNotWait) {
  const FrontEnd frontEnds[] = {FrontEnd::Post, FrontEnd::PostAutoDelete, FrontEnd::Send,
                                FrontEnd::SendWithEvent};
  const Failure failures[] = {Failure::Unregistered, Failure::NoRequestBuilt, Failure::Refused};
  for (Failure failure : failures) {
    for (FrontEnd frontEnd : frontEnds) {
      SCOPED_TRACE(testing::Message() << "failure " << static_cast<int>(failure) << ", front end "
                                      << static_cast<int>(frontEnd));
      IpcDoubleReset();
      CompletionLog().clear();
      CompletionStatuses().clear();
      // Must come before the node is made, because the constructor does the registering.
      if (failure == Failure::Unregistered) IpcDoubleSetCreateResult(0);
      SendingNode node;
      // Set only once the node exists, so that the refusal hits the send and not the node's
      // construction.
      IpcDoubleRefuseAllocations(failure == Failure::NoRequestBuilt);
      IpcDoubleRefuseEnqueue(failure == Failure::Refused);
      EventSemaphore event(0);
      int destroyed = 0;
      auto* command = new RecordingCommand("c", "Other", 1, &destroyed);
      int result = 0;
      switch (frontEnd) {
        case FrontEnd::Post: result = node.PostCommand(command, 0, 0); break;
        case FrontEnd::PostAutoDelete: result = node.PostCommand(command, 1, 0); break;
        case FrontEnd::Send: result = node.SendCommand(command); break;
        case FrontEnd::SendWithEvent: result = node.SendCommandWithEvent(command, &event); break;
      }
      IpcDoubleRefuseAllocations(0);
      IpcDoubleRefuseEnqueue(0);

      // The result is 1 even though nothing was sent. The failure shows only in the status the
      // command completes with.
      EXPECT_EQ(result, 1);
      EXPECT_EQ(CompletionLog(), std::vector<std::string>{"c"});
      EXPECT_EQ(CompletionStatuses(), std::vector<uint32_t>{StatusSendFailed});
      EXPECT_EQ(destroyed, frontEnd == FrontEnd::PostAutoDelete ? 1 : 0);
      EXPECT_EQ(node.pendingHead, nullptr);
      EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
      EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
      // Neither the event nor a wake is used on this path.
      EXPECT_EQ(event.TryWait(0), 0);
      EXPECT_EQ(DrainThreadQueue(), 0);
      // With auto-delete the node has already destroyed the command, so deleting it here would
      // free it twice. In the other cases the test still owns it.
      if (frontEnd != FrontEnd::PostAutoDelete) delete command;
    }
  }
}

// Follows one posted request from the pending list to its reply, once with the command kept by the
// caller and once with it deleted by the node.
TEST_F(OutgoingTest, PostedRequestCompletesWithItsReply) {
  for (int autoDelete : {0, 1}) {
    SCOPED_TRACE(autoDelete);
    IpcDoubleReset();
    CompletionLog().clear();
    CompletionStatuses().clear();
    SendingNode node;
    int destroyed = 0;
    auto* command = new RecordingCommand("c", "Other::HOST", 0x42, &destroyed);
    command->SetSourceName("Someone");
    command->AddRequestData("req", 3);
    EXPECT_EQ(node.PostCommand(command, autoDelete, 0), 1);
    EXPECT_EQ(PendingCount(node), 1);
    EXPECT_EQ(node.pendingHead->autoDelete, autoDelete);
    // A posted request has no waiter, so its entry names neither a flag to set nor a thread to
    // wake.
    EXPECT_EQ(node.pendingHead->doneFlag, nullptr);
    EXPECT_EQ(node.pendingHead->waitingThreadId, 0u);

    ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
    Decoded request = Sent(0);
    EXPECT_EQ(request.kind, static_cast<uint16_t>(MessageKind::Request));
    EXPECT_EQ(request.codeOrStatus, 0x42u);
    EXPECT_EQ(request.source, "Svc");  // whatever the caller set
    EXPECT_EQ(request.target, "Other::HOST");
    EXPECT_EQ(request.items, std::vector<std::string>{"req"});
    EXPECT_EQ(IpcDoubleEnqueue2Count(), 0);

    // The reply is built from the recorded request and so carries its message id, by which the
    // node finds the pending entry.
    IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(0), 9, {"answer"}), 0);
    EXPECT_EQ(node.pendingHead, nullptr);
    EXPECT_EQ(CompletionStatuses(), std::vector<uint32_t>{9});
    EXPECT_EQ(destroyed, autoDelete);
    // With auto-delete the command no longer exists here, and only the log, the statuses and the
    // counter can be read.
    if (autoDelete == 0) {
      ASSERT_EQ(command->replyCount, 1u);
      // The item is six bytes long without a terminator, so the string is built from its size.
      EXPECT_EQ(std::string(static_cast<char*>(command->ReplyData(0)), command->ReplySize(0)),
                "answer");
      delete command;
    }
    // No one waits, so no wake.
    EXPECT_EQ(DrainThreadQueue(), 0);
  }
}

TEST_F(OutgoingTest, RepliesAreMatchedByIdWhateverTheirKind) {
  SendingNode node;
  RecordingCommand plain("plain", "Other");
  SendAuthorizationCommand* auth = nullptr;
  struct AuthCommand : SendAuthorizationCommand {
    AuthCommand() : SendAuthorizationCommand(3) { SetTargetName("Other"); }
    void OnComplete() override {
      CompletionLog().push_back("auth");
      CompletionStatuses().push_back(status);
    }
  } authCommand;
  auth = &authCommand;
  node.PostCommand(&plain, 0, 0);
  node.PostCommand(auth, 0, 0);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 2);
  EXPECT_EQ(Sent(1).kind, static_cast<uint16_t>(MessageKind::AuthorizationRequest));

  // An AuthorizationReply answers the plain request and a Reply the other.
  void* toPlain = MakeReplyTo(IpcDoubleEnqueued(0), 0, {}, MessageKind::AuthorizationReply);
  void* authAsRequest = IpcDoubleEnqueued(1);
  // Changed only after the kind was checked above. MakeReplyTo parses the request with a plain
  // Command, so the recorded message is made to look like a plain request first.
  wire::Write16(authAsRequest, wire::kKind, 0);
  void* toAuth = MakeReplyTo(authAsRequest, 6, {}, MessageKind::Reply);
  // Delivered in the opposite order to the sends, and with different statuses, 6 and 0. Matching
  // by position instead of by id would swap them.
  IpcDoubleDeliver("Svc", toAuth, 0);
  IpcDoubleDeliver("Svc", toPlain, 0);
  EXPECT_EQ(CompletionLog(), (std::vector<std::string>{"auth", "plain"}));
  EXPECT_EQ(CompletionStatuses(), (std::vector<uint32_t>{6, 0}));
}

TEST_F(OutgoingTest, RepliesThatMatchNothingOrCannotBeReadLeaveThePendingListAlone) {
  SendingNode node;
  RecordingCommand command("c", "Other");
  node.PostCommand(&command, 0, 0);
  // Still held by the double, so several replies can be made from the same request.
  void* request = IpcDoubleEnqueued(0);

  // Another node's reply.
  void* stranger = MakeReplyTo(request, 1);
  // No pending request has this id, as only one request was sent.
  wire::Write32(stranger, wire::kMessageId, command.messageId + 1000);
  IpcDoubleDeliver("Svc", stranger, 0);
  // A reply whose name starts past its end, and one whose item runs past it.
  void* broken = MakeReplyTo(request, 2, {"x"});
  // 0xFFF0 is 65520, far beyond the end of this small message.
  wire::Write16(broken, wire::kTargetOffset, 0xFFF0);
  IpcDoubleDeliver("Svc", broken, 0);
  broken = MakeReplyTo(request, 2, {"x"});
  // The first entry of the size table now claims 65536 bytes for an item of one byte.
  wire::Write32(broken, wire::Read16(broken, wire::kSizeTableOffset), 0x10000);
  IpcDoubleDeliver("Svc", broken, 0);
  // The rejected replies must also have been freed: TearDown would count a kept one as a leak.
  EXPECT_EQ(command.completions, 0);
  EXPECT_EQ(PendingCount(node), 1);

  // The same request can still be answered, which shows that its entry survived all three rejected
  // replies.
  IpcDoubleDeliver("Svc", MakeReplyTo(request, 3), 0);
  EXPECT_EQ(command.completions, 1);
  EXPECT_EQ(command.statusAtCompletion, 3u);
}

// A request times out when a tick is greater than the time it has left; otherwise the tick is
// subtracted.
TEST_F(OutgoingTest, TimeOutsCountDownOnTicks) {
  struct Row {
    uint32_t timeoutMs;
    std::vector<unsigned long> ticks;
    int timesOutOnTick;  // index into ticks, -1 for never
    uint32_t leftAfterwards;
  };
  // In the first row 100 - 100 leaves 0, the tick of 0 is not greater than 0, and the tick of 1
  // is, so the time-out falls on index 2. Neither 0 nor 0xFFFFFFFF means "no limit": a time-out of
  // 0 ends on the first tick above 0, and the largest value is counted down like any other.
  const Row rows[] = {
      {100, {100, 0, 1}, 2, 0},  // equal leaves 0; a zero tick times nothing out
      {100, {99}, -1, 1},
      {100, {101}, 0, 0},
      {0, {0, 0}, -1, 0},
      {0, {1}, 0, 0},
      {0xFFFFFFFF, {0xFFFFFFFF}, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.timeoutMs);
    IpcDoubleReset();
    SendingNode node;
    RecordingCommand command("c", "Other");
    command.SetTimeoutMs(row.timeoutMs);
    node.PostCommand(&command, 0, 0);
    for (size_t i = 0; i < row.ticks.size(); ++i) {
      IpcDoubleTick("Svc", row.ticks[i]);
      bool due = row.timesOutOnTick >= 0 && static_cast<int>(i) >= row.timesOutOnTick;
      EXPECT_EQ(command.completions, due ? 1 : 0) << "tick " << i;
    }
    if (row.timesOutOnTick >= 0) {
      EXPECT_EQ(command.statusAtCompletion, StatusTimedOut);
      // Arriving after its time-out, the reply is freed without effect.
      IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(0), 5), 0);
      EXPECT_EQ(command.completions, 1);
      EXPECT_EQ(command.status, StatusTimedOut);
    } else {
      EXPECT_EQ(command.timeoutMs, row.leftAfterwards);
      // The answer also unlinks the request. That is needed because command is destroyed before
      // node, whose destructor completes whatever is still pending.
      IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(0), 5), 0);
      EXPECT_EQ(command.statusAtCompletion, 5u);
    }
  }
}

// New requests are linked at the head, so a tick meets them as d, c, b, a.
TEST_F(OutgoingTest, RequestsTimingOutOnOneTickCompleteNewestFirst) {
  SendingNode node;
  int destroyed = 0;
  RecordingCommand a("a", "Other"), b("b", "Other"), c("c", "Other");
  a.SetTimeoutMs(50);
  b.SetTimeoutMs(500);
  c.SetTimeoutMs(60);
  // On the heap because it is posted with auto-delete, which destroys it after completion.
  auto* d = new RecordingCommand("d", "Other", 1, &destroyed);
  d->SetTimeoutMs(10);
  node.PostCommand(&a, 0, 0);
  node.PostCommand(&b, 0, 0);
  node.PostCommand(&c, 0, 0);
  node.PostCommand(d, 1, 0);
  // 100 exceeds the 10, 60 and 50 of d, c and a. It does not exceed the 500 of b, which keeps 400.
  IpcDoubleTick("Svc", 100);
  EXPECT_EQ(CompletionLog(), (std::vector<std::string>{"d", "c", "a"}));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(PendingCount(node), 1);
  EXPECT_EQ(b.timeoutMs, 400u);
  // One more than the 400 that b has left; a tick of exactly 400 would only have brought it to 0.
  IpcDoubleTick("Svc", 401);
  EXPECT_EQ(b.statusAtCompletion, StatusTimedOut);
}

TEST_F(OutgoingTest, CompletionHookMaySendAgainDuringATick) {
  // A retry linked at the head while the tick completes is not counted down
  // or timed out by the same tick.
  SendingNode node;
  struct Retrying : RecordingCommand {
    Retrying(ServiceNode* node) : RecordingCommand("first", "Other"), node(node) {}
    void OnComplete() override {
      RecordingCommand::OnComplete();
      // Sends the retry on the first completion only.
      if (completions == 1) {
        retry.SetTimeoutMs(5);
        node->PostCommand(&retry, 0, 0);
      }
    }
    ServiceNode* node;
    RecordingCommand retry{"retry", "Other"};
  } first(&node);
  first.SetTimeoutMs(1);
  node.PostCommand(&first, 0, 0);
  // 10 exceeds the 1 of first, and would also exceed the 5 of the retry. If the running tick
  // looked at the retry as well, the log would already hold both names.
  IpcDoubleTick("Svc", 10);
  EXPECT_EQ(CompletionLog(), std::vector<std::string>{"first"});
  EXPECT_EQ(first.retry.timeoutMs, 5u);
  IpcDoubleTick("Svc", 10);
  EXPECT_EQ(CompletionLog(), (std::vector<std::string>{"first", "retry"}));
}

TEST_F(OutgoingTest, EnqueueMessage2IsUsedWhenAskedFor) {
  // Never answered: they outlive the node, whose destruction completes them.
  RecordingCommand first("first", "Other"), second("second", "Other");
  SendingNode node;
  node.PostCommand(&first, 0, 1);
  EXPECT_EQ(IpcDoubleEnqueue2Count(), 1);
  EXPECT_EQ(IpcDoubleLastEnqueue2Option(), 1u);
  node.PostCommand(&second, 0, 0);
  // The second send went through the ordinary entry, so this count stays at 1. The double records
  // messages from both entries in one list, which now holds two.
  EXPECT_EQ(IpcDoubleEnqueue2Count(), 1);
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 2);
}

TEST_F(OutgoingTest, GlobalTimeoutReplacesTheRequestsOwn) {
  IpcDoubleOverrideGlobalTimeout(1, 50);
  SendingNode node;
  RecordingCommand command("c", "Other");
  node.PostCommand(&command, 0, 0);
  // The send writes the global value into the command itself, and the ticks count down from there:
  // 50 leaves 0, and 1 more times it out.
  EXPECT_EQ(command.timeoutMs, 50u);
  IpcDoubleTick("Svc", 50);
  EXPECT_EQ(command.completions, 0);
  IpcDoubleTick("Svc", 1);
  EXPECT_EQ(command.statusAtCompletion, StatusTimedOut);
}

// A request can be completed by a tick while its own send is still running. When the send is then
// refused, it must see that the entry is gone and leave the command alone, since with auto-delete
// the command is already destroyed.
TEST_F(OutgoingTest, RefusedSendAfterATickTimedTheRequestOutCompletesItOnce) {
  for (int wait : {0, 1}) {
    for (int autoDelete : {0, 1}) {
      if (wait != 0 && autoDelete != 0) continue;  // waiting sends never auto-delete
      SCOPED_TRACE(testing::Message() << "wait " << wait << " autoDelete " << autoDelete);
      IpcDoubleReset();
      CompletionLog().clear();
      CompletionStatuses().clear();
      SendingNode node;
      Hook hook;
      hook.Install();
      // Between linking and the refused send, a tick takes the request.
      hook.onRefusal = [](void*) { IpcDoubleTick("Svc", 0xFFFFFFFF); };
      IpcDoubleRefuseEnqueue(1);
      int destroyed = 0;
      auto* command = new RecordingCommand("c", "Other", 1, &destroyed);
      command->SetTimeoutMs(1);
      EXPECT_EQ(wait ? node.SendCommand(command) : node.PostCommand(command, autoDelete, 0), 1);
      // One status only, and it is the time-out. A second completion by the failed send would add
      // StatusSendFailed.
      EXPECT_EQ(CompletionStatuses(), std::vector<uint32_t>{StatusTimedOut});
      EXPECT_EQ(destroyed, autoDelete);
      EXPECT_EQ(node.pendingHead, nullptr);
      EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, 0);
      if (autoDelete == 0) delete command;
    }
  }
}

TEST_F(OutgoingTest, SendCommandAnsweredAtOnceStillLeavesAWake) {
  SendingNode node;
  Hook hook;
  hook.Install();
  // The reply arrives inside the enqueue call, before SendCommand starts to wait.
  hook.onEnqueue = [](void* request) { IpcDoubleDeliver("Svc", MakeReplyTo(request, 4, {"r"}), 0); };
  RecordingCommand command("c", "Other");
  EXPECT_EQ(node.SendCommand(&command), 1);
  EXPECT_EQ(command.status, 4u);
  // The request was already done when the wait began, so no message was pumped.
  EXPECT_EQ(node.windowDispatches, 0);
  // Posted although no one needed it; dispatching it has no effect.
  EXPECT_EQ(DrainThreadQueue(), 1);
}

TEST_F(OutgoingTest, WaitingSendsWakeWhenAnotherThreadCompletes) {
  for (bool withEvent : {false, true}) {
    SCOPED_TRACE(withEvent);
    IpcDoubleReset();
    SendingNode node;
    Hook hook;
    hook.Install();
    // Already set: the send must reset it before waiting.
    EventSemaphore event(1);
    RecordingCommand command("c", "Other");
    int result = 0;
    std::thread sender([&] {
      result = withEvent ? node.SendCommandWithEvent(&command, &event) : node.SendCommand(&command);
    });
    // Until the message is accepted there is no request at index 0 to answer.
    ASSERT_TRUE(hook.WaitFor(1));
    IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(0), 8), 0);
    // The sender thread writes result and the command is completed for it, so both are read only
    // after the join.
    sender.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(command.statusAtCompletion, 8u);
    if (withEvent) {
      // The event is still set after the wait: waking a waiter does not use it up.
      EXPECT_EQ(event.TryWait(0), 1);
    }
  }
}

// Delivering request 1 runs the handler, which sends to "Other" and waits. That wait dispatches
// the stash, so request 2 is handled and answered at depth 2. Then the reply from "Other" ends the
// wait and request 1 is answered last.
TEST_F(OutgoingTest, SendInsideAHandlerRunsNestedDispatchWhileItWaits) {
  SendingNode node;
  Hook hook;
  hook.Install();
  int depth = 0;
  int deepest = 0;
  node.handler = [&](Command* command) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (command->code == 1) {
      // May live on the stack because SendCommand returns only once the command is complete.
      RecordingCommand sub("sub", "Other", 0x20);
      EXPECT_EQ(node.SendCommand(&sub), 1);
      command->AddReplyData(sub.ReplyData(0), sub.ReplySize(0));
    }
    command->SetStatus(command->code);
    --depth;
    return 1;
  };
  hook.onEnqueue = [&](void* message) {
    // The node's replies to "Client" pass through this hook too and must not be answered.
    if (Decode(message).target != "Other") return;
    // While the outer handler waits: another request comes in, then the reply.
    node.stashed.push_back(MakeRequest("Client", "Svc", 2));
    node.stashed.push_back(MakeReplyTo(message, 0, {"from other"}));
    // Posted instead of delivered here, so that the messages arrive while the handler waits and
    // not inside the enqueue call.
    platform::PostThreadMessage(platform::CurrentThreadId(), kDeliverStashed);
  };
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1), 0);

  EXPECT_EQ(deepest, 2);
  EXPECT_GE(node.windowDispatches, 1);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 3);
  EXPECT_EQ(Sent(0).target, "Other");
  EXPECT_EQ(Sent(1).codeOrStatus, 2u);  // the nested request's reply first
  EXPECT_EQ(Sent(2).codeOrStatus, 1u);
  EXPECT_EQ(Sent(2).items, std::vector<std::string>{"from other"});
}

TEST_F(OutgoingTest, DefaultPumpingDispatchRunsTheThreadsDeliveries) {
  // The reply comes from a delivery of the waiting thread's own queue, as
  // the IPC service's sockets do.
  SendingNode node;
  Hook hook;
  hook.Install();
  struct Delivery {
    void* reply = nullptr;
    uint64_t timer = 0;
  } delivery;
  hook.onEnqueue = [&](void* request) {
    delivery.reply = MakeReplyTo(request, 12);
    delivery.timer = platform::StartTimer(
        1,
        [](void* context, uint32_t) {
          auto* d = static_cast<Delivery*>(context);
          // Stopped at its first run, so the timer does not fire again after the test is over.
          platform::StopTimer(d->timer);
          if (d->reply != nullptr) IpcDoubleDeliver("Svc", d->reply, 0);
          // The message now belongs to the node. Should the timer run once more, the null keeps it
          // from being delivered twice.
          d->reply = nullptr;
        },
        &delivery);
    ASSERT_NE(delivery.timer, 0u);
  };
  RecordingCommand command("c", "Other");
  EXPECT_EQ(node.SendCommand(&command), 1);
  EXPECT_EQ(command.statusAtCompletion, 12u);
}

TEST_F(OutgoingTest, DeferredReplyIsSentWithSendReply) {
  for (int refused : {0, 1}) {
    SCOPED_TRACE(refused);
    IpcDoubleReset();
    SendingNode node;
    Command* kept = nullptr;
    node.handler = [&](Command* command) {
      command->flags |= FlagDeferReply;
      // With the flag set the node neither replies nor destroys the command when the handler
      // returns, so the pointer stays usable until SendReply takes it.
      kept = command;
      return 1;
    };
    uint32_t id = 0;
    IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc::HOST", 3, {}, &id), 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);

    kept->SetStatus(4);
    kept->AddReplyData("late", 4);
    IpcDoubleRefuseEnqueue(refused);
    // Returns 1 for the refused message as well. In both cases the command is used up and must not
    // be touched or deleted afterwards.
    EXPECT_EQ(node.SendReply(kept), 1);  // and the command is gone
    IpcDoubleRefuseEnqueue(0);
    ASSERT_EQ(IpcDoubleEnqueuedCount(), refused ? 0 : 1);
    if (!refused) {
      Decoded reply = Sent(0);
      EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::Reply));
      EXPECT_EQ(reply.messageId, id);
      // The plain node name, although the request was addressed to "Svc::HOST".
      EXPECT_EQ(reply.source, "Svc");
      EXPECT_EQ(reply.target, "Client");
      EXPECT_EQ(reply.codeOrStatus, 4u);
      EXPECT_EQ(reply.items, std::vector<std::string>{"late"});
    }
  }
}

// A result of 0 means the caller still owns the command. Both commands here are on the stack, so
// SendReply must not delete them.
TEST_F(OutgoingTest, SendReplyWithoutADeferredReplyLeavesTheCommandAlone) {
  SendingNode node;
  Command notDeferred(1);
  EXPECT_EQ(node.SendReply(&notDeferred), 0);
  Command deferred(1);
  deferred.flags |= FlagDeferReply;
  // The flag is set this time, but without memory no reply message can be built.
  IpcDoubleRefuseAllocations(1);
  EXPECT_EQ(node.SendReply(&deferred), 0);
  IpcDoubleRefuseAllocations(0);
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 0);
}

// Covers the four ways a request can be pending: posted, posted with auto-delete, waiting on an
// event, and waiting in a message pump.
TEST_F(OutgoingTest, DestroyedNodeCompletesWhatIsStillPending) {
  // On the heap so that it can be destroyed while two threads still wait in its sends.
  auto* node = new SendingNode;
  Hook hook;
  hook.Install();
  int destroyed = 0;
  RecordingCommand posted("posted", "Other");
  node->PostCommand(&posted, 0, 0);
  node->PostCommand(new RecordingCommand("owned", "Other", 1, &destroyed), 1, 0);
  EventSemaphore event(0);
  RecordingCommand withEvent("event", "Other"), pumping("pumping", "Other");
  int results[2] = {0, 0};
  std::thread eventWaiter([&] { results[0] = node->SendCommandWithEvent(&withEvent, &event); });
  std::thread pumpingWaiter([&] { results[1] = node->SendCommand(&pumping); });
  // All four requests must be accepted before the node goes, or a sender could start using a node
  // that no longer exists.
  ASSERT_TRUE(hook.WaitFor(4));

  delete node;
  eventWaiter.join();
  pumpingWaiter.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(destroyed, 1);
  // Only the number is checked, because the two threads may send in either order.
  EXPECT_EQ(CompletionLog().size(), 4u);
  for (uint32_t status : CompletionStatuses()) EXPECT_EQ(status, StatusSendFailed);
  EXPECT_EQ(IpcDoubleDeleteCount(), 1);
}

// Bodies of the death tests, run in the child process.
void SendAndQuitWhileWaiting() {
  SendingNode node;
  // Runs on the sending thread, so the quit message lands in the queue that SendCommand is about
  // to pump. No reply ever comes, and the quit message is what the wait finds.
  IpcDoubleSetEnqueueHook([](void*, void*) { platform::PostQuitMessage(0); }, nullptr);
  RecordingCommand command("c", "Other");
  node.SendCommand(&command);
}

void TwoWaitsOnOneEventOnlyOneAnswered() {
  SendingNode node;
  Hook hook;
  hook.Install();
  EventSemaphore shared(0);
  RecordingCommand first("first", "Other");
  RecordingCommand second("second", "Other");
  std::thread a([&] { node.SendCommandWithEvent(&first, &shared); });
  // The second thread starts only after the first request is recorded, which makes index 0 certain
  // to be the first one.
  if (!hook.WaitFor(1)) return;
  std::thread b([&] { node.SendCommandWithEvent(&second, &shared); });
  if (!hook.WaitFor(2)) return;
  // Only the first is answered; the event wakes both.
  IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(0), 0), 0);
  a.join();
  // Not expected to return: the second wait wakes with its request still pending, and that ends
  // the process.
  b.join();
}

using OutgoingDeathTest = OutgoingTest;

TEST_F(OutgoingDeathTest, QuitDuringAPumpingWaitEndsTheProcessWithCode1) {
  // This style runs the test binary afresh for the child instead of going on from a plain fork,
  // which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Returning would exit with 3: only the wait may end the process.
  EXPECT_EXIT({ SendAndQuitWhileWaiting(); std::_Exit(3); }, testing::ExitedWithCode(1), "");
}

TEST_F(OutgoingDeathTest, TwoWaitsOnOneEventEndTheProcessWhenOnlyOneIsDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As above, an exit with 3 would mean that both waits had returned.
  EXPECT_EXIT({ TwoWaitsOnOneEventOnlyOneAnswered(); std::_Exit(3); },
              testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace nodetest
