// The UPSWatch node on the real IPC library, in this process: the node on a
// thread of its own, as in the program, and a subscriber node on the test's
// thread. Readings are fed to the node's UPS set on the node's thread.
#include "watch_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
#include "temp_folder.h"
#include "test_readings.h"
#include "upswatch/protocol.h"

namespace upswatch {
namespace {

using Items = std::vector<std::string>;

constexpr uint32_t kLimitMs = 10000;  // a safety bound on every wait, never a measurement

// A node that records the notifications it gets and answers each with
// `answer`.
class TestSubscriber : public ServiceNode {
 public:
  explicit TestSubscriber(const std::string& name) : ServiceNode(name.c_str(), 0) {}
  int OnCommand(Command* command) override {
    if (command->code == WatchNotifyCommand) {
      Items items;
      for (uint32_t i = 0; i < command->requestCount; ++i) {
        items.emplace_back(static_cast<const char*>(command->RequestData(i)),
                           command->RequestSize(i));
      }
      notifications.push_back(items);
    }
    command->status = answer;
    return 1;
  }

  // Runs this thread's messages until done() or the bound, which is on the
  // real clock: a stepped one stands still, and a wait for a message by it
  // would last until the next message.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    const uint32_t waitMs = platform::TestClockInUse() ? 0 : 50;
    platform::ThreadMessage msg;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (platform::WaitMessage(&msg, waitMs) == 1) platform::DispatchMessage(&msg);
    }
    return true;
  }

  uint32_t Ask(const std::string& target, uint32_t code, const Items& items, Items* reply) {
    Command command(code);
    command.SetTargetName(target.c_str());
    command.SetTimeoutMs(kLimitMs);
    for (const std::string& item : items) command.AddRequestData(item.data(), item.size());
    SendCommand(&command);
    if (reply != nullptr) {
      for (uint32_t i = 0; i < command.replyCount; ++i) {
        reply->emplace_back(static_cast<const char*>(command.ReplyData(i)),
                            command.ReplySize(i));
      }
    }
    return command.status;
  }

  std::vector<Items> notifications;
  uint32_t answer = 0;
};

class WatchNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dir = testsupport::MakeTempFolder("upswatch-node", 0, &why);
    ASSERT_FALSE(dir.empty()) << why;
    setenv("WQXIPC_DIR", dir.c_str(), 1);
    nodeName = "UPSWatch-test-" + std::to_string(getpid());
    std::promise<bool> registered;
    std::future<bool> started = registered.get_future();
    thread = std::thread([this, &registered] {
      node = new WatchNode(nodeName.c_str(), &set, SubscriptionCaps{4, 4, 4});
      if (configure) configure(node);
      nodeThread = platform::CurrentThreadId();
      platform::EnsureThreadQueue();
      const bool ok = node->IsRegistered() != 0;
      registered.set_value(ok);
      if (ok) node->Run();
      delete node;
    });
    running = started.get();
    ASSERT_TRUE(running);
  }

  void TearDown() override {
    StopNode();
    if (!dir.empty()) testsupport::RemoveTempFolder(dir);
  }

  void StopNode() {
    if (running) OnNode([] { platform::PostQuitMessage(0); });
    running = false;
    if (thread.joinable()) thread.join();
  }

  // Runs work on the node's thread, between its messages, and waits for it.
  void OnNode(std::function<void()> work) {
    struct Job {
      std::function<void()> work;
      std::promise<void> done;
    };
    auto* job = new Job{std::move(work), {}};
    std::future<void> done = job->done.get_future();
    auto run = [](void* context, uint32_t events) {
      auto* held = static_cast<Job*>(context);
      if ((events & platform::kTaskDropped) == 0) held->work();
      held->done.set_value();
      delete held;
    };
    ASSERT_TRUE(platform::PostTask(nodeThread, run, job));
    done.wait();
  }

  size_t Subscribers() {
    size_t count = 0;
    OnNode([&] { count = node->Subscriptions().Size(); });
    return count;
  }

  bool Subscribed(const std::string& name) {
    bool found = false;
    OnNode([&] { found = node->Subscriptions().Find(name) != nullptr; });
    return found;
  }

  // Waits, on the real clock, until done() holds; false at the bound.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Until the node has a notification out to the subscriber name.
  bool WaitOutstanding(const std::string& name) {
    return WaitUntil([&] {
      bool outstanding = false;
      OnNode([&] {
        const Subscriber* subscriber = node->Subscriptions().Find(name);
        outstanding = subscriber != nullptr && subscriber->outstanding;
      });
      return outstanding;
    });
  }

  // Set on the node's thread before it runs (SetTimes).
  std::function<void(WatchNode*)> configure;

  std::string dir, nodeName;
  UpsSet set{{Ups("a@h1"), Ups("b@h2")}, 10000};
  WatchNode* node = nullptr;
  platform::ThreadId nodeThread = 0;
  std::thread thread;
  bool running = false;
};

TEST_F(WatchNodeTest, TheReplyComesFirstThenTheFullStateThenEachChange) {
  TestSubscriber client("client-" + std::to_string(getpid()));
  ASSERT_TRUE(client.IsRegistered());
  Items reply;
  ASSERT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {"var=ups.status"}, &reply), kWatchOk);
  EXPECT_EQ(reply, Items{"lease_s=60"});
  // Nothing was dispatched while the request waited for its reply.
  EXPECT_TRUE(client.notifications.empty());

  ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 1; }));
  EXPECT_EQ(client.notifications[0],
            (Items{"seq=1", "full=1", "ups=a@h1:3493", "description=", "readiness=303",
                   "age_ms=", "problem=no answer from upsd yet", "ups=b@h2:3493",
                   "description=", "readiness=303", "age_ms=",
                   "problem=no answer from upsd yet"}));

  OnNode([&] { set.Update(1, MakeReading({{"ups.status", "OB"}, {"ups.load", "3"}}), 1000); });
  ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 2; }));
  EXPECT_EQ(client.notifications[1],
            (Items{"seq=2", "full=0", "ups=b@h2:3493", "description=Simulated UPS",
                   "readiness=302", client.notifications[1][5], "var:ups.status=OB"}));

  // A change its filter does not cover sends it nothing.
  OnNode([&] { set.Update(1, MakeReading({{"ups.status", "OB"}, {"ups.load", "30"}}), 2000); });
  OnNode([&] { set.Update(0, MakeReading({{"ups.status", "OL"}}), 2000); });
  ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 3; }));
  EXPECT_EQ(client.notifications[2][2], "ups=a@h1:3493");
  EXPECT_EQ(client.notifications[2].size(), 7u);

  EXPECT_EQ(client.Ask(nodeName, WatchUnsubscribeCommand, {}, nullptr), kWatchOk);
  EXPECT_EQ(Subscribers(), 0u);
}

TEST_F(WatchNodeTest, ASubscriberThatRefusesANotificationIsDropped) {
  TestSubscriber client("refuser-" + std::to_string(getpid()));
  client.answer = 1;
  ASSERT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {}, nullptr), kWatchOk);
  ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 1; }));
  ASSERT_TRUE(client.PumpUntil([&] { return Subscribers() == 0; }));
}

TEST_F(WatchNodeTest, TheNodeMayGoWhileANotificationIsOut) {
  TestSubscriber client("silent-" + std::to_string(getpid()));
  ASSERT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {}, nullptr), kWatchOk);
  // The client does not read its queue, so the full notification stays
  // unanswered while the node is destroyed and fails what it has pending.
  const std::string name = "silent-" + std::to_string(getpid());
  bool outstanding = false;
  const uint64_t end = platform::MonotonicMs() + kLimitMs;
  while (!outstanding && platform::MonotonicMs() < end) {
    OnNode([&] {
      const Subscriber* subscriber = node->Subscriptions().Find(name);
      outstanding = subscriber != nullptr && subscriber->outstanding;
    });
  }
  ASSERT_TRUE(outstanding);
  StopNode();
  // Its notification is still delivered; the answer finds nobody waiting.
  ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 1; }));
}

TEST_F(WatchNodeTest, ASubscriptionCountsAgainstTheUserOfItsNodesLockFile) {
  const std::string name = "owned-" + std::to_string(getpid());
  TestSubscriber client(name);
  ASSERT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {}, nullptr), kWatchOk);
  std::string owner;
  bool remote = true;
  OnNode([&] {
    const Subscriber* subscriber = node->Subscriptions().Find(name);
    if (subscriber == nullptr) return;
    owner = subscriber->owner;
    remote = subscriber->remote;
  });
  EXPECT_EQ(owner, "user:" + std::to_string(geteuid()));
  EXPECT_FALSE(remote);
  // The lock file the library made, and no other file, tells.
  EXPECT_EQ(LockFileOwner(name), std::to_string(geteuid()));
  EXPECT_EQ(LockFileOwner("no-such-node"), "");
  ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 1; }));
  EXPECT_EQ(client.Ask(nodeName, WatchUnsubscribeCommand, {}, nullptr), kWatchOk);
}

// The same node with the platform's clock stepped by the test, so that the
// IPC library's time-out of a notification passes without waiting for it.
class WatchNodeSteppedTest : public WatchNodeTest {
 protected:
  void SetUp() override {
    platform::UseTestClock(platform::MonotonicNs());
    WatchNodeTest::SetUp();
  }
  void TearDown() override {
    WatchNodeTest::TearDown();
    platform::UseRealClock();
  }

  // A subscriber that subscribes and never reads its queue again: one that
  // vanished right after subscribing, or that never answers, looks the same to
  // the node. It is freed once its first notification times out, by the
  // stepped clock, before its lease of 10 s ends.
  void ExpectTheMuteIsFreedAfter(uint64_t stepMs) {
    const std::string name = "mute-" + std::to_string(getpid());
    TestSubscriber client(name);
    ASSERT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {"lease_s=10"}, nullptr), kWatchOk);
    ASSERT_TRUE(WaitOutstanding(name));
    EXPECT_EQ(Subscribers(), 1u);
    platform::AdvanceTestClock(stepMs * 1000000ull);
    EXPECT_TRUE(WaitUntil([&] { return Subscribers() == 0; }))
        << "its place is held until its lease ends";
    // The notification still sits in its queue; answered now, it finds nobody waiting.
    ASSERT_TRUE(client.PumpUntil([&] { return client.notifications.size() == 1; }));
  }
};

TEST_F(WatchNodeSteppedTest, ASubscriberThatNeverAnswersIsFreedAtItsFirstNotification) {
  ExpectTheMuteIsFreedAfter(WatchNode::kNotifyTimeoutMs + 1000);
}

// The leases and the ages of readings go by the clock of the node's timer:
// the program's waits of seconds are steps here.
TEST_F(WatchNodeSteppedTest, LeasesRunOutAndReadingsAgeAsTheClockIsStepped) {
  const std::string briefName = "brief-" + std::to_string(getpid());
  const std::string lastingName = "lasting-" + std::to_string(getpid());
  TestSubscriber brief(briefName), lasting(lastingName);
  ASSERT_EQ(brief.Ask(nodeName, WatchSubscribeCommand, {"lease_s=5"}, nullptr), kWatchOk);
  ASSERT_EQ(lasting.Ask(nodeName, WatchSubscribeCommand, {"lease_s=60"}, nullptr), kWatchOk);
  // The full notifications first: a change that comes before one is taken
  // is in it, and no second notification would follow.
  ASSERT_TRUE(brief.PumpUntil([&] {
    return brief.notifications.size() == 1 && lasting.notifications.size() == 1;
  }));
  // Both answer what they are sent, so only a lease can end them.
  OnNode([&] {
    set.Update(0, MakeReading({{"ups.status", "OL"}}, ups_reading::kReady, "", 100), NowMs());
  });
  ASSERT_TRUE(brief.PumpUntil([&] {
    return brief.notifications.size() == 2 && lasting.notifications.size() == 2;
  }));

  auto listedAge = [&] {
    Items reply;
    EXPECT_EQ(lasting.Ask(nodeName, WatchListCommand, {}, &reply), kWatchOk);
    return reply.size() > 3 ? reply[3] : std::string();
  };
  EXPECT_EQ(listedAge(), "age_ms=100");
  platform::AdvanceTestClock(6000 * 1000000ull);
  EXPECT_EQ(listedAge(), "age_ms=6100");

  // The next tick by the stepped clock ends the lease of 5 s, not the one of 60 s.
  EXPECT_TRUE(WaitUntil([&] { return !Subscribed(briefName); }));
  EXPECT_TRUE(Subscribed(lastingName));
  platform::AdvanceTestClock(55000 * 1000000ull);
  EXPECT_TRUE(WaitUntil([&] { return Subscribers() == 0; }));
}

// The node with the times of a shortened configuration.
class WatchNodeShortTimesTest : public WatchNodeSteppedTest {
 protected:
  void SetUp() override {
    configure = [](WatchNode* watch) { watch->SetTimes(LeaseBounds{1, 10}, 1000); };
    WatchNodeSteppedTest::SetUp();
  }
};

TEST_F(WatchNodeShortTimesTest, TheLeaseBoundsAndTheTimeOutAreTheOnesSet) {
  TestSubscriber client("bounded-" + std::to_string(getpid()));
  Items reply;
  EXPECT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {"lease_s=11"}, nullptr),
            kWatchBadRequest);
  ASSERT_EQ(client.Ask(nodeName, WatchSubscribeCommand, {}, &reply), kWatchOk);
  EXPECT_EQ(reply, Items{"lease_s=10"});
  ASSERT_EQ(client.Ask(nodeName, WatchUnsubscribeCommand, {}, nullptr), kWatchOk);
  ASSERT_TRUE(WaitUntil([&] { return Subscribers() == 0; }));
  // A step of 2 s is short of the default time-out of 5 s.
  ExpectTheMuteIsFreedAfter(2000);
}

// Who may write a guard's decisions: the names upswatch accepts, compared
// as the IPC library ties a name to its sender.
TEST(GuardEventTest, OnlyTheAcceptedGuardsAndTheirSystems) {
  struct Case {
    const char* source;
    bool accepted;
  };
  const std::vector<std::string> accepted = {"UPSGuard", "UPSGuard::web1"};
  const Case cases[] = {
      {"UPSGuard", true},
      {"UPSGuard::HERE", true},   // this machine, its name in any case
      {"UPSGuard::web1", true},
      {"UPSGuard::WEB1", true},   // a system part ignores ASCII case
      {"UPSGuard::web2", false},  // another machine than the one accepted
      {"UPSGuard-impostor", false},
      {"upsguard", false},        // a node name is exact
      {"UPSWatch", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAcceptedGuard(c.source, accepted, "here"), c.accepted) << c.source;
  }
  EXPECT_FALSE(IsAcceptedGuard("UPSGuard", {}, "here")) << "none accepted by default";
}

// What a guard's event may hold: one UPS, one of the guard's kinds, at most
// one detail; never a kind that a reading finds.
TEST(GuardEventTest, TheRequestsFieldsAreChecked) {
  struct Case {
    Items items;
    uint32_t status;
    const char* why;  // in the reason, for refusals
  };
  const Case cases[] = {
      {{"ups=ups@h:3493", "kind=stage_told", "detail=stage 1 told"}, kWatchOk, ""},
      {{"kind=powerdown_flag", "ups=ups"}, kWatchOk, ""},
      {{"ups=ups@h:3493", "kind=on_battery"}, kWatchBadRequest, "kind 'on_battery'"},
      {{"ups=ups@h:3493", "kind=forced_shutdown"}, kWatchBadRequest, "kind 'forced_shutdown'"},
      {{"ups=ups@h:3493"}, kWatchBadRequest, "no kind"},
      {{"kind=fsd_set"}, kWatchBadRequest, "no ups"},
      {{"ups=a", "ups=b", "kind=fsd_set"}, kWatchBadRequest, "a second 'ups'"},
      {{"ups=a", "kind=fsd_set", "detail=x", "detail=y"}, kWatchBadRequest, "a second 'detail'"},
      {{"ups=a", "kind=fsd_set", "seq=7"}, kWatchBadRequest, "an unknown field 'seq'"},
      {{"ups=a", "kind=fsd_set", "no field"}, kWatchBadRequest, "not a name=value field"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& item : c.items) joined += item + " ";
    SCOPED_TRACE(joined);
    Command command(WatchGuardEventCommand);
    for (const std::string& item : c.items) {
      command.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
    }
    GuardEventRequest request;
    std::string why;
    EXPECT_EQ(ReadGuardEvent(command, &request, &why), c.status) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  Command good(WatchGuardEventCommand);
  for (const std::string item : {"ups=ups@h:3493", "kind=stage_down", "detail=gone"}) {
    good.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  GuardEventRequest request;
  std::string why;
  ASSERT_EQ(ReadGuardEvent(good, &request, &why), kWatchOk);
  EXPECT_EQ(request.ups, "ups@h:3493");
  EXPECT_EQ(request.kind, upswatch_history::EventKind::GuardStageDown);
  EXPECT_EQ(request.detail, "gone");
}

}  // namespace
}  // namespace upswatch
