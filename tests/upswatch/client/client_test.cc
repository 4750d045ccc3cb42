// The client library from a node of the test's own against the stand-in
// UPSWatch (a process of its own that answers with what it is told): the
// requests, a subscription from its grant to its end, its renewal at a third
// of the lease on the time the test passes in, and notifications with a bad
// record or a head that does not read.
#include "upswatch_client/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
#include "process.h"
#include "stand_in_process.h"
#include "temp_folder.h"

namespace {

using upswatch_client::Outcome;
using upswatch_client::Subscription;
using State = Subscription::State;
using Step = Subscription::Step;

constexpr uint32_t kLimitMs = 30000;  // a safety net only
constexpr uint32_t kStandInLeaseS = 60;  // what the stand-in grants

using standin::ReadFile;

// What the hooks were told.
class Recorder : public upswatch_client::SubscriptionHooks {
 public:
  void OnNotification(const upswatch_client::Notification& notification) override {
    told.push_back(notification);
  }
  std::vector<upswatch_client::Notification> told;
};

class ClientNode : public ServiceNode {
 public:
  explicit ClientNode(const char* name) : ServiceNode(name, 0) {}
  int OnCommand(Command* command) override {
    if (subscription != nullptr && subscription->OnCommand(command) != 0) return 1;
    command->status = upswatch::kWatchUnknownCommand;
    return 1;
  }
  Subscription* subscription = nullptr;
};

class UpsWatchClient : public ::testing::Test {
 protected:
  // One IPC folder for the suite: the test's own node binds the IPC
  // library once.
  static void SetUpTestSuite() {
    std::string why;
    root = testsupport::MakeTempFolder("upswatch-client", 0, &why);
    ASSERT_FALSE(root.empty()) << why;
    ASSERT_EQ(mkdir((root + "/ipc").c_str(), 0700), 0);
    setenv("WQXIPC_DIR", (root + "/ipc").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (!root.empty()) testsupport::RemoveTempFolder(root);
  }

  void SetUp() override {
    env = e2e::CleanEnvironment();
    env["WQXIPC_DIR"] = root + "/ipc";
    const std::string name = "UpsWatchClientTest" + std::to_string(getpid()) + "-" +
                             std::to_string(++started);
    node = std::make_unique<ClientNode>(name.c_str());
    ASSERT_EQ(node->IsRegistered(), 1);
  }

  void TearDown() override {
    node.reset();
    StopStandIn();
  }

  // Starts the stand-in under a fresh node name and waits until it is
  // registered; the name.
  std::string StartStandIn(const std::vector<std::string>& script) {
    StopStandIn();
    const std::string name = "ClientStandIn" + std::to_string(started);
    log = root + "/" + name + ".log";
    standIn.Start(STAND_IN_PROGRAM, name, script, env, log, kLimitMs);
    return name;
  }

  void StopStandIn() { standIn.Stop(); }

  // Polls at atMs - 1 (nothing goes out) and at atMs (the renewal goes out),
  // then waits until the renewal is answered and counts renewals in all.
  static void RenewsAt(Subscription* subscription, uint64_t atMs, uint32_t renewals) {
    subscription->Poll(atMs - 1);
    EXPECT_FALSE(subscription->RequestOut());
    subscription->Poll(atMs);
    ASSERT_TRUE(subscription->RequestOut());
    ASSERT_TRUE(PumpUntil([&] {
      subscription->Poll(atMs);
      return subscription->Renewals() == renewals;
    }));
  }

  // Dispatches this thread's messages until done() holds: false when the
  // safety limit passed first.
  static bool PumpUntil(const std::function<bool()>& done) {
    const uint64_t start = e2e::NowMs();
    platform::ThreadMessage msg;
    while (!done()) {
      if (e2e::NowMs() - start >= kLimitMs) return false;
      if (platform::WaitMessage(&msg, 50) == 1) {
        platform::TranslateMessage(&msg);
        platform::DispatchMessage(&msg);
      }
    }
    return true;
  }

  // Polls at nowMs until the subscription ends.
  static bool PumpUntilEnded(Subscription* subscription, uint64_t nowMs) {
    return PumpUntil([&] {
      subscription->Poll(nowMs);
      return subscription->GetState() == State::Ended;
    });
  }

  upswatch_client::Query QueryOf(const std::string& standIn) {
    upswatch_client::Query query;
    query.node = standIn;
    query.timeoutMs = 10000;
    return query;
  }

  static std::string root;
  std::string log;
  e2e::Environment env;
  standin::StandInProcess standIn;
  std::unique_ptr<ClientNode> node;
  static int started;
};

std::string UpsWatchClient::root;
int UpsWatchClient::started = 0;

const std::vector<std::string> kGood = {"ups=simulated@127.0.0.1:3493", "description=",
                                        "readiness=302", "age_ms=1", "var:ups.status=OL"};

TEST_F(UpsWatchClient, SubscribesReadsRenewsAtAThirdOfTheLeaseAndUnsubscribes) {
  // The first notification has one bad record (a variable twice) beside a
  // good one; the second reads whole.
  std::vector<std::string> script = {"notify", "seq=1", "full=1", "ups=bad@127.0.0.1:3493",
                                     "description=", "readiness=302", "age_ms=1",
                                     "var:ups.status=OL", "var:ups.status=OB"};
  script.insert(script.end(), kGood.begin(), kGood.end());
  script.insert(script.end(), {"--", "seq=2", "full=0"});
  script.insert(script.end(), kGood.begin(), kGood.end());
  const std::string standInName = StartStandIn(script);
  Recorder hooks;
  Subscription subscription(node.get(), QueryOf(standInName), 90, &hooks);
  node->subscription = &subscription;

  const uint64_t t0 = 1000000;
  ASSERT_TRUE(subscription.Subscribe());
  EXPECT_FALSE(subscription.Subscribe());
  ASSERT_TRUE(PumpUntil([&] {
    subscription.Poll(t0);
    return subscription.GetState() != State::Subscribing;
  }));
  ASSERT_EQ(subscription.GetState(), State::Active) << subscription.LastResult().status;
  EXPECT_EQ(subscription.LeaseS(), kStandInLeaseS);

  ASSERT_TRUE(PumpUntil([&] { return hooks.told.size() >= 2; }));
  const upswatch_client::Notification& first = hooks.told[0];
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_TRUE(first.full);
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0].key, "simulated@127.0.0.1:3493");
  ASSERT_EQ(first.badRecords.size(), 1u);
  EXPECT_NE(first.badRecords[0].find("bad@127.0.0.1:3493"), std::string::npos)
      << first.badRecords[0];
  EXPECT_EQ(hooks.told[1].sequence, 2u);
  EXPECT_EQ(hooks.told[1].records.size(), 1u);
  EXPECT_TRUE(hooks.told[1].badRecords.empty());
  EXPECT_EQ(subscription.GetState(), State::Active);

  // The renewal goes out at a third of the lease granted, not before.
  const uint64_t third = kStandInLeaseS * 1000ull / 3;
  ASSERT_NO_FATAL_FAILURE(RenewsAt(&subscription, t0 + third, 1));
  EXPECT_EQ(subscription.GetState(), State::Active);
  // The next is counted from the renewal sent.
  ASSERT_NO_FATAL_FAILURE(RenewsAt(&subscription, t0 + 2 * third, 2));

  ASSERT_TRUE(subscription.Unsubscribe());
  ASSERT_TRUE(PumpUntilEnded(&subscription, t0 + 2 * third));
  EXPECT_EQ(subscription.EndedAt(), Step::Unsubscribe);
  EXPECT_TRUE(subscription.LastResult().Ok());
  // Every notification was answered 0, none refused.
  EXPECT_EQ(ReadFile(log).find("notify status 2"), std::string::npos) << ReadFile(log);
}

TEST_F(UpsWatchClient, NotificationWhoseHeadDoesNotReadIsRefusedAndEndsTheSubscription) {
  std::vector<std::string> script = {"notify", "seq=1", "full=1", "no field"};
  script.insert(script.end(), kGood.begin(), kGood.end());
  const std::string standInName = StartStandIn(script);
  Recorder hooks;
  Subscription subscription(node.get(), QueryOf(standInName), 60, &hooks);
  node->subscription = &subscription;
  ASSERT_TRUE(subscription.Subscribe());
  ASSERT_TRUE(PumpUntilEnded(&subscription, 0));
  EXPECT_EQ(subscription.EndedAt(), Step::Notification);
  EXPECT_EQ(subscription.LastResult().outcome, Outcome::Malformed);
  EXPECT_NE(subscription.LastResult().error.find("item 2"), std::string::npos)
      << subscription.LastResult().error;
  EXPECT_TRUE(hooks.told.empty());
  ASSERT_TRUE(PumpUntil([&] { return ReadFile(log).find("notify status") != std::string::npos; }));
  EXPECT_NE(ReadFile(log).find("notify status 2\n"), std::string::npos) << ReadFile(log);
}

// A subscribe answer that does not grant a lease ends the subscription at
// its first step, with the reason.
TEST_F(UpsWatchClient, SubscriptionNotGrantedEndsWithTheReason) {
  struct Case {
    std::vector<std::string> script;
    Outcome outcome;
    uint32_t status;
  };
  const Case cases[] = {
      {{"reply", "5"}, Outcome::Refused, 5},
      {{"reply", "0", "lease_s=abc"}, Outcome::Malformed, 0},
      {{"reply", "0"}, Outcome::Malformed, 0},
      {{"reply", "0", "lease_s=0"}, Outcome::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.back());
    const std::string standInName = StartStandIn(c.script);
    ++started;
    Recorder hooks;
    Subscription subscription(node.get(), QueryOf(standInName), 60, &hooks);
    node->subscription = &subscription;
    ASSERT_TRUE(subscription.Subscribe());
    ASSERT_TRUE(PumpUntilEnded(&subscription, 0));
    node->subscription = nullptr;
    EXPECT_EQ(subscription.EndedAt(), Step::Subscribe);
    EXPECT_EQ(subscription.LastResult().outcome, c.outcome);
    EXPECT_EQ(subscription.LastResult().status, c.status);
    if (c.outcome == Outcome::Malformed) {
      EXPECT_NE(subscription.LastResult().error.find("lease_s"), std::string::npos)
          << subscription.LastResult().error;
    }
  }
}

// The lease is the server's to bound (its --min-lease-s and --max-lease-s):
// grants outside the protocol's defaults are taken, and the renewal goes out
// at a third of what was granted.
TEST_F(UpsWatchClient, TakesTheLeaseTheServerGrants) {
  for (const uint32_t granted : {2u, 7200u}) {
    SCOPED_TRACE(granted);
    const std::string standInName =
        StartStandIn({"reply", "0", "lease_s=" + std::to_string(granted)});
    ++started;
    Recorder hooks;
    Subscription subscription(node.get(), QueryOf(standInName), 60, &hooks);
    node->subscription = &subscription;
    const uint64_t t0 = 1000000;
    ASSERT_TRUE(subscription.Subscribe());
    ASSERT_TRUE(PumpUntil([&] {
      subscription.Poll(t0);
      return subscription.GetState() != State::Subscribing;
    }));
    ASSERT_EQ(subscription.GetState(), State::Active) << subscription.LastResult().error;
    EXPECT_EQ(subscription.LeaseS(), granted);
    ASSERT_NO_FATAL_FAILURE(RenewsAt(&subscription, t0 + granted * 1000ull / 3, 1));
    EXPECT_EQ(subscription.LeaseS(), granted);
    node->subscription = nullptr;
  }
}

TEST_F(UpsWatchClient, RequestsGiveRecordsBadRecordsAndOutcomes) {
  std::vector<std::string> script = {"reply", "0", "ups=bad@127.0.0.1:3493", "readiness=302"};
  script.insert(script.end(), kGood.begin(), kGood.end());
  std::string standInName = StartStandIn(script);
  std::vector<upswatch_client::UpsRecord> records;
  std::vector<std::string> bad;
  upswatch_client::Result result =
      upswatch_client::Snapshot(node.get(), QueryOf(standInName), &records, &bad);
  ASSERT_TRUE(result.Ok()) << result.error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, "simulated@127.0.0.1:3493");
  ASSERT_EQ(bad.size(), 1u);

  ++started;
  standInName = StartStandIn({"reply", "0", "event=1"});
  std::vector<upswatch_client::EventRecord> events;
  uint64_t next = 7;
  result = upswatch_client::Events(node.get(), QueryOf(standInName), 0, 10, &events, &next);
  EXPECT_EQ(result.outcome, Outcome::Malformed);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(next, 7u);

  // No such node: not sent, and nothing filled.
  StopStandIn();
  records.clear();
  result = upswatch_client::List(node.get(), QueryOf("NoSuchUpsWatch"), &records, &bad);
  EXPECT_EQ(result.outcome, Outcome::SendFailed);
  EXPECT_EQ(result.status, StatusSendFailed);
  EXPECT_TRUE(records.empty());
}

// A guard's events go in the order written, one at a time: those that find
// no UPSWatch wait and go again once it is there; a refusal is handed back
// and not sent again.
TEST_F(UpsWatchClient, GuardEventsGoInOrderAndWaitForUpsWatch) {
  const std::string name = "ClientStandIn" + std::to_string(++started);
  upswatch_client::GuardEventWriter writer(node.get(), name, 10000);
  EXPECT_FALSE(writer.Write({"ups@h:3493", "on_battery", ""})) << "not a guard's kind";
  EXPECT_FALSE(writer.Write({"ups@h:3493", "stage_told", std::string(1100, 'x')}));
  for (const char* kind : {"shutdown_started", "fsd_set", "stage_told"}) {
    ASSERT_TRUE(writer.Write({"ups@h:3493", kind, std::string("the guard's words: ") + kind}));
  }
  // No UPSWatch yet: the first send failed at once; nothing ends, every
  // event waits.
  EXPECT_TRUE(writer.Poll(platform::MonotonicMs()).empty());
  EXPECT_EQ(writer.Waiting(), 3u);

  log = root + "/" + name + ".log";
  standIn.Start(STAND_IN_PROGRAM, name, {"reply", "0", "event=42"}, env, log, kLimitMs);
  std::vector<upswatch_client::GuardEventWriter::Written> written;
  ASSERT_TRUE(PumpUntil([&] {
    const uint64_t retry = platform::MonotonicMs() + upswatch_client::GuardEventWriter::kRetryMs;
    for (auto& w : writer.Poll(retry)) {
      written.push_back(std::move(w));
    }
    return written.size() == 3;
  }));
  const char* order[] = {"shutdown_started", "fsd_set", "stage_told"};
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].event.kind, order[i]);
    EXPECT_TRUE(written[i].result.Ok()) << written[i].result.error;
    EXPECT_EQ(written[i].seq, 42u);
  }
  EXPECT_EQ(writer.Waiting(), 0u);

  // Refused (not an accepted guard): handed back once, not sent again.
  standIn.Start(STAND_IN_PROGRAM, name, {"reply", "7"}, env, log, kLimitMs);
  ASSERT_TRUE(writer.Write({"ups@h:3493", "stage_down", "gone"}));
  written.clear();
  ASSERT_TRUE(PumpUntil([&] {
    for (auto& w : writer.Poll(platform::MonotonicMs())) written.push_back(std::move(w));
    return !written.empty();
  }));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].result.outcome, Outcome::Refused);
  EXPECT_EQ(written[0].result.status, upswatch::kWatchNotAllowed);
  EXPECT_EQ(writer.Waiting(), 0u);
}

// What UPSWatch would refuse is found before anything is sent.
TEST(UpsWatchClientQuery, CheckQueryNamesTheFirstFault) {
  struct Case {
    std::vector<std::string> ups, vars;
    upswatch_client::QueryFault fault;
    std::string offending;
  };
  const Case cases[] = {
      {{"a", "b@host:3493"}, {"ups.*"}, upswatch_client::QueryFault::None, ""},
      {{"a", "b@host:notaport"}, {}, upswatch_client::QueryFault::BadUps, "b@host:notaport"},
      {{"a"}, {"ups.st*us"}, upswatch_client::QueryFault::BadPattern, "ups.st*us"},
      {std::vector<std::string>(upswatch::kMaxRequestItems, "a"), {},
       upswatch_client::QueryFault::TooMany, ""},
  };
  for (const Case& c : cases) {
    upswatch_client::Query query;
    query.ups = c.ups;
    query.vars = c.vars;
    std::string offending;
    EXPECT_EQ(upswatch_client::CheckQuery(query, &offending), c.fault) << c.offending;
    EXPECT_EQ(offending, c.offending);
  }
}

}  // namespace
