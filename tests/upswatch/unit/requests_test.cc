// What UPSWatch answers to each request, handed the command directly as the
// node does after loading it, and the notifications it builds.
#include "requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "framework/command.h"
#include "temp_folder.h"
#include "test_readings.h"
#include "upswatch/protocol.h"

namespace upswatch {
namespace {

using Items = std::vector<std::string>;

constexpr const char* kClient = "client-node";

// The origins as the node finds them, on a machine named "here" where the
// node "intruder" is of user 1001 and every other one of user 1000.
SubscriberOrigin TestOrigin(const std::string& source) {
  return OriginOf(source, "here", [](const std::string& node) {
    return std::string(node == "intruder" ? "1001" : "1000");
  });
}

class RequestsTest : public ::testing::Test {
 protected:
  RequestsTest()
      : set({Ups("ups@localhost"), Ups("ups@10.0.0.7"), Ups("solo@h2:4000")}, 10000),
        table(SubscriptionCaps{2, 2, 2}),
        requests(&set, &table, nullptr, TestOrigin) {}

  void SetUp() override {
    set.Update(0, MakeReading({{"ups.status", "OL"}, {"battery.charge", "100"},
                               {"battery.runtime", "2730"}, {"input.voltage", "230.0"}},
                              302, "", 200),
               kNow - 50);
    set.Update(1, MakeReading({{"ups.status", "OB"}, {"battery.charge", "80"}}, 301,
                              "the driver is not connected to upsd", 1000),
               kNow);
    // solo was never read.
  }

  // A request as the node gets it: loading swaps the names, so the sender
  // is the target.
  static Command Request(uint32_t code, const Items& items, const char* from = kClient) {
    Command command(code);
    command.SetTargetName(from);
    command.SetSourceName(kNodeName);
    for (const std::string& item : items) command.AddRequestData(item.data(), item.size());
    return command;
  }

  static Items Reply(const Command& command) {
    Items items;
    for (uint32_t i = 0; i < command.replyCount; ++i) {
      items.emplace_back(static_cast<const char*>(command.ReplyData(i)), command.ReplySize(i));
    }
    return items;
  }

  static Items Request(const Command& command) {
    Items items;
    for (uint32_t i = 0; i < command.requestCount; ++i) {
      items.emplace_back(static_cast<const char*>(command.RequestData(i)),
                         command.RequestSize(i));
    }
    return items;
  }

  Items Answer(uint32_t code, const Items& items, uint32_t expected = kWatchOk) {
    Command command = Request(code, items);
    requests.Handle(&command, kNow);
    EXPECT_EQ(command.status, expected);
    return Reply(command);
  }

  static constexpr int64_t kNow = 100000;
  UpsSet set;
  SubscriptionTable table;
  WatchRequests requests;
};

TEST_F(RequestsTest, ListHasOneRecordPerUpsInTheOrderGiven) {
  EXPECT_EQ(Answer(WatchListCommand, {}),
            (Items{"ups=ups@localhost:3493", "description=Simulated UPS", "readiness=302",
                   "age_ms=250", "ups=ups@10.0.0.7:3493", "description=Simulated UPS",
                   "readiness=301", "age_ms=1000",
                   "problem=the driver is not connected to upsd", "ups=solo@h2:4000",
                   "description=", "readiness=303", "age_ms=",
                   // Never read yet: told so from the first moment.
                   "problem=no answer from upsd yet"}));
}

TEST_F(RequestsTest, SnapshotSelectsUpsesAndVariables) {
  EXPECT_EQ(Answer(WatchSnapshotCommand, {"ups=solo", "ups=ups@localhost", "var=battery.*",
                                          "var=ups.status", "ups=ups@localhost:3493"}),
            (Items{"ups=ups@localhost:3493", "description=Simulated UPS", "readiness=302",
                   "age_ms=250", "var:ups.status=OL", "var:battery.charge=100",
                   "var:battery.runtime=2730", "ups=solo@h2:4000", "description=",
                   "readiness=303", "age_ms=", "problem=no answer from upsd yet"}));
  const Items all = Answer(WatchSnapshotCommand, {});
  EXPECT_EQ(all.size(), 5u + 4u + 6u + 5u);
  EXPECT_EQ(all[4], "var:ups.status=OL");
  EXPECT_EQ(Answer(WatchSnapshotCommand, {"ups=ups@10.0.0.7", "var=*"}).size(), 7u);
}

TEST_F(RequestsTest, SnapshotAnswersTheLatestReadingNotThePublishedOne) {
  // A small move: latest at once, published only at the interval.
  set.Update(0, MakeReading({{"ups.status", "OL"}, {"battery.charge", "100"},
                             {"battery.runtime", "2730"}, {"input.voltage", "231.0"}}),
             kNow + 1);
  EXPECT_EQ(Answer(WatchSnapshotCommand, {"ups=ups@localhost", "var=input.voltage"})[4],
            "var:input.voltage=231.0");
  Command notify(WatchNotifyCommand);
  Notification notification{"x", 1, 7, false, {0}, {}, 0};
  EXPECT_TRUE(requests.FillNotification(notification, kNow, &notify).empty());
  const Items items = Request(notify);
  ASSERT_EQ(items.size(), 2u + 4u + 4u);
  EXPECT_EQ(items[0], "seq=7");
  EXPECT_EQ(items[1], "full=0");
  EXPECT_EQ(items[2], "ups=ups@localhost:3493");
  EXPECT_EQ(items[9], "var:input.voltage=230.0");
}

TEST_F(RequestsTest, SubscribeRecordsTheSenderAndItsFilter) {
  EXPECT_EQ(Answer(WatchSubscribeCommand, {}), Items{"lease_s=60"});
  const Subscriber* subscriber = table.Find(kClient);
  ASSERT_NE(subscriber, nullptr);
  EXPECT_EQ(subscriber->filter.ups, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(subscriber->leaseEndMs, kNow + 60000);

  EXPECT_EQ(Answer(WatchSubscribeCommand, {"lease_s=5", "ups=solo", "var=battery.charge"}),
            Items{"lease_s=5"});
  EXPECT_EQ(subscriber->filter.ups, std::vector<size_t>{2});
  EXPECT_EQ(subscriber->filter.patterns, std::vector<std::string>{"battery.charge"});
  EXPECT_EQ(Answer(WatchSubscribeCommand, {"lease_s=3600"}), Items{"lease_s=3600"});

  // The notification of a subscriber holds only what its filter asks for.
  Answer(WatchSubscribeCommand, {"ups=ups@localhost", "var=battery.*"});
  Command notify(WatchNotifyCommand);
  Notification notification{kClient, 1, 1, true, {0}, {}, 0};
  requests.FillNotification(notification, kNow, &notify);
  EXPECT_EQ(Request(notify),
            (Items{"seq=1", "full=1", "ups=ups@localhost:3493", "description=Simulated UPS",
                   "readiness=302", "age_ms=250", "var:battery.charge=100",
                   "var:battery.runtime=2730"}));

  Command second = Request(WatchSubscribeCommand, {}, "other-node");
  requests.Handle(&second, kNow);
  EXPECT_EQ(second.status, kWatchOk);
  Command third = Request(WatchSubscribeCommand, {}, "third-node");
  requests.Handle(&third, kNow);
  EXPECT_EQ(third.status, kWatchTooManySubscribers);
  EXPECT_EQ(third.replyCount, 0u);

  EXPECT_TRUE(Answer(WatchUnsubscribeCommand, {}).empty());
  EXPECT_EQ(table.Find(kClient), nullptr);
  EXPECT_TRUE(Answer(WatchUnsubscribeCommand, {}).empty());  // status 0 either way
}

TEST_F(RequestsTest, LeasesLieWithinTheBoundsSetAndTheDefaultIsTheNearestToSixtySeconds) {
  const struct {
    LeaseBounds bounds;
    Items asked;
    uint32_t status;
    const char* granted;  // the reply's lease_s when status is kWatchOk
  } rows[] = {
      {{1, 10}, {"lease_s=1"}, kWatchOk, "1"},
      {{1, 10}, {"lease_s=10"}, kWatchOk, "10"},
      {{1, 10}, {"lease_s=11"}, kWatchBadRequest, nullptr},
      {{1, 10}, {"lease_s=0"}, kWatchBadRequest, nullptr},
      {{1, 10}, {}, kWatchOk, "10"},
      {{120, 600}, {}, kWatchOk, "120"},
      {{120, 600}, {"lease_s=119"}, kWatchBadRequest, nullptr},
      {{5, 3600}, {}, kWatchOk, "60"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.bounds.minS) + " to " + std::to_string(row.bounds.maxS) +
                 (row.asked.empty() ? std::string(", none asked") : ", " + row.asked[0]));
    requests.SetLeaseBounds(row.bounds);
    const Items reply = Answer(WatchSubscribeCommand, row.asked, row.status);
    if (row.granted == nullptr) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    EXPECT_EQ(reply, Items{std::string("lease_s=") + row.granted});
    ASSERT_NE(table.Find(kClient), nullptr);
    EXPECT_EQ(table.Find(kClient)->leaseEndMs, kNow + std::stoll(row.granted) * 1000);
  }
}

TEST_F(RequestsTest, OnlyTheSourceNodeTouchesItsSubscription) {
  const auto send = [&](uint32_t code, const Items& items, const char* from) {
    Command command = Request(code, items, from);
    requests.Handle(&command, kNow);
    return command.status;
  };
  ASSERT_EQ(send(WatchSubscribeCommand, {"ups=solo"}, kClient), kWatchOk);
  const Subscriber mine = *table.Find(kClient);

  // Another node, of another user or another machine with the same node
  // name, cancels or changes nothing of it; a request has no field that
  // names a subscriber.
  struct Case {
    const char* from;
    uint32_t code;
    Items items;
    uint32_t status;
  };
  const Case cases[] = {
      {"intruder", WatchUnsubscribeCommand, {}, kWatchOk},
      {"intruder", WatchUnsubscribeCommand, {"subscriber=client-node"}, kWatchBadRequest},
      {"intruder", WatchSubscribeCommand, {"ups=ups@localhost", "var=battery.*"}, kWatchOk},
      {"client-node::desk", WatchUnsubscribeCommand, {}, kWatchOk},
      {"client-node::desk", WatchSubscribeCommand, {"lease_s=5"}, kWatchTooManySubscribers},
      {"client-node-2", WatchUnsubscribeCommand, {}, kWatchOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + ::testing::PrintToString(c.items));
    EXPECT_EQ(send(c.code, c.items, c.from), c.status);
    const Subscriber* now = table.Find(kClient);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->id, mine.id);
    EXPECT_EQ(now->filter, mine.filter);
    EXPECT_EQ(now->leaseEndMs, mine.leaseEndMs);
  }
  ASSERT_NE(table.Find("intruder"), nullptr);
  EXPECT_EQ(table.Find("intruder")->owner, "user:1001");
  EXPECT_EQ(table.Find("intruder")->filter.patterns, std::vector<std::string>{"battery.*"});

  // The node itself, under any name of this machine, is the same
  // subscription: it renews, changes and cancels it.
  ASSERT_EQ(send(WatchSubscribeCommand, {"lease_s=30"}, "client-node::HERE"), kWatchOk);
  EXPECT_EQ(table.Find(kClient)->id, mine.id);
  EXPECT_EQ(table.Find(kClient)->leaseEndMs, kNow + 30000);
  EXPECT_EQ(table.Size(), 2u);
  ASSERT_EQ(send(WatchUnsubscribeCommand, {}, "client-node::here"), kWatchOk);
  EXPECT_EQ(table.Find(kClient), nullptr);
  EXPECT_NE(table.Find("intruder"), nullptr);
}

TEST_F(RequestsTest, HostileItemsAreRefusedAndChangeNothing) {
  Answer(WatchSubscribeCommand, {"lease_s=30", "ups=solo"});
  const Subscriber before = *table.Find(kClient);

  struct Case {
    const char* what;
    uint32_t code;
    Items items;
    uint32_t status;
  };
  const std::string nul("ups=so\0lo", 9);
  Items tooMany(kMaxRequestItems + 1, "var=battery.charge");
  Items atTheBound(kMaxRequestItems, "var=battery.charge");
  const std::string longItem = "var=" + std::string(kMaxFieldBytes, 'a');
  const Case cases[] = {
      {"no equals sign", WatchSnapshotCommand, {"ups"}, kWatchBadRequest},
      {"empty name", WatchSnapshotCommand, {"=solo"}, kWatchBadRequest},
      {"empty item", WatchSnapshotCommand, {""}, kWatchBadRequest},
      {"NUL inside", WatchSnapshotCommand, {nul}, kWatchBadRequest},
      {"unknown field", WatchSnapshotCommand, {"host=h2"}, kWatchBadRequest},
      {"field name's case", WatchSnapshotCommand, {"UPS=solo"}, kWatchBadRequest},
      {"lease in a snapshot", WatchSnapshotCommand, {"lease_s=60"}, kWatchBadRequest},
      {"empty pattern", WatchSnapshotCommand, {"var="}, kWatchBadRequest},
      {"star inside", WatchSnapshotCommand, {"var=a*b"}, kWatchBadRequest},
      {"space in pattern", WatchSnapshotCommand, {"var=ups status"}, kWatchBadRequest},
      {"pattern too long", WatchSnapshotCommand, {"var=" + std::string(129, 'a')},
       kWatchBadRequest},
      {"item over the bound", WatchSnapshotCommand, {longItem}, kWatchBadRequest},
      {"empty UPS", WatchSnapshotCommand, {"ups="}, kWatchBadRequest},
      {"not a UPS name", WatchSnapshotCommand, {"ups=solo@"}, kWatchBadRequest},
      {"too many items", WatchSnapshotCommand, tooMany, kWatchBadRequest},
      {"as many as allowed", WatchSnapshotCommand, atTheBound, kWatchOk},
      {"unknown UPS", WatchSnapshotCommand, {"ups=nobody"}, kWatchUnknownUps},
      {"ambiguous UPS", WatchSnapshotCommand, {"ups=ups"}, kWatchAmbiguousUps},
      {"bad item after an unknown UPS", WatchSnapshotCommand, {"ups=nobody", "var=a*b"},
       kWatchBadRequest},
      {"item in a list", WatchListCommand, {"ups=solo"}, kWatchBadRequest},
      {"lease too short", WatchSubscribeCommand, {"lease_s=4"}, kWatchBadRequest},
      {"lease too long", WatchSubscribeCommand, {"lease_s=3601"}, kWatchBadRequest},
      {"lease twice", WatchSubscribeCommand, {"lease_s=60", "lease_s=60"}, kWatchBadRequest},
      {"lease with sign", WatchSubscribeCommand, {"lease_s=+60"}, kWatchBadRequest},
      {"lease with space", WatchSubscribeCommand, {"lease_s= 60"}, kWatchBadRequest},
      {"lease not a number", WatchSubscribeCommand, {"lease_s=1e2"}, kWatchBadRequest},
      {"lease that wraps", WatchSubscribeCommand, {"lease_s=18446744073709551676"},
       kWatchBadRequest},
      {"empty lease", WatchSubscribeCommand, {"lease_s="}, kWatchBadRequest},
      {"subscribe to an unknown UPS", WatchSubscribeCommand, {"ups=nobody"}, kWatchUnknownUps},
      {"subscribe to an ambiguous UPS", WatchSubscribeCommand, {"ups=ups"},
       kWatchAmbiguousUps},
      {"item in an unsubscribe", WatchUnsubscribeCommand, {"ups=solo"}, kWatchBadRequest},
      {"notify sent to the node", WatchNotifyCommand, {"seq=1"}, kWatchUnknownCommand},
      {"unknown code", 0x5199, {}, kWatchUnknownCommand},
      {"code 0", 0, {}, kWatchUnknownCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command command = Request(c.code, c.items);
    requests.Handle(&command, kNow + 1000);
    EXPECT_EQ(command.status, c.status);
    if (c.status != kWatchOk) {
      EXPECT_EQ(command.replyCount, 0u);
    }
    const Subscriber* after = table.Find(kClient);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->filter, before.filter);
    EXPECT_EQ(after->leaseEndMs, before.leaseEndMs);
    EXPECT_EQ(table.Size(), 1u);
  }

  // Without a sender there is nobody to notify.
  for (const char* from : {static_cast<const char*>(nullptr), ""}) {
    Command command = Request(WatchSubscribeCommand, {}, from);
    requests.Handle(&command, kNow);
    EXPECT_EQ(command.status, kWatchBadRequest);
    Command unsubscribe = Request(WatchUnsubscribeCommand, {}, from);
    requests.Handle(&unsubscribe, kNow);
    EXPECT_EQ(unsubscribe.status, kWatchBadRequest);
  }
  EXPECT_EQ(table.Size(), 1u);
}

TEST_F(RequestsTest, LargeAnswersAreRefusedAndLargeNotificationsSplit) {
  Variables many;
  for (int i = 0; i < 4000; ++i) many.emplace_back("x.v" + std::to_string(i), "1");
  for (size_t i = 0; i < 3; ++i) set.Update(i, MakeReading(many), kNow);
  // 3 records of 4004 items are beyond 12000; two are not.
  EXPECT_TRUE(Answer(WatchSnapshotCommand, {}, kWatchReplyTooLarge).empty());
  EXPECT_EQ(Answer(WatchSnapshotCommand, {"ups=solo", "ups=ups@localhost"}).size(), 8008u);

  Command notify(WatchNotifyCommand);
  Notification notification{"x", 1, 1, true, {0, 1, 2}, {}, 0};
  EXPECT_EQ(requests.FillNotification(notification, kNow, &notify), std::vector<size_t>{2});
  EXPECT_EQ(notify.requestCount, 2u + 2 * 4004u);
}

// With a history: the derived values in list and snapshot records, and the
// events request over a real store in a folder of its own.
class HistoryRequestsTest : public RequestsTest {
 protected:
  class Quiet : public upswatch_history::EventLog {
   public:
    void Write(const upswatch_history::Event&) override {}
  };

  void SetUp() override {
    RequestsTest::SetUp();
    std::string why;
    dir = testsupport::MakeTempFolder("upswatch-requests", 0, &why);
    ASSERT_FALSE(dir.empty()) << why;
    std::string message;
    ASSERT_TRUE(history.Open(dir, {}, &message)) << message;
    const Reading ol = MakeReading({{"ups.status", "OL"}});
    Reading ob = MakeReading({{"ups.status", "OB"}, {"input.transfer.reason", "input failure"}});
    for (size_t i = 0; i < 2; ++i) history.OnStart(set.State(i).ups.key, ol, 1000);  // 1, 2
    history.OnPublished(set.State(0).ups.key, ol, ob, 2000);                         // 3
    history.OnPublished(set.State(1).ups.key, ol, ob, 3000);                         // 4
    history.OnPublished(set.State(0).ups.key, ob, ol, 62000);                        // 5
    // Committed and told, as the node has them before anyone asks.
    history.Flush();
  }
  void TearDown() override {
    history.OnStop();
    if (!dir.empty()) testsupport::RemoveTempFolder(dir);
  }

  Items AskEvents(const Items& items, uint32_t expected = kWatchOk) {
    Command command = Request(WatchEventsCommand, items);
    withHistory.Handle(&command, kNow);
    EXPECT_EQ(command.status, expected);
    return Reply(command);
  }

  std::string dir;
  Quiet quiet;
  upswatch_history::History history{&quiet};
  WatchRequests withHistory{&set, &table, &history, TestOrigin};
};

TEST_F(HistoryRequestsTest, EventsSinceAtMostForTheUpsesAsked) {
  struct Case {
    const char* what;
    Items request;
    std::vector<std::string> seqs;  // of the events in the reply
    std::string next;
  };
  const Case cases[] = {
      {"everything", {}, {"1", "2", "3", "4", "5"}, "5"},
      {"since", {"since=3"}, {"4", "5"}, "5"},
      {"since the end", {"since=5"}, {}, "5"},
      {"since beyond it", {"since=99"}, {}, "99"},
      {"max", {"max=2"}, {"1", "2"}, "2"},
      {"since and max", {"max=1", "since=2"}, {"3"}, "3"},
      {"one UPS", {"ups=ups@10.0.0.7"}, {"2", "4"}, "5"},
      {"one UPS, max", {"ups=ups@10.0.0.7", "max=1"}, {"2"}, "2"},
      {"the other UPS by its key", {"ups=ups@localhost:3493", "since=1"}, {"3", "5"}, "5"},
      {"a UPS without events", {"ups=solo"}, {}, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Items reply = AskEvents(c.request);
    std::vector<std::string> seqs;
    for (const std::string& item : reply) {
      if (item.rfind("event=", 0) == 0) seqs.push_back(item.substr(6));
    }
    EXPECT_EQ(seqs, c.seqs);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "next=" + c.next);
  }
  // A record's layout.
  const Items one = AskEvents({"since=2", "max=1"});
  EXPECT_EQ(one, (Items{"event=3", "time_ms=2000", "ups=ups@localhost:3493", "kind=on_battery",
                        "detail=input failure", "durable=1", "next=3"}));
}

TEST_F(HistoryRequestsTest, BadEventRequestsAreRefused) {
  struct Case {
    Items request;
    uint32_t status;
  };
  const Case cases[] = {
      {{"since=abc"}, kWatchBadRequest},  {{"since=-1"}, kWatchBadRequest},
      {{"since="}, kWatchBadRequest},     {{"max=0"}, kWatchBadRequest},
      {{"max=5000"}, kWatchBadRequest},   {{"max=1001"}, kWatchBadRequest},
      {{"max=1", "max=2"}, kWatchBadRequest}, {{"since=1", "since=1"}, kWatchBadRequest},
      {{"var=ups.status"}, kWatchBadRequest}, {{"lease_s=30"}, kWatchBadRequest},
      {{"colour=red"}, kWatchBadRequest}, {{"no field"}, kWatchBadRequest},
      {{"ups=nobody"}, kWatchUnknownUps}, {{"ups=ups"}, kWatchAmbiguousUps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request[0]);
    EXPECT_TRUE(AskEvents(c.request, c.status).empty());
  }
  EXPECT_EQ(AskEvents({"max=1000"}).size(), 5u * 6 + 1);
}

TEST_F(HistoryRequestsTest, ListAndSnapshotCarryTheDerivedValues) {
  for (const uint32_t code : {WatchListCommand, WatchSnapshotCommand}) {
    SCOPED_TRACE(code);
    Command command = Request(code, {});
    withHistory.Handle(&command, kNow);
    ASSERT_EQ(command.status, kWatchOk);
    std::map<std::string, std::map<std::string, std::string>> records;
    std::string key;
    for (const std::string& item : Reply(command)) {
      const size_t eq = item.find('=');
      if (item.compare(0, eq, "ups") == 0) key = item.substr(eq + 1);
      records[key][item.substr(0, eq)] = item.substr(eq + 1);
    }
    // Back on line after 60 s.
    const auto& first = records["ups@localhost:3493"];
    EXPECT_EQ(first.at("transfers_to_battery"), "1");
    EXPECT_EQ(first.at("on_battery_total_s"), "60");
    EXPECT_EQ(first.at("on_battery_since_ms"), "");
    EXPECT_EQ(first.at("last_transfer_ms"), "2000");
    EXPECT_EQ(first.at("last_transfer_reason"), "input failure");
    EXPECT_EQ(first.at("last_outage_s"), "60");
    // On battery still: since is set, no outage has ended.
    const auto& second = records["ups@10.0.0.7:3493"];
    EXPECT_EQ(second.at("transfers_to_battery"), "1");
    EXPECT_EQ(second.at("on_battery_since_ms"), "3000");
    EXPECT_EQ(second.at("last_outage_s"), "");
    // Never read, nothing recorded: zero and empty values.
    const auto& solo = records["solo@h2:4000"];
    EXPECT_EQ(solo.at("transfers_to_battery"), "0");
    EXPECT_EQ(solo.at("last_transfer_ms"), "");
  }
}

// The history's derived values end each UPS record, as in a list, so that
// a subscriber needs no list to have them.
TEST_F(HistoryRequestsTest, NotificationsCarryEventRecordsAfterTheUpsRecords) {
  ASSERT_EQ(table.Subscribe(TestOrigin(kClient), SubscriptionFilter::Make({0}, 3, {"ups.status"}),
                            60, kNow),
            kWatchOk);
  Notification notification{kClient, 1, 4, false, {0}, history.EventsSince(2, 1), 3};
  Command notify(WatchNotifyCommand);
  EXPECT_TRUE(withHistory.FillNotification(notification, kNow, &notify).empty());
  EXPECT_EQ(Request(notify),
            (Items{"seq=4", "full=0", "events_lost=3", "ups=ups@localhost:3493",
                   "description=Simulated UPS", "readiness=302", "age_ms=250",
                   "var:ups.status=OL", "transfers_to_battery=1", "on_battery_total_s=60",
                   "on_battery_since_ms=", "last_transfer_ms=2000",
                   "last_transfer_reason=input failure", "last_outage_s=60",
                   "history_degraded=0", "event=3", "time_ms=2000", "ups=ups@localhost:3493",
                   "kind=on_battery", "detail=input failure", "durable=1"}));
  // Events alone: a subscriber whose variables did not change.
  Notification eventsOnly{kClient, 1, 5, false, {}, history.EventsSince(4, 1), 0};
  Command second(WatchNotifyCommand);
  withHistory.FillNotification(eventsOnly, kNow, &second);
  EXPECT_EQ(Request(second), (Items{"seq=5", "full=0", "event=5", "time_ms=62000",
                                    "ups=ups@localhost:3493", "kind=on_battery_cleared",
                                    "detail=", "durable=1"}));
}

}  // namespace
}  // namespace upswatch
