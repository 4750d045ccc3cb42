// The watched UPSes: resolving a client's name of a UPS, the jitter rule, and
// when a reading is published.
#include "ups_set.h"

#include <gtest/gtest.h>

#include "test_readings.h"
#include "upswatch/protocol.h"

namespace upswatch {
namespace {

TEST(UpsSetTest, ResolvesKeysNamesAndRefusesTheRest) {
  UpsSet set({Ups("ups@localhost"), Ups("ups@10.0.0.7"), Ups("other@[::1]"),
              Ups("solo@h2:4000")},
             10000);
  struct Case {
    const char* text;
    uint32_t status;
    size_t index;
  };
  const Case cases[] = {
      {"solo", kWatchOk, 3},
      {"ups", kWatchAmbiguousUps, 0},
      {"ups@localhost", kWatchOk, 0},
      {"ups@LocalHost:3493", kWatchOk, 0},
      {"ups@10.0.0.7:3493", kWatchOk, 1},
      {"other@[::1]", kWatchOk, 2},
      {"other@[::1]:3493", kWatchOk, 2},
      {"other", kWatchOk, 2},
      {"solo@h2:4000", kWatchOk, 3},
      {"solo@h2", kWatchUnknownUps, 0},  // port 3493
      {"ups@10.0.0.8", kWatchUnknownUps, 0},
      {"nobody", kWatchUnknownUps, 0},
      // upsd takes UPS names in any case; hosts are in lower case anyway.
      {"Solo", kWatchOk, 3},
      {"SOLO@H2:4000", kWatchOk, 3},
      {"UPS@localhost", kWatchOk, 0},
      {"UPS", kWatchAmbiguousUps, 0},
      {"sol", kWatchUnknownUps, 0},
      {"ups@", kWatchBadRequest, 0},
      {"ups@::1", kWatchBadRequest, 0},
      {"", kWatchBadRequest, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t index = 99;
    EXPECT_EQ(set.Resolve(c.text, &index), c.status);
    if (c.status == kWatchOk) {
      EXPECT_EQ(index, c.index);
    }
  }
}

TEST(JitterRuleTest, WhatGoesOutAtOnce) {
  const Variables base = {{"ups.status", "OL"},       {"battery.charge", "100"},
                          {"input.voltage", "230.0"}, {"ups.load", "0"},
                          {"ups.temperature", "-5"},  {"device.model", "Sim 1500"}};
  struct Case {
    const char* what;
    const char* name;
    const char* value;  // null: the variable goes
    ChangeKind kind;
  };
  const Case cases[] = {
      {"same value", "battery.charge", "100", ChangeKind::None},
      {"status", "ups.status", "OB", ChangeKind::Now},
      {"text", "device.model", "Sim 1500 LCD", ChangeKind::Now},
      {"2% of 100 is the bar", "battery.charge", "98", ChangeKind::Now},
      {"below 2% of 100", "battery.charge", "99", ChangeKind::Small},
      {"below 2% of 230", "input.voltage", "234.5", ChangeKind::Small},
      {"over 2% of 230", "input.voltage", "235", ChangeKind::Now},
      {"down by over 2% of 230", "input.voltage", "225", ChangeKind::Now},
      {"at least 1 near zero", "ups.load", "0.9", ChangeKind::Small},
      {"1 from zero", "ups.load", "1", ChangeKind::Now},
      {"negative base", "ups.temperature", "-5.5", ChangeKind::Small},
      {"negative moves by 1", "ups.temperature", "-6", ChangeKind::Now},
      {"number to text", "ups.load", "unknown", ChangeKind::Now},
      {"a number's spelling", "ups.load", "0.0", ChangeKind::Small},
      {"goes", "ups.load", nullptr, ChangeKind::Now},
  };
  const Reading published = MakeReading(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variables changed;
    for (const auto& [name, value] : base) {
      if (name != c.name) {
        changed.emplace_back(name, value);
      } else if (c.value != nullptr) {
        changed.emplace_back(name, c.value);
      }
    }
    EXPECT_EQ(CompareReadings(published, MakeReading(changed)), c.kind);
  }

  Variables appeared = base;
  appeared.emplace_back("ups.alarm", "OVERHEAT");
  EXPECT_EQ(CompareReadings(published, MakeReading(appeared)), ChangeKind::Now);
  // The same variables in another order, one swapped for a new one.
  Variables swapped(base.rbegin(), base.rend());
  swapped[0] = {"battery.runtime", "3000"};
  EXPECT_EQ(CompareReadings(published, MakeReading(swapped)), ChangeKind::Now);
  Variables reordered(base.rbegin(), base.rend());
  EXPECT_EQ(CompareReadings(published, MakeReading(reordered)), ChangeKind::None);

  EXPECT_EQ(CompareReadings(published, MakeReading(base, ups_reading::kNoData)), ChangeKind::Now);
  EXPECT_EQ(CompareReadings(published, MakeReading(base, ups_reading::kReady, "lost")),
            ChangeKind::Now);
  // Age and version are not the UPS's state.
  Reading older = MakeReading(base, ups_reading::kReady, "", 2500);
  older.version = 9;
  EXPECT_EQ(CompareReadings(published, older), ChangeKind::None);
}

TEST(JitterRuleTest, NumbersAsUpsdWritesThem) {
  double value = 0;
  EXPECT_TRUE(ParseNumber("230.5", &value));
  EXPECT_DOUBLE_EQ(value, 230.5);
  EXPECT_TRUE(ParseNumber("-12", &value));
  EXPECT_TRUE(ParseNumber("1e3", &value));
  for (const char* text : {"", " 1", "1 ", "+1", "0x10", "1,5", "inf", "nan", "12V", "OL"}) {
    EXPECT_FALSE(ParseNumber(text, &value)) << text;
  }
}

class RecordingObserver : public UpsObserver {
 public:
  struct Call {
    size_t index;
    Reading before, after;
  };
  void OnPublished(size_t index, const Reading& before, const Reading& after) override {
    calls.push_back({index, before, after});
  }
  std::vector<Call> calls;
};

TEST(UpsSetTest, SmallMovesWaitForTheIntervalLargeOnesGoAtOnce) {
  UpsSet set({Ups("a@h1"), Ups("b@h2")}, 10000);
  RecordingObserver observer;
  set.AddObserver(&observer);

  // Before any connection both agree with the empty published state.
  EXPECT_EQ(set.State(0).published.readiness, ups_reading::kNoData);
  set.Update(0, set.State(0).latest, 0);
  EXPECT_TRUE(observer.calls.empty());

  set.Update(0, MakeReading({{"input.voltage", "230.0"}}), 1000);
  ASSERT_EQ(observer.calls.size(), 1u);
  EXPECT_EQ(observer.calls[0].index, 0u);
  EXPECT_EQ(observer.calls[0].before.readiness, ups_reading::kNoData);
  EXPECT_EQ(observer.calls[0].after.variables[0].second, "230.0");

  // Small moves are the latest at once, and published only once the
  // interval since the last publication is over, together.
  set.Update(0, MakeReading({{"input.voltage", "231.0"}}), 2000);
  set.Update(0, MakeReading({{"input.voltage", "232.0"}}), 10999);
  EXPECT_EQ(observer.calls.size(), 1u);
  EXPECT_EQ(set.State(0).latest.variables[0].second, "232.0");
  EXPECT_EQ(set.State(0).published.variables[0].second, "230.0");
  set.Update(0, MakeReading({{"input.voltage", "233.0"}}), 11000);
  ASSERT_EQ(observer.calls.size(), 2u);
  EXPECT_EQ(observer.calls[1].before.variables[0].second, "230.0");
  EXPECT_EQ(observer.calls[1].after.variables[0].second, "233.0");

  // The bar is measured from what was published, not from the reading
  // before: three small steps add up to a large move.
  set.Update(0, MakeReading({{"input.voltage", "235.0"}}), 12000);
  set.Update(0, MakeReading({{"input.voltage", "237.0"}}), 13000);
  EXPECT_EQ(observer.calls.size(), 2u);
  set.Update(0, MakeReading({{"input.voltage", "238.0"}}), 14000);
  ASSERT_EQ(observer.calls.size(), 3u);
  EXPECT_EQ(observer.calls[2].after.variables[0].second, "238.0");

  // A readiness change goes at once, and the other UPS is on its own.
  set.Update(0, MakeReading({{"input.voltage", "238.0"}}, ups_reading::kNoData, "lost"), 14500);
  ASSERT_EQ(observer.calls.size(), 4u);
  EXPECT_EQ(observer.calls[3].after.problem, "lost");
  EXPECT_EQ(set.State(1).published.readiness, ups_reading::kNoData);
}

TEST(UpsSetTest, AgeGrowsWithTimeSinceTheReading) {
  UpsSet set({Ups("a@h1")}, 10000);
  EXPECT_EQ(set.AgeMs(0, 5000), -1);  // never read
  set.Update(0, MakeReading({}, ups_reading::kReady, "", 300), 1000);
  EXPECT_EQ(set.AgeMs(0, 1000), 300);
  EXPECT_EQ(set.AgeMs(0, 1700), 1000);
}

}  // namespace
}  // namespace upswatch
