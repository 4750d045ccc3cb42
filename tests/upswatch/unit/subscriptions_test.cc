// The subscriber table: leases, the cap, one notification out at a time with
// the changes coalesced behind it, filters, and the outcomes that drop.
#include "subscriptions.h"

#include <gtest/gtest.h>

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
    // After a time-out what it may have missed goes again.
    std::vector<Notification> due = table.TakeDue();
    EXPECT_EQ(due.size(), c.status == StatusTimedOut ? 1u : 0u);
    if (!due.empty()) {
      EXPECT_EQ(due[0].ups, Indexes{1});
    }
  }
}

TEST(SubscriptionTableTest, TimedOutFullNotificationIsOwedAgain) {
  SubscriptionTable table(8);
  table.Subscribe("client", All(), 60, 0);
  Notification full = TakeOne(&table, "client");
  table.MarkChanged(0);
  table.Complete(full.id, full.seq, StatusTimedOut);
  Notification again = TakeOne(&table, "client");
  EXPECT_TRUE(again.full);
  EXPECT_EQ(again.seq, 2u);
  EXPECT_EQ(again.ups, (Indexes{0, 1, 2}));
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
