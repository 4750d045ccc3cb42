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

// Every cap at n.
SubscriptionCaps Caps(uint32_t n) { return SubscriptionCaps{n, n, n}; }

// A node of this machine, of user 1000 unless told.
SubscriberOrigin Local(const std::string& node, const std::string& user = "1000") {
  return SubscriberOrigin{node, "user:" + user, false};
}

// A node of another machine.
SubscriberOrigin Remote(const std::string& node, const std::string& system) {
  return SubscriberOrigin{node + "::" + system, "system:" + system, true};
}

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
  SubscriptionTable table(Caps(8));
  ASSERT_EQ(table.Subscribe(Local("client"), All(), 60, 0), kWatchOk);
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
  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("one"), SubscriptionFilter::Make({1}, 3, {}), 60, 0);
  table.Subscribe(Local("all"), All(), 60, 0);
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

  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("battery"), battery, 60, 0);
  table.Subscribe(Local("all"), All(1), 60, 0);
  for (const Notification& n : table.TakeDue()) table.Complete(n.id, n.seq, 0);
  table.MarkChanged(0, base, cases[1].after);
  EXPECT_EQ(TakeOne(&table, "all").ups, Indexes{0});
}

TEST(SubscriptionTableTest, LeaseEndsUnlessRenewed) {
  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("short"), All(), 5, 1000);
  table.Subscribe(Local("renewed"), All(), 5, 1000);
  EXPECT_TRUE(table.Expire(5999).empty());
  table.Subscribe(Local("renewed"), All(), 10, 4000);  // from now on, not from the first
  EXPECT_EQ(table.Expire(6000), std::vector<std::string>{"short"});
  EXPECT_EQ(table.Find("short"), nullptr);
  EXPECT_TRUE(table.Expire(13999).empty());
  EXPECT_EQ(table.Expire(14000), std::vector<std::string>{"renewed"});
  EXPECT_EQ(table.Size(), 0u);
}

TEST(SubscriptionTableTest, RenewalKeepsTheFilterOrOwesAFullNotification) {
  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("client"), All(), 60, 0);
  Notification full = TakeOne(&table, "client");
  table.Complete(full.id, full.seq, 0);

  table.Subscribe(Local("client"), All(), 60, 1000);  // same filter: the lease only
  EXPECT_TRUE(table.TakeDue().empty());

  // Another filter while a notification is out: the full one waits for it,
  // and replaces what was marked meanwhile.
  table.MarkChanged(0);
  Notification partial = TakeOne(&table, "client");
  table.MarkChanged(2);
  table.Subscribe(Local("client"), SubscriptionFilter::Make({1}, 3, {"battery.*"}), 60, 2000);
  EXPECT_TRUE(table.TakeDue().empty());
  table.Complete(partial.id, partial.seq, 0);
  Notification again = TakeOne(&table, "client");
  EXPECT_TRUE(again.full);
  EXPECT_EQ(again.ups, Indexes{1});
  EXPECT_EQ(again.seq, partial.seq + 1);
  EXPECT_EQ(again.id, full.id);
}

TEST(SubscriptionTableTest, CapCountsSubscribersNotRenewals) {
  SubscriptionTable table(Caps(2));
  EXPECT_EQ(table.Subscribe(Local("a"), All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Subscribe(Local("b"), All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Subscribe(Local("c"), All(), 60, 0), kWatchTooManySubscribers);
  EXPECT_EQ(table.Find("c"), nullptr);
  EXPECT_EQ(table.Subscribe(Local("a"), All(), 30, 0), kWatchOk);
  EXPECT_TRUE(table.Unsubscribe("b"));
  EXPECT_FALSE(table.Unsubscribe("b"));
  EXPECT_EQ(table.Subscribe(Local("c"), All(), 60, 0), kWatchOk);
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
    SubscriptionTable table(Caps(8));
    table.Subscribe(Local("client"), All(), 60, 0);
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
    SubscriptionTable table(Caps(8));
    table.Subscribe(Local("client"), All(), 60, 0);
    Notification sent = TakeOne(&table, "client");
    table.Complete(sent.id, sent.seq, 0);
    if (full) {
      // A new filter's full notification, after one was answered.
      table.Subscribe(Local("client"), SubscriptionFilter::Make({1, 2}, 3, {}), 60, 0);
    } else {
      table.MarkChanged(1);
    }
    sent = TakeOne(&table, "client");
    EXPECT_EQ(sent.full, full);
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
  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("all"), All(), 60, 0);
  table.Subscribe(Local("ups1"), SubscriptionFilter::Make({1}, 3, {}), 60, 0);
  table.Subscribe(Local("battery"), SubscriptionFilter::Make({}, 3, {"battery.*"}), 60, 0);
  table.Subscribe(Local("status"), SubscriptionFilter::Make({}, 3, {"ups.*"}), 60, 0);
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
  SubscriptionTable one(Caps(8));
  one.Subscribe(Local("slow"), All(), 60, 0);
  Notification out = TakeOne(&one, "slow");
  one.Complete(out.id, out.seq, 0);
  one.MarkChanged(1);
  out = TakeOne(&one, "slow");
  for (uint64_t seq = 1; seq <= kMaxQueuedEvents + 5; ++seq) {
    one.AddEvents(0, {MakeEvent(seq, EventKind::OnBattery)});
  }
  EXPECT_TRUE(one.TakeDue().empty());
  one.Complete(out.id, out.seq, StatusTimedOut);
  Notification next = TakeOne(&one, "slow");
  EXPECT_EQ(next.ups, Indexes{});
  ASSERT_EQ(next.events.size(), kMaxQueuedEvents);
  EXPECT_EQ(next.events.front().seq, 6u);
  EXPECT_EQ(next.events.back().seq, kMaxQueuedEvents + 5);
  EXPECT_EQ(next.eventsLost, 5u);
  one.Complete(next.id, next.seq, 0);
  EXPECT_TRUE(one.TakeDue().empty());
}

TEST(SubscriptionTableTest, LateOutcomesOfEndedSubscriptionsAreIgnored) {
  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("client"), All(), 60, 0);
  Notification old = TakeOne(&table, "client");
  table.Unsubscribe("client");
  table.Subscribe(Local("client"), All(), 60, 0);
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

TEST(SubscriptionOriginTest, OneNamePerNodeAndTheOwnerItCountsAgainst) {
  // Only "watcher" has a lock file here, of user 1000.
  std::vector<std::string> asked;
  const auto owner = [&](const std::string& node) {
    asked.push_back(node);
    return node == "watcher" ? std::string("1000") : std::string();
  };
  struct Case {
    const char* source;
    const char* node;
    const char* owner;
    bool remote;
  };
  const Case cases[] = {
      {"watcher", "watcher", "user:1000", false},
      {"watcher::here", "watcher", "user:1000", false},
      {"watcher::HERE", "watcher", "user:1000", false},  // system names ignore ASCII case
      {"watcher::", "watcher", "user:1000", false},
      {"gone", "gone", "user:?", false},                  // no lock file: one shared count
      {"watcher::Desk", "watcher::desk", "system:desk", true},
      {"watcher::desk", "watcher::desk", "system:desk", true},
      {"Watcher::desk", "Watcher::desk", "system:desk", true},  // node names keep their case
      {"a::b::c", "a::b::c", "system:b::c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    asked.clear();
    const SubscriberOrigin origin = OriginOf(c.source, "Here", owner);
    EXPECT_EQ(origin.node, c.node);
    EXPECT_EQ(origin.owner, c.owner);
    EXPECT_EQ(origin.remote, c.remote);
    // A lock file is looked for only for a node of this machine, by its name alone.
    EXPECT_EQ(asked, c.remote ? std::vector<std::string>{} : std::vector<std::string>{c.node});
  }
}

TEST(SubscriptionTableTest, CapsPerUserPerSystemAndInAll) {
  SubscriptionTable table(SubscriptionCaps{5, 2, 1});
  EXPECT_EQ(table.Subscribe(Local("a1", "1000"), All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Subscribe(Local("a2", "1000"), All(), 60, 0), kWatchOk);
  // A third node of the same user is refused; another user's is not.
  EXPECT_EQ(table.Subscribe(Local("a3", "1000"), All(), 60, 0), kWatchTooManySubscribers);
  EXPECT_EQ(table.Find("a3"), nullptr);
  EXPECT_EQ(table.Subscribe(Local("b1", "1001"), All(), 60, 0), kWatchOk);
  // Renewals and new filters are no new subscriptions.
  EXPECT_EQ(table.Subscribe(Local("a1", "1000"), SubscriptionFilter::Make({1}, 3, {}), 60, 0),
            kWatchOk);
  EXPECT_EQ(table.CountOf("user:1000"), 2u);
  // One place per other machine, counted apart from the users.
  EXPECT_EQ(table.Subscribe(Remote("r1", "desk"), All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Subscribe(Remote("r2", "desk"), All(), 60, 0), kWatchTooManySubscribers);
  EXPECT_EQ(table.Subscribe(Remote("r1", "rack"), All(), 60, 0), kWatchOk);
  EXPECT_EQ(table.Size(), 5u);
  // The total binds whatever the owner.
  EXPECT_EQ(table.Subscribe(Local("c1", "1002"), All(), 60, 0), kWatchTooManySubscribers);
  EXPECT_EQ(table.Subscribe(Remote("r1", "lab"), All(), 60, 0), kWatchTooManySubscribers);

  // Every way a subscription ends gives its owner's place back.
  EXPECT_TRUE(table.Unsubscribe("a2"));
  EXPECT_EQ(table.CountOf("user:1000"), 1u);
  EXPECT_EQ(table.Subscribe(Local("a3", "1000"), All(), 60, 0), kWatchOk);
  for (const Notification& n : table.TakeDue()) {
    table.Complete(n.id, n.seq, n.subscriber == "a3" ? StatusSendFailed : 0);
  }
  EXPECT_EQ(table.CountOf("user:1000"), 1u);
  EXPECT_EQ(table.Subscribe(Remote("r2", "desk"), All(), 30, 0), kWatchTooManySubscribers);
  table.Expire(60000);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.CountOf("user:1000"), 0u);
  EXPECT_EQ(table.CountOf("system:desk"), 0u);
  EXPECT_EQ(table.Subscribe(Remote("r2", "desk"), All(), 30, 0), kWatchOk);
}

TEST(SubscriptionTableTest, ANodeWhoseOwnerChangedIsANewSubscriber) {
  SubscriptionTable table(SubscriptionCaps{8, 1, 1});
  table.Subscribe(Local("w", "1000"), All(), 60, 0);
  Notification first = TakeOne(&table, "w");
  table.Complete(first.id, first.seq, 0);
  // The name is another user's now: that user's cap decides, and the old
  // subscription does not carry over.
  table.Subscribe(Local("other", "1001"), All(), 60, 0);
  EXPECT_EQ(table.Subscribe(Local("w", "1001"), All(), 60, 1000), kWatchTooManySubscribers);
  EXPECT_EQ(table.Find("w")->owner, "user:1000");
  table.Unsubscribe("other");
  for (const Notification& n : table.TakeDue()) table.Complete(n.id, n.seq, 0);
  ASSERT_EQ(table.Subscribe(Local("w", "1001"), All(), 60, 1000), kWatchOk);
  EXPECT_EQ(table.Find("w")->owner, "user:1001");
  EXPECT_EQ(table.CountOf("user:1000"), 0u);
  Notification fresh = TakeOne(&table, "w");
  EXPECT_NE(fresh.id, first.id);
  EXPECT_EQ(fresh.seq, 1u);
  EXPECT_TRUE(fresh.full);
}

TEST(SubscriptionTableTest, ASubscriberThatNeverAnswersIsFreedAtItsFirstNotification) {
  SubscriptionTable table(SubscriptionCaps{2, 2, 2});
  table.Subscribe(Local("silent"), All(), 3600, 0);
  table.Subscribe(Local("gone"), All(), 3600, 0);
  std::map<std::string, Notification> firsts;
  for (const Notification& n : table.TakeDue()) firsts[n.subscriber] = n;
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_EQ(table.Subscribe(Local("late"), All(), 60, 0), kWatchTooManySubscribers);
  // Long before their leases end, the first notification frees both places.
  EXPECT_TRUE(table.Complete(firsts["silent"].id, firsts["silent"].seq, StatusTimedOut));
  EXPECT_TRUE(table.Complete(firsts["gone"].id, firsts["gone"].seq, StatusSendFailed));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.CountOf("user:1000"), 0u);
  EXPECT_EQ(table.Subscribe(Local("late"), All(), 60, 0), kWatchOk);

  // Once a subscriber has answered, a time-out leaves it in place (it is slow).
  Notification first = TakeOne(&table, "late");
  table.Complete(first.id, first.seq, 0);
  table.MarkChanged(0);
  Notification second = TakeOne(&table, "late");
  EXPECT_FALSE(table.Complete(second.id, second.seq, StatusTimedOut));
  EXPECT_NE(table.Find("late"), nullptr);
}

TEST(SubscriptionTableTest, UnsentUpsesArePendingAgain) {
  SubscriptionTable table(Caps(8));
  table.Subscribe(Local("client"), All(), 60, 0);
  Notification full = TakeOne(&table, "client");
  table.ReturnUnsent(full.id, full.seq, {2});
  table.Complete(full.id, full.seq, 0);
  Notification rest = TakeOne(&table, "client");
  EXPECT_FALSE(rest.full);
  EXPECT_EQ(rest.ups, Indexes{2});
}

}  // namespace
}  // namespace upswatch
