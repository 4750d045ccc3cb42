// Samples of the values: minutes gathered on the node's side, stored,
// made into hours and removed past their keep by the writer, on real
// SQLite files with a stepped wall clock.
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "upswatch_history/event_store.h"
#include "upswatch_history/samples.h"

namespace upswatch_history {
namespace {

constexpr int64_t kDayS = 24 * 3600;
// 2026-12-20 10:00:00 UTC, the start of an hour.
constexpr int64_t kBaseS = 1797760800;
static_assert(kBaseS % kHourS == 0);

std::atomic<int64_t> wallMs{kBaseS * 1000};
int64_t SteppedWallMs() { return wallMs.load(); }

Sample Minute(int64_t startS, double min, double mean, double max, uint32_t count,
              const std::string& var = "battery.charge") {
  Sample s;
  s.ups = "ups@h:3493";
  s.var = var;
  s.startS = startS;
  s.min = min;
  s.mean = mean;
  s.max = max;
  s.count = count;
  return s;
}

StoreSettings At(const std::string& path) {
  StoreSettings s;
  s.path = path;
  s.wallClockMs = SteppedWallMs;
  return s;
}

TEST(SamplesTest, CombiningKeepsExtremesAndWeighsTheMean) {
  struct Case {
    const char* what;
    std::vector<Sample> parts;
    double min, mean, max;
    uint32_t count;
  };
  const Case cases[] = {
      {"one part is itself", {Minute(0, 1, 2, 3, 4)}, 1, 2, 3, 4},
      {"extremes from different parts",
       {Minute(0, 5, 6, 9, 1), Minute(60, 2, 4, 7, 1)}, 2, 5, 9, 2},
      {"mean weighted by count", {Minute(0, 10, 10, 10, 3), Minute(60, 20, 20, 20, 1)}, 10, 12.5,
       20, 4},
      {"an empty part weighs nothing", {Minute(0, -50, -50, -50, 0), Minute(60, 1, 1, 1, 2)}, 1, 1,
       1, 2},
      {"negative values", {Minute(0, -3, -2, -1, 1), Minute(60, -6, -5, -4, 1)}, -6, -3.5, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sample out = CombineSamples(c.parts, 3600);
    EXPECT_EQ(out.startS, 3600);
    EXPECT_DOUBLE_EQ(out.min, c.min);
    EXPECT_DOUBLE_EQ(out.mean, c.mean);
    EXPECT_DOUBLE_EQ(out.max, c.max);
    EXPECT_EQ(out.count, c.count);
  }
  EXPECT_EQ(CombineSamples({}, 0).count, 0u);
}

TEST(SamplesTest, ReadingsFallIntoTheMinuteOfTheirWallClock) {
  MinuteAccumulator acc;
  const int64_t t0 = kBaseS * 1000;
  acc.Add("a", "v", 10, t0);               // first instant of minute 0
  acc.Add("a", "v", 30, t0 + 59999);       // last instant of minute 0
  acc.Add("a", "v", 20, t0 + 30000);
  acc.Add("a", "w", 5, t0 + 1000);         // another series, same minute
  EXPECT_TRUE(acc.TakeFinished(t0 + 59999).empty()) << "the minute has not ended";
  acc.Add("a", "v", 99, t0 + 60000);  // minute 1 ends minute 0 of this series
  std::vector<Sample> done = acc.TakeFinished(t0 + 60000);
  ASSERT_EQ(done.size(), 2u);
  Sample v = done[0].var == "v" ? done[0] : done[1];
  EXPECT_EQ(v.startS, kBaseS);
  EXPECT_DOUBLE_EQ(v.min, 10);
  EXPECT_DOUBLE_EQ(v.mean, 20);
  EXPECT_DOUBLE_EQ(v.max, 30);
  EXPECT_EQ(v.count, 3u);
  EXPECT_EQ(acc.Open(), 1u);
  done = acc.TakeFinished(t0 + 120000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].startS, kBaseS + 60);
  EXPECT_DOUBLE_EQ(done[0].mean, 99);
  // A clock stepped back finishes the minute gathered, and starts another.
  acc.Add("a", "v", 1, t0 + 600000);
  acc.Add("a", "v", 2, t0 + 300000);
  done = acc.TakeFinished(t0 + 300001);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].startS, kBaseS + 600);
}

// Minutes around the end of hour 10:00 go in; the hours come out with the
// extremes and the weighted mean of their minutes exactly, each only once
// it ended and its grace passed; then each kind goes at its keep.
TEST(SamplesTest, HoursAreMadeFromTheirMinutesAtTheBoundaries) {
  TempDir dir;
  StoreSettings s = At(dir.File("history.db"));
  s.sampleStep = 3;  // several steps for each kind of work
  s.minuteKeepS = 7 * kDayS;
  s.hourKeepS = 365 * kDayS;
  wallMs = (kBaseS + 3600 + 119) * 1000;
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
  const std::vector<Sample> minutes = {
      Minute(kBaseS, 50, 60, 70, 6),                  // first minute of hour 10
      Minute(kBaseS + 3540, 40, 45, 90, 2),           // last minute of hour 10
      Minute(kBaseS + 3600, 10, 20, 30, 6),           // first minute of hour 11
      Minute(kBaseS + 7140, 11, 12, 13, 6),           // last minute of hour 11
      Minute(kBaseS + 3600, 1, 1, 1, 1, "ups.load"),  // another series
  };
  ASSERT_EQ(store.RecordSamples(minutes), kStoreOk);
  ASSERT_EQ(store.SettleSamples(), kStoreOk);
  EXPECT_EQ(store.Samples("ups@h:3493", "battery.charge", kBaseS, kBaseS + 7200, false, 100).size(),
            4u);
  EXPECT_TRUE(store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, true, 100).empty())
      << "hour 10 ended 119 s ago: its last minute may still be on its way";

  wallMs = (kBaseS + 3600 + 120) * 1000;  // hour 10's grace is over
  ASSERT_EQ(store.SettleSamples(), kStoreOk);
  std::vector<Sample> hours = store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, true, 100);
  ASSERT_EQ(hours.size(), 1u);
  EXPECT_EQ(hours[0].startS, kBaseS);
  EXPECT_DOUBLE_EQ(hours[0].min, 40);
  EXPECT_DOUBLE_EQ(hours[0].mean, (60.0 * 6 + 45.0 * 2) / 8);
  EXPECT_DOUBLE_EQ(hours[0].max, 90);
  EXPECT_EQ(hours[0].count, 8u);

  wallMs = (kBaseS + 2 * 3600 + 119) * 1000;
  ASSERT_EQ(store.SettleSamples(), kStoreOk);
  EXPECT_EQ(store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, true, 100).size(), 1u);
  wallMs = (kBaseS + 2 * 3600 + 120) * 1000;
  ASSERT_EQ(store.SettleSamples(), kStoreOk);
  hours = store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, true, 100);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[1].startS, kBaseS + 3600);
  EXPECT_DOUBLE_EQ(hours[1].min, 10);
  EXPECT_DOUBLE_EQ(hours[1].mean, 16);
  EXPECT_DOUBLE_EQ(hours[1].max, 30);
  EXPECT_EQ(store.Samples("ups@h:3493", "ups.load", 0, INT64_MAX, true, 100).size(), 1u);

  // A late minute of hour 10 makes it again, after a reopen too.
  store.Close();
  ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
  ASSERT_EQ(store.RecordSamples({Minute(kBaseS + 60, 5, 5, 5, 8)}), kStoreOk);
  ASSERT_EQ(store.SettleSamples(), kStoreOk);
  hours = store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, true, 100);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_DOUBLE_EQ(hours[0].min, 5);
  EXPECT_DOUBLE_EQ(hours[0].mean, (60.0 * 6 + 45.0 * 2 + 5.0 * 8) / 16);
  EXPECT_EQ(hours[0].count, 16u);

  // Minutes go after their keep, hours stay; hours go after theirs.
  struct Keep {
    int64_t nowS;
    size_t minutes, hours;
  };
  const Keep keeps[] = {
      {kBaseS + 7 * kDayS - 1, 5, 2},     // the oldest minute is just inside its keep
      {kBaseS + 7 * kDayS + 7200, 0, 2},  // all minutes are older than 7 days
      {kBaseS + 365 * kDayS + 3599, 0, 1},
      {kBaseS + 365 * kDayS + 7200, 0, 0},
  };
  for (const Keep& k : keeps) {
    SCOPED_TRACE(k.nowS - kBaseS);
    wallMs = k.nowS * 1000;
    ASSERT_EQ(store.SettleSamples(), kStoreOk);
    EXPECT_EQ(store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, false, 100).size(),
              k.minutes);
    EXPECT_EQ(store.Samples("ups@h:3493", "battery.charge", 0, INT64_MAX, true, 100).size(),
              k.hours);
  }
}

// Events go before the samples' work and are not held behind a large
// backlog of it; a full sample queue refuses and counts, losing nothing
// that was taken.
TEST(SamplesTest, EventsAreCommittedBesideABacklogOfSamples) {
  TempDir dir;
  StoreSettings s = At(dir.File("history.db"));
  s.sampleQueueLimit = 5000;
  s.sampleStep = 100;
  wallMs = (kBaseS + 60) * 1000;
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
  std::vector<Sample> backlog;
  for (int i = 0; i < 5000; ++i) {
    backlog.push_back(Minute(kBaseS - 60 * i, i, i, i, 1, "v" + std::to_string(i % 50)));
  }
  std::vector<Sample> tooMany = backlog;
  tooMany.push_back(Minute(kBaseS + 60, 1, 1, 1, 1));
  EXPECT_EQ(store.RecordSamples(tooMany), kStoreQueueFull) << "more than the queue holds";
  ASSERT_EQ(store.RecordSamples(backlog), kStoreOk);
  Event e;
  e.kind = EventKind::OnBattery;
  e.timeMs = wallMs;
  e.key = "ups@h:3493";
  ASSERT_EQ(store.Record(&e, Counters()), kStoreOk);
  EXPECT_EQ(store.Flush(), kStoreOk);
  EXPECT_TRUE(store.Kept(e.seq));
  EXPECT_EQ(store.SettleSamples(), kStoreWriteFailed) << "the refused minutes are counted";
  EXPECT_EQ(store.SamplesLost(), 5001u);
  size_t stored = 0;
  for (int v = 0; v < 50; ++v) {
    stored += store.Samples("ups@h:3493", "v" + std::to_string(v), INT64_MIN, INT64_MAX, false,
                            1000).size();
  }
  EXPECT_EQ(stored, 5000u);
}

// A history of the first schema gets the samples' tables and keeps its
// events.
TEST(SamplesTest, AFileOfTheFirstSchemaIsMigrated) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE events(seq INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, "
                         "ups TEXT NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL);"
                         "CREATE TABLE counters(ups TEXT PRIMARY KEY, on_battery_since_ms "
                         "INTEGER NOT NULL, last_transfer_ms INTEGER NOT NULL, "
                         "last_transfer_reason TEXT NOT NULL, transfers_to_battery INTEGER NOT "
                         "NULL, on_battery_total_ms INTEGER NOT NULL, last_outage_ms INTEGER NOT "
                         "NULL, last_seq INTEGER NOT NULL);"
                         "INSERT INTO events VALUES(7, 1000, 'ups@h:3493', 'on_battery', '');"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(At(path), &notice), kStoreOk) << notice;
  EXPECT_TRUE(notice.empty()) << notice;
  EXPECT_EQ(store.LastSeq(), 7u);
  EXPECT_EQ(store.EventsSince(0, 10).size(), 1u);
  ASSERT_EQ(store.RecordSamples({Minute(kBaseS, 1, 2, 3, 4)}), kStoreOk);
  ASSERT_EQ(store.SettleSamples(), kStoreOk);
  EXPECT_EQ(store.Samples("ups@h:3493", "battery.charge", kBaseS, kBaseS + 60, false, 10),
            std::vector<Sample>{Minute(kBaseS, 1, 2, 3, 4)});
}

}  // namespace
}  // namespace upswatch_history
