// The subscriber table: leases, the cap, one notification out at a time with
// the changes coalesced behind it, filters, and the outcomes that drop.
#include "subscriptions.h"

#include <gtest/gtest.h>

#include <map>

#include "framework/command.h"
#include "test_readings.h"
#include "upswatch/protocol.h"

namespace upswatch {
namespace {

using Indexes = std::vector<size_t>;

SubscriptionFilter All(size_t count = 3) { return SubscriptionFilter::Make({}, count, {}); }

// The one notification due, which must be for name.
Notification TakeOne(SubscriptionTable* table, const std::string& name) {
  std::vector<Notification> due = table->TakeDue();
  EXPECT_EQ(due.size(), 1u);
  if (due.size() != 1) return Notification();
  EXPECT_EQ(due[0].subscriber, name);
  return due[0];
}

TEST(SubscriptionFilterTest, ComparesByMeaning) {
  EXPECT_EQ(SubscriptionFilter::Make({}, 3, {}).ups, (Indexes{0, 1, 2}));
  EXPECT_EQ(SubscriptionFilter::Make({2, 0, 2}, 3, {}).ups, (Indexes{0, 2}));
  EXPECT_EQ(SubscriptionFilter::Make({0, 1, 2}, 3, {"*"}), All());
  EXPECT_EQ(SubscriptionFilter::Make({}, 3, {"ups.*", "battery.*", "ups.*"}),
            SubscriptionFilter::Make({}, 3, {"battery.*", "ups.*"}));
  EXPECT_FALSE(SubscriptionFilter::Make({1}, 3, {}) == All());
}

TEST(SubscriptionTableTest, OneOutstandingAndChangesCoalesceToTheLatest) {
  SubscriptionTable table(8);
  ASSERT_EQ(table.Subscribe("client", All(), 60, 0), kWatchOk);
  Notification first = TakeOne(&table, "client");
  EXPECT_EQ(first.seq, 1u);
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.ups, (Indexes{0, 1, 2}));

  // While it is out, changes only mark; nothing else goes.
  table.MarkChanged(2);
  table.MarkChanged(0);
  table.MarkChanged(2);
  EXPECT_TRUE(table.TakeDue().empty());
  EXPECT_FALSE(table.Complete(first.id, first.seq, 0));

  Notification second = TakeOne(&table, "client");
  EXPECT_EQ(second.seq, 2u);
  EXPECT_FALSE(second.full);
  EXPECT_EQ(second.ups, (Indexes{0, 2}));
  EXPECT_TRUE(table.TakeDue().empty());
  table.Complete(second.id, second.seq, 0);
  EXPECT_TRUE(table.TakeDue().empty());  // nothing changed since
  table.MarkChanged(1);
  EXPECT_EQ(TakeOne(&table, "client").seq, 3u);
}

TEST(SubscriptionTableTest, FilterDecidesWhoIsTold) {
  SubscriptionTable table(8);
  table.Subscribe("one", SubscriptionFilter::Make({1}, 3, {}), 60, 0);
  table.Subscribe("all", All(), 60, 0);
  for (const Notification& n : table.TakeDue()) {
    EXPECT_EQ(n.ups, n.subscriber == "one" ? Indexes{1} : (Indexes{0, 1, 2}));
    table.Complete(n.id, n.seq, 0);
  }
  table.MarkChanged(0);
  EXPECT_EQ(TakeOne(&table, "all").ups, Indexes{0});
  table.MarkChanged(1);
  const std::vector<Notification> due = table.TakeDue();
  ASSERT_EQ(due.size(), 1u);  // "all" still has one out
  EXPECT_EQ(due[0].subscriber, "one");
  EXPECT_EQ(due[0].ups, Indexes{1});
}

TEST(SubscriptionFilterTest, SeesOnlyWhatItsPatternsCover) {
  const Reading base = MakeReading({{"battery.charge", "100"}, {"input.voltage", "230"}});
  struct Case {
    const char* what;
    Reading after;
    bool seenByBattery;
  };
  const Case cases[] = {
      {"a covered value", MakeReading({{"battery.charge", "90"}, {"input.voltage", "230"}}),
       true},
      {"another value", MakeReading({{"battery.charge", "100"}, {"input.voltage", "240"}}),
       false},
      {"a covered variable comes",
       MakeReading(
           {{"battery.charge", "100"}, {"battery.runtime", "60"}, {"input.voltage", "230"}}),
       true},
      {"a covered variable goes", MakeReading({{"input.voltage", "230"}}), true},
      {"another variable goes", MakeReading({{"battery.charge", "100"}}), false},
      {"readiness", MakeReading({{"battery.charge", "100"}, {"input.voltage", "230"}}, 303),
       true},
      {"problem",
       MakeReading({{"battery.charge", "100"}, {"input.voltage", "230"}}, 302, "stale"), true},
  };
  const SubscriptionFilter battery = SubscriptionFilter::Make({}, 1, {"battery.*"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(battery.Sees(base, c.after), c.seenByBattery);
    EXPECT_TRUE(All(1).Sees(base, c.after));
  }

  SubscriptionTable table(8);
  table.Subscribe("battery", battery, 60, 0);
  table.Subscribe("all", All(1), 60, 0);
  for (const Notification& n : table.TakeDue()) table.Complete(n.id, n.seq, 0);
  table.MarkChanged(0, base, cases[1].after);
  EXPECT_EQ(TakeOne(&table, "all").ups, Indexes{0});
}

TEST(SubscriptionTableTest, LeaseEndsUnlessRenewed) {
  SubscriptionTable table(8);
  table.Subscribe("short", All(), 5, 1000);
  table.Subscribe("renewed", All(), 5, 1000);
  EXPECT_TRUE(table.Expire(5999).empty());
  table.Subscribe("renewed", All(), 10, 4000);  // from now on, not from the first
  EXPECT_EQ(table.Expire(6000), std::vector<std::string>{"short"});
  EXPECT_EQ(table.Find("short"), nullptr);
  EXPECT_TRUE(table.Expire(13999).empty());
  EXPECT_EQ(table.Expire(14000), std::vector<std::string>{"renewed"});
  EXPECT_EQ(table.Size(), 0u);
}

TEST(SubscriptionTableTest, RenewalKeepsTheFilterOrOwesAFullNotification) {
  SubscriptionTable table(8);
  table.Subscribe("client", All(), 60, 0);
  Notification full = TakeOne(&table, "client");
  table.Complete(full.id, full.seq, 0);

  table.Subscribe("client", All(), 60, 1000);  // same filter: the lease only
  EXPECT_TRUE(table.TakeDue().empty());

  // Another filter while a notification is out: the full one waits for it,
  // and replaces what was marked meanwhile.
  table.MarkChanged(0);
  Notification partial = TakeOne(&table, "client");
  table.MarkChanged(2);
  table.Subscribe("client", SubscriptionFilter::Make({1}, 3, {"battery.*"}), 60, 2000);
  EXPECT_TRUE(table.TakeDue().empty());
  table.Complete(partial.id, partial.seq, 0);
  Notification again = TakeOne(&table, "client");
  EXPECT_TRUE(again.full);
  EXPECT_EQ(again.ups, Indexes{1});
  EXPECT_EQ(again.seq, partial.seq + 1);
  EXPECT_EQ(again.id, full.id);
}

TEST(SubscriptionTableTest, CapCountsSubscribersNotRenewals) {
  SubscriptionTable table(2);
  EXPECT_EQ(table.Subscribe("a", All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Subscribe("b", All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Subscribe("c", All(), 60, 0), kWatchTooManySubscribers);
  EXPECT_EQ(table.Find("c"), nullptr);
  EXPECT_EQ(table.Subscribe("a", All(), 30, 0), kWatchOk);
  EXPECT_TRUE(table.Unsubscribe("b"));
  EXPECT_FALSE(table.Unsubscribe("b"));
  EXPECT_EQ(table.Subscribe("c", All(), 60, 0), kWatchOk);
}

TEST(SubscriptionTableTest, OutcomesThatDropAndOnesThatDoNot) {
  struct Case {
    const char* what;
    uint32_t status;
    bool dropped;
  };
  const Case cases[] = {
      {"answered", 0, false},
      {"cannot be reached", StatusSendFailed, true},
      {"refused", 1, true},
      {"refused otherwise", 7, true},
      {"timed out", StatusTimedOut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubscriptionTable table(8);
    table.Subscribe("client", All(), 60, 0);
    Notification full = TakeOne(&table, "client");
    table.Complete(full.id, full.seq, 0);
    table.MarkChanged(1);
    Notification n = TakeOne(&table, "client");
    EXPECT_EQ(table.Complete(n.id, n.seq, c.status), c.dropped);
    EXPECT_EQ(table.Find("client") == nullptr, c.dropped);
    if (c.dropped) continue;
    // A time-out counts as delivered: the same state is not sent again.
    EXPECT_TRUE(table.TakeDue().empty());
  }
}

TEST(SubscriptionTableTest, AfterATimeOutOnlyWhatChangedSinceGoesOut) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "a full one timed out" : "a partial one timed out");
    SubscriptionTable table(8);
    table.Subscribe("client", All(), 60, 0);
    Notification sent = TakeOne(&table, "client");
    if (!full) {
      table.Complete(sent.id, sent.seq, 0);
      table.MarkChanged(1);
      sent = TakeOne(&table, "client");
    }
    table.MarkChanged(2);  // while it is out
    table.Complete(sent.id, sent.seq, StatusTimedOut);
    Notification next = TakeOne(&table, "client");
    EXPECT_FALSE(next.full);
    EXPECT_EQ(next.seq, sent.seq + 1);
    EXPECT_EQ(next.ups, Indexes{2});
    table.Complete(next.id, next.seq, StatusTimedOut);
    EXPECT_TRUE(table.TakeDue().empty());
  }
}

upswatch_history::Event MakeEvent(uint64_t seq, upswatch_history::EventKind kind) {
  upswatch_history::Event event;
  event.seq = seq;
  event.kind = kind;
  event.key = "ups@h:3493";
  return event;
}

TEST(SubscriptionTableTest, EventsQueueBehindAnOutstandingOneUpToTheBound) {
  using upswatch_history::EventKind;
  SubscriptionTable table(8);
  table.Subscribe("all", All(), 60, 0);
  table.Subscribe("ups1", SubscriptionFilter::Make({1}, 3, {}), 60, 0);
  table.Subscribe("battery", SubscriptionFilter::Make({}, 3, {"battery.*"}), 60, 0);
  table.Subscribe("status", SubscriptionFilter::Make({}, 3, {"ups.*"}), 60, 0);
  std::vector<Notification> firsts = table.TakeDue();
  ASSERT_EQ(firsts.size(), 4u);

  // While the full ones are out: a status event of UPS 0 and a readiness one.
  table.AddEvents(0, {MakeEvent(1, EventKind::OnBattery), MakeEvent(2, EventKind::DataStale)});
  for (const Notification& n : firsts) table.Complete(n.id, n.seq, 0);
  std::map<std::string, std::vector<uint64_t>> got;
  for (const Notification& n : table.TakeDue()) {
    EXPECT_TRUE(n.ups.empty()) << n.subscriber;
    for (const auto& e : n.events) got[n.subscriber].push_back(e.seq);
  }
  // Not UPS 1's subscriber; a filter without ups.status only the readiness.
  EXPECT_EQ(got, (std::map<std::string, std::vector<uint64_t>>{
                     {"all", {1, 2}}, {"battery", {2}}, {"status", {1, 2}}}));

  // Beyond the bound the oldest go, and the next notification counts them.
  SubscriptionTable one(8);
  one.Subscribe("slow", All(), 60, 0);
  Notification out = TakeOne(&one, "slow");
  for (uint64_t seq = 1; seq <= kMaxQueuedEvents + 5; ++seq) {
    one.AddEvents(0, {MakeEvent(seq, EventKind::OnBattery)});
  }
  EXPECT_TRUE(one.TakeDue().empty());
  one.Complete(out.id, out.seq, StatusTimedOut);
  Notification next = TakeOne(&one, "slow");
  ASSERT_EQ(next.events.size(), kMaxQueuedEvents);
  EXPECT_EQ(next.events.front().seq, 6u);
  EXPECT_EQ(next.events.back().seq, kMaxQueuedEvents + 5);
  EXPECT_EQ(next.eventsLost, 5u);
  one.Complete(next.id, next.seq, 0);
  EXPECT_TRUE(one.TakeDue().empty());
}

TEST(SubscriptionTableTest, LateOutcomesOfEndedSubscriptionsAreIgnored) {
  SubscriptionTable table(8);
  table.Subscribe("client", All(), 60, 0);
  Notification old = TakeOne(&table, "client");
  table.Unsubscribe("client");
  table.Subscribe("client", All(), 60, 0);
  Notification fresh = TakeOne(&table, "client");
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ(fresh.seq, 1u);
  // The old one's failure neither drops the new subscription nor frees it.
  EXPECT_FALSE(table.Complete(old.id, old.seq, StatusSendFailed));
  ASSERT_NE(table.Find("client"), nullptr);
  table.MarkChanged(0);
  EXPECT_TRUE(table.TakeDue().empty());
  // Nor does a repeated outcome of a notification already answered.
  table.Complete(fresh.id, fresh.seq, 0);
  EXPECT_FALSE(table.Complete(fresh.id, fresh.seq, 1));
  EXPECT_NE(table.Find("client"), nullptr);
}

TEST(SubscriptionTableTest, UnsentUpsesArePendingAgain) {
  SubscriptionTable table(8);
  table.Subscribe("client", All(), 60, 0);
  Notification full = TakeOne(&table, "client");
  table.ReturnUnsent(full.id, full.seq, {2});
  table.Complete(full.id, full.seq, 0);
  Notification rest = TakeOne(&table, "client");
  EXPECT_FALSE(rest.full);
  EXPECT_EQ(rest.ups, Indexes{2});
}

}  // namespace
}  // namespace upswatch
