// The reading of UPSWatch's replies and notifications: good messages, and
// the same messages with one item damaged per row.
#include "upswatch_client/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upswatch/protocol.h"

namespace {

using upswatch_client::Notification;
using upswatch_client::ReadLeaseReply;
using upswatch_client::ReadNotification;
using upswatch_client::ReadRecords;
using upswatch_client::UpsRecord;
using Items = std::vector<std::string>;

// Two records: one read, one that never was.
const Items kGoodRecords = {
    "ups=simulated@127.0.0.1:3493", "description=Rack A", "readiness=302", "age_ms=120",
    "var:ups.status=OL",            "var:battery.charge=100", "var:device.model=",
    "ups=simulated@[::1]:40001",    "description=",        "readiness=301", "age_ms=",
    "problem=Driver not connected",
};

TEST(UpsWatchReplies, ReadsRecordsWithEveryField) {
  std::vector<UpsRecord> records;
  std::vector<std::string> bad;
  std::string error;
  ASSERT_TRUE(ReadRecords(kGoodRecords, &records, &bad, &error)) << error;
  EXPECT_TRUE(bad.empty());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, "simulated@127.0.0.1:3493");
  EXPECT_EQ(records[0].description, "Rack A");
  EXPECT_EQ(records[0].readiness, 302);
  EXPECT_EQ(records[0].ageMs, 120);
  EXPECT_FALSE(records[0].hasProblem);
  using Variables = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records[0].variables,
            (Variables{{"ups.status", "OL"}, {"battery.charge", "100"}, {"device.model", ""}}));
  EXPECT_EQ(records[1].key, "simulated@[::1]:40001");
  EXPECT_EQ(records[1].readiness, 301);
  EXPECT_EQ(records[1].ageMs, -1);
  EXPECT_TRUE(records[1].hasProblem);
  EXPECT_EQ(records[1].problem, "Driver not connected");
  EXPECT_TRUE(records[1].variables.empty());

  // No UPS watched: an empty reply is an empty list.
  ASSERT_TRUE(ReadRecords({}, &records, &bad, &error)) << error;
  EXPECT_TRUE(records.empty());
  // A field this reader does not know is passed over.
  Items newer = kGoodRecords;
  newer.insert(newer.begin() + 2, "battery_history=7");
  ASSERT_TRUE(ReadRecords(newer, &records, &bad, &error)) << error;
  EXPECT_EQ(records.size(), 2u);
  EXPECT_TRUE(bad.empty());
}

TEST(UpsWatchReplies, ADamagedRecordIsLeftOutAndTheOtherIsRead) {
  const std::string first = "simulated@127.0.0.1:3493", second = "simulated@[::1]:40001";
  struct Case {
    size_t index;
    std::string item;      // replaces the item at index; "" removes it
    const char* expected;  // part of what is said of the record left out
    std::string kept;      // the record that is read
  };
  const std::string nul("var:ups.status=O\0L", 18);
  const Case cases[] = {
      {0, "ups=simulated", "not a UPS key", second},
      {0, "ups=simulated@127.0.0.1", "not a UPS key", second},
      {0, "ups=simulated@LOCALHOST:3493", "not a UPS key", second},
      {0, "ups=simulated@::1:3493", "not a UPS key", second},
      {7, "ups=simulated@127.0.0.1:3493", "a second time; its first record is kept", first},
      {1, "", "has no description", second},
      {2, "", "has no readiness", second},
      {3, "", "has no age_ms", second},
      {9, "", "has no readiness", first},  // the last record
      {2, "readiness=304", "not 301, 302 or 303", second},
      {2, "readiness=", "not 301, 302 or 303", second},
      {2, "readiness=0302", "not 301, 302 or 303", second},
      {3, "age_ms=-1", "not a number", second},
      {3, "age_ms=12 ", "not a number", second},
      {3, "age_ms=99999999999999999999", "not a number", second},
      {4, "readiness=302", "a second readiness", second},
      {4, "description=again", "a second description", second},
      {4, "age_ms=5", "a second age_ms", second},
      {10, "problem=again", "a second problem", first},
      {5, "var:ups.status=OB", "variable ups.status a second time", second},
      {5, "var:=100", "without a name", second},
      {5, "no equals sign", "not a name=value field", second},
      {5, "=value", "not a name=value field", second},
      {5, nul, "not a name=value field", second},
      {5, "var:x=" + std::string(upswatch::kMaxFieldBytes, 'v'), "not a name=value field", second},
      {11, "no equals sign", "not a name=value field", first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.index) + " " + c.item.substr(0, 40));
    Items items = kGoodRecords;
    if (c.item.empty()) {
      items.erase(items.begin() + static_cast<long>(c.index));
    } else {
      items[c.index] = c.item;
    }
    std::vector<UpsRecord> records;
    std::vector<std::string> bad;
    std::string error;
    ASSERT_TRUE(ReadRecords(items, &records, &bad, &error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, c.kept);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad[0].find(c.expected), std::string::npos) << bad[0];
    // Where it was: the item's number, and the UPS when its key could be read.
    EXPECT_NE(bad[0].find("item "), std::string::npos) << bad[0];
  }

  // What belongs to no record refuses the whole reply and changes nothing.
  const Items refused[] = {{"description=first"},
                           {"no equals sign", "ups=simulated@127.0.0.1:3493"},
                           {"var:ups.status=OL"}};
  for (const Items& items : refused) {
    std::vector<UpsRecord> records(1);
    records[0].key = "kept";
    std::vector<std::string> bad = {"earlier"};
    std::string error;
    EXPECT_FALSE(ReadRecords(items, &records, &bad, &error)) << ::testing::PrintToString(items);
    EXPECT_FALSE(error.empty());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, "kept") << "a refused reply changed the result";
    EXPECT_EQ(bad, std::vector<std::string>{"earlier"});
  }
}

TEST(UpsWatchReplies, EveryRecordIsCheckedOnItsOwn) {
  // Three UPSes: the middle one's upsd listed a variable twice, and its
  // record came through as such. Both others are read, in order.
  const Items items = {
      "ups=a@10.0.0.1:3493", "description=", "readiness=302", "age_ms=1", "var:ups.status=OL",
      "ups=b@10.0.0.2:3493", "description=", "readiness=302", "age_ms=1", "var:ups.status=OL",
      "var:ups.status=OB",   "ups=c@10.0.0.3:3493", "description=", "readiness=302",
      "age_ms=1",            "var:ups.status=OB",   "ups=b@10.0.0.2:3493", "description=",
      "readiness=302",       "age_ms=1"};
  std::vector<UpsRecord> records;
  std::vector<std::string> bad;
  std::string error;
  ASSERT_TRUE(ReadRecords(items, &records, &bad, &error)) << error;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].key, "a@10.0.0.1:3493");
  EXPECT_EQ(records[1].key, "c@10.0.0.3:3493");
  EXPECT_EQ(records[1].variables[0].second, "OB");
  // A later record of a UPS whose first one was bad is read: no good one
  // came before it.
  EXPECT_EQ(records[2].key, "b@10.0.0.2:3493");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].find("the record of b@10.0.0.2:3493, item 10: variable ups.status a second "
                        "time"),
            std::string::npos)
      << bad[0];
}

// The server's settings bound the lease, so any grant of at least a second
// that fits the field is taken, also outside the protocol's default bounds.
TEST(UpsWatchReplies, LeaseReplyHoldsOneLeaseThatFitsTheField) {
  uint32_t lease = 0;
  std::string error;
  const struct {
    Items items;
    uint32_t lease;
  } taken[] = {
      {{"lease_s=30"}, 30},
      {{"granted_by=test", "lease_s=3600"}, 3600},
      {{"lease_s=1"}, 1},
      {{"lease_s=4"}, 4},
      {{"lease_s=3601"}, 3601},
      {{"lease_s=86400"}, 86400},
      {{"lease_s=4294967295"}, 4294967295u},
  };
  for (const auto& row : taken) {
    ASSERT_TRUE(ReadLeaseReply(row.items, &lease, &error)) << error;
    EXPECT_EQ(lease, row.lease);
  }
  const Items refused[] = {{},
                           {"lease_s="},
                           {"lease_s=0"},
                           {"lease_s=4294967296"},
                           {"lease_s=+30"},
                           {"lease_s=30", "lease_s=30"},
                           {"lease_s=30", "junk"}};
  for (const Items& items : refused) {
    lease = 7;
    EXPECT_FALSE(ReadLeaseReply(items, &lease, &error)) << ::testing::PrintToString(items);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(lease, 7u);
  }
}

TEST(UpsWatchReplies, NotificationHeaderThenRecords) {
  Items items = {"seq=12", "full=0"};
  items.insert(items.end(), kGoodRecords.begin(), kGoodRecords.end());
  Notification notification;
  std::string error;
  ASSERT_TRUE(ReadNotification(items, &notification, &error)) << error;
  EXPECT_EQ(notification.sequence, 12u);
  EXPECT_FALSE(notification.full);
  EXPECT_EQ(notification.records.size(), 2u);
  ASSERT_TRUE(ReadNotification({"full=1", "seq=1"}, &notification, &error)) << error;
  EXPECT_TRUE(notification.full);
  EXPECT_TRUE(notification.records.empty());

  // A bad record is left out of the notification, the rest is read.
  Items oneBad = {"seq=13", "full=0"};
  oneBad.insert(oneBad.end(), kGoodRecords.begin(), kGoodRecords.end());
  oneBad[2 + 5] = "var:ups.status=OB";
  ASSERT_TRUE(ReadNotification(oneBad, &notification, &error)) << error;
  EXPECT_EQ(notification.sequence, 13u);
  ASSERT_EQ(notification.records.size(), 1u);
  EXPECT_EQ(notification.records[0].key, "simulated@[::1]:40001");
  ASSERT_EQ(notification.badRecords.size(), 1u);
  EXPECT_NE(notification.badRecords[0].find("ups.status a second time"), std::string::npos);

  const Items refused[] = {
      {"full=1"},
      {"seq=1"},
      {"seq=0", "full=1"},
      {"seq=x", "full=1"},
      {"seq=1", "seq=2", "full=1"},
      {"seq=1", "full=2"},
      {"seq=1", "full=1", "full=1"},
      {"seq=1", "ups=simulated@127.0.0.1:3493", "full=1", "description=", "readiness=302",
       "age_ms=1"},
      {"seq=1", "full=1", "nothing"},
  };
  for (const Items& bad : refused) {
    notification.sequence = 99;
    EXPECT_FALSE(ReadNotification(bad, &notification, &error)) << ::testing::PrintToString(bad);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(notification.sequence, 99u);
  }
}

}  // namespace

namespace {

using upswatch_client::EventRecord;
using upswatch_client::ReadEventsReply;

const Items kGoodEvents = {
    "event=7",   "time_ms=1767225600000", "ups=simulated@127.0.0.1:3493", "kind=on_battery",
    "detail=input failure", "event=9", "time_ms=1767225601000", "ups=simulated@[::1]:40001",
    "kind=start", "detail=", "next=9",
};

TEST(UpsWatchReplies, EventsReplyAndEventsInNotifications) {
  std::vector<EventRecord> events;
  uint64_t next = 0;
  std::string error;
  ASSERT_TRUE(ReadEventsReply(kGoodEvents, &events, &next, &error)) << error;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 7u);
  EXPECT_EQ(events[0].timeMs, 1767225600000);
  EXPECT_EQ(events[0].key, "simulated@127.0.0.1:3493");
  EXPECT_EQ(events[0].kind, "on_battery");
  EXPECT_EQ(events[0].detail, "input failure");
  EXPECT_EQ(events[1].detail, "");
  EXPECT_EQ(next, 9u);
  ASSERT_TRUE(ReadEventsReply({"next=0"}, &events, &next, &error)) << error;
  EXPECT_TRUE(events.empty());

  // Each row damages one item; the reply is refused, the result untouched.
  struct Case {
    size_t index;
    std::string item;  // empty: the item is removed
  };
  const Case cases[] = {
      {0, "event=x"},         {1, "time_ms=-1"},  {2, "ups=simulated"}, {3, "kind="},
      {4, ""},                {1, "kind=start"},  {10, ""},              {10, "next=y"},
      {5, "event=6"},  // out of order
      {0, "ups=simulated@127.0.0.1:3493"},  // a UPS record in an events reply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.item);
    Items damaged = kGoodEvents;
    if (c.item.empty()) {
      damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(c.index));
    } else {
      damaged[c.index] = c.item;
    }
    std::vector<EventRecord> kept = {EventRecord{}};
    EXPECT_FALSE(ReadEventsReply(damaged, &kept, &next, &error));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_FALSE(error.empty());
  }

  // A notification: UPS records, then event records; events_lost in the head.
  Items notify = {"seq=4", "full=0", "events_lost=3"};
  notify.insert(notify.end(), kGoodRecords.begin(), kGoodRecords.end());
  notify.insert(notify.end(), kGoodEvents.begin(), kGoodEvents.end() - 1);
  Notification notification;
  ASSERT_TRUE(ReadNotification(notify, &notification, &error)) << error;
  EXPECT_EQ(notification.eventsLost, 3u);
  EXPECT_EQ(notification.records.size(), 2u);
  ASSERT_EQ(notification.events.size(), 2u);
  EXPECT_EQ(notification.events[1].key, "simulated@[::1]:40001");
  // Events alone, as a subscriber whose variables did not change gets them.
  Items eventsOnly = {"seq=5", "full=0"};
  eventsOnly.insert(eventsOnly.end(), kGoodEvents.begin(), kGoodEvents.begin() + 5);
  ASSERT_TRUE(ReadNotification(eventsOnly, &notification, &error)) << error;
  EXPECT_TRUE(notification.records.empty());
  EXPECT_EQ(notification.events.size(), 1u);
}

TEST(UpsWatchReplies, DerivedValuesOfTheHistory) {
  Items items = {"ups=simulated@127.0.0.1:3493", "description=", "readiness=302", "age_ms=5",
                 "transfers_to_battery=2", "on_battery_total_s=75",
                 "on_battery_since_ms=1767225600000", "last_transfer_ms=1767225600000",
                 "last_transfer_reason=input failure", "last_outage_s=", "var:ups.status=OB"};
  std::vector<UpsRecord> records;
  std::vector<std::string> bad;
  std::string error;
  ASSERT_TRUE(ReadRecords(items, &records, &bad, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  const upswatch_client::Derived& d = records[0].derived;
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.transfersToBattery, 2u);
  EXPECT_EQ(d.onBatteryTotalS, 75);
  EXPECT_EQ(d.onBatterySinceMs, 1767225600000);
  EXPECT_EQ(d.lastTransferReason, "input failure");
  EXPECT_EQ(d.lastOutageS, -1);
  EXPECT_EQ(records[0].variables.size(), 1u);
  const std::pair<size_t, const char*> damages[] = {
      {4, "transfers_to_battery="}, {5, "on_battery_total_s=x"}, {9, "last_outage_s=-3"},
      {6, "on_battery_since_ms=1e3"}};
  for (const auto& [index, damage] : damages) {
    SCOPED_TRACE(damage);
    Items damaged = items;
    damaged[index] = damage;
    ASSERT_TRUE(ReadRecords(damaged, &records, &bad, &error)) << error;
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(bad.size(), 1u);
  }
  items.push_back("transfers_to_battery=2");  // twice in a record
  ASSERT_TRUE(ReadRecords(items, &records, &bad, &error)) << error;
  EXPECT_TRUE(records.empty());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].find("a second transfers_to_battery"), std::string::npos);
}

}  // namespace
