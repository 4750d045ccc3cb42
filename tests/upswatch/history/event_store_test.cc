// The SQLite store on real files: what is recorded is there after a reopen,
// the bounds hold, and a damaged file is set aside without losing anything
// else.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "upswatch_history/event_store.h"

namespace upswatch_history {
namespace {

namespace fs = std::filesystem;

Event Make(EventKind kind, int64_t timeMs, const std::string& key = "ups@h:3493",
           std::string detail = {}) {
  Event e;
  e.kind = kind;
  e.timeMs = timeMs;
  e.key = key;
  e.detail = std::move(detail);
  return e;
}

StoreSettings At(const std::string& path) {
  StoreSettings s;
  s.path = path;
  return s;
}

// Files of the folder whose name starts with prefix.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EventStoreTest, RecordedEventsAndCountersSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  Counters afterOb;
  afterOb.onBatterySinceMs = 5000;
  afterOb.lastTransferMs = 5000;
  afterOb.lastTransferReason = "blackout";
  afterOb.transfersToBattery = 7;
  afterOb.onBatteryTotalMs = 123456;
  afterOb.lastOutageMs = 789;
  {
    EventStore store;
    std::string notice;
    ASSERT_EQ(store.Open(At(path), &notice), kStoreOk) << notice;
    EXPECT_EQ(notice, "");
    EXPECT_TRUE(store.StoredCounters().empty());
    Event start = Make(EventKind::Start, 4000, "ups@h:3493", "OL");
    ASSERT_EQ(store.Record(&start, Counters()), kStoreOk);
    Event other = Make(EventKind::Start, 4001, "b@h:3493");
    ASSERT_EQ(store.Record(&other, Counters()), kStoreOk);
    // Bound text: quotes and SQL in a detail are kept as they are.
    Event ob = Make(EventKind::OnBattery, 5000, "ups@h:3493", "it's'); DROP TABLE events;--");
    ASSERT_EQ(store.Record(&ob, afterOb), kStoreOk);
    EXPECT_EQ(start.seq, 1u);
    EXPECT_EQ(other.seq, 2u);
    EXPECT_EQ(ob.seq, 3u);
    // The power event is committed before Record returned, and so is what
    // was recorded before it.
    EXPECT_EQ(store.CountEvents(), 3u);
    store.Close();
  }
  EXPECT_FALSE(fs::exists(path + "-wal")) << "a clean close leaves the file alone";

  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(At(path), &notice), kStoreOk) << notice;
  EXPECT_EQ(notice, "");
  ASSERT_EQ(store.StoredCounters().count("ups@h:3493"), 1u);
  Counters expected = afterOb;
  expected.lastSeq = 3;
  EXPECT_EQ(store.StoredCounters().at("ups@h:3493"), expected);
  EXPECT_EQ(store.StoredCounters().at("b@h:3493").lastSeq, 2u);
  const std::vector<Event> events = store.EventsSince(0, 10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].seq, 3u);
  EXPECT_EQ(events[2].kind, EventKind::OnBattery);
  EXPECT_EQ(events[2].timeMs, 5000);
  EXPECT_EQ(events[2].detail, "it's'); DROP TABLE events;--");
  EXPECT_EQ(events[0].detail, "OL");
  // Sequence numbers go on from the stored ones.
  Event next = Make(EventKind::DataStale, 6000);
  ASSERT_EQ(store.Record(&next, Counters()), kStoreOk);
  EXPECT_EQ(next.seq, 4u);
}

TEST(EventStoreTest, EventsSinceCountsFromTheGivenSeqAndSeesQueuedEvents) {
  TempDir dir;
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(At(dir.File("h.db")), &notice), kStoreOk) << notice;
  for (int i = 0; i < 50; ++i) {
    Event e = Make(i % 10 == 0 ? EventKind::OnBattery : EventKind::DataStale, 1000 + i);
    ASSERT_EQ(store.Record(&e, Counters()), kStoreOk);
  }
  // Whether or not the writer got to them yet, every event is seen once.
  const std::vector<Event> all = store.EventsSince(0, 100);
  ASSERT_EQ(all.size(), 50u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i + 1);
  const std::vector<Event> some = store.EventsSince(45, 3);
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].seq, 46u);
  EXPECT_EQ(some[2].seq, 48u);
  EXPECT_TRUE(store.EventsSince(50, 10).empty());
  EXPECT_TRUE(store.EventsSince(0, 0).empty());
  ASSERT_EQ(store.Flush(), kStoreOk);
  EXPECT_EQ(store.CountEvents(), 50u);
}

TEST(EventStoreTest, RetentionBoundsTheRowsByCountAndByAge) {
  TempDir dir;
  const std::string path = dir.File("h.db");
  StoreSettings s = At(path);
  s.maxEvents = 30;
  s.pruneStep = 7;  // several steps are needed
  {
    EventStore store;
    std::string notice;
    ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
    for (int i = 0; i < 100; ++i) {
      Event e = Make(EventKind::Alarm, 1000 + i);
      ASSERT_EQ(store.Record(&e, Counters()), kStoreOk);
    }
    ASSERT_EQ(store.Flush(), kStoreOk);
    // Each commit removes at most a step; the idle writer does the rest.
    for (int i = 0; i < 500 && store.CountEvents() > 30; ++i) usleep(10000);
    EXPECT_EQ(store.CountEvents(), 30u);
    const std::vector<Event> kept = store.EventsSince(0, 100);
    ASSERT_EQ(kept.size(), 30u);
    EXPECT_EQ(kept.front().seq, 71u) << "the oldest go first";
    EXPECT_EQ(kept.back().seq, 100u);
  }
  // A bound by age, applied at open: only the recent events stay.
  s.maxEvents = 0;
  s.maxAgeMs = 3600 * 1000;
  {
    EventStore store;
    std::string notice;
    ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
    Event recent = Make(EventKind::Alarm, WallClockMs());
    ASSERT_EQ(store.Record(&recent, Counters()), kStoreOk);
    ASSERT_EQ(store.Flush(), kStoreOk);
    for (int i = 0; i < 500 && store.CountEvents() > 1; ++i) usleep(10000);
    const std::vector<Event> kept = store.EventsSince(0, 100);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].seq, 101u) << "the sequence is not reused";
  }
}

TEST(EventStoreTest, AFailedCommitIsReportedAndTheStoreGoesOn) {
  TempDir dir;
  const std::string path = dir.File("h.db");
  StoreSettings s = At(path);
  s.busyTimeoutMs = 20;
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
  // Another process holds the file's write lock longer than a commit waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  Event ob = Make(EventKind::OnBattery, 1000);
  EXPECT_EQ(store.Record(&ob, Counters()), kStoreWriteFailed);
  Event stale = Make(EventKind::DataStale, 1001);
  EXPECT_EQ(store.Record(&stale, Counters()), kStoreOk) << "queued";
  EXPECT_EQ(store.Flush(), kStoreWriteFailed);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  Event lb = Make(EventKind::LowBattery, 1002);
  EXPECT_EQ(store.Record(&lb, Counters()), kStoreOk);
  EXPECT_EQ(store.Flush(), kStoreOk) << "a failure is told once";
  const std::vector<Event> events = store.EventsSince(0, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, lb.seq);
  EXPECT_EQ(events[0].kind, EventKind::LowBattery);
}

// A good history with enough events to span many pages.
void WriteGoodHistory(const std::string& path) {
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(At(path), &notice), kStoreOk) << notice;
  for (int i = 0; i < 400; ++i) {
    Event e = Make(EventKind::Alarm, 1000 + i, "ups@h:3493", std::string(100, 'a' + i % 26));
    ASSERT_EQ(store.Record(&e, Counters()), kStoreOk);
  }
  store.Close();
}

void Overwrite(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(EventStoreTest, ADamagedFileIsSetAsideAndANewOneStarted) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"garbage over the header",
       [](const std::string& p) { Overwrite(p, 0, std::string(100, '\x5a')); }},
      {"garbage inside a page of the events table",
       [](const std::string& p) { Overwrite(p, 3 * 4096 + 8, std::string(2000, '\xff')); }},
      {"truncated to half",
       [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"truncated to zero", [](const std::string& p) { fs::resize_file(p, 0); }},
      {"not a database at all",
       [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "hello\n"; }},
      {"a folder in its place",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
         std::ofstream(p + "/inside") << "kept";
       }},
      {"another program's database",
       [](const std::string& p) {
         fs::remove(p);
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("history.db");
    WriteGoodHistory(path);
    // A neighbour in the folder that must not be touched.
    std::ofstream(dir.File("history.db.note")) << "mine";
    c.damage(path);
    const bool wasFolder = fs::is_directory(path);
    const uintmax_t damagedSize = wasFolder ? 0 : fs::file_size(path);

    EventStore store;
    std::string notice;
    ASSERT_EQ(store.Open(At(path), &notice), kStoreOk) << notice;
    EXPECT_NE(notice.find("was damaged"), std::string::npos) << notice;
    const std::vector<std::string> aside = FilesStartingWith(dir.Path(), "history.db.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(notice.find(aside[0]), std::string::npos) << "the notice names the copy";
    if (wasFolder) {
      EXPECT_TRUE(fs::exists(dir.File(aside[0]) + "/inside"));
    } else {
      EXPECT_EQ(fs::file_size(dir.File(aside[0])), damagedSize) << "kept as it was";
    }
    std::ifstream note(dir.File("history.db.note"));
    std::string text;
    note >> text;
    EXPECT_EQ(text, "mine");

    // The new history works and holds nothing of the old one.
    EXPECT_TRUE(store.EventsSince(0, 10).empty());
    Event e = Make(EventKind::OnBattery, 9000);
    ASSERT_EQ(store.Record(&e, Counters()), kStoreOk);
    EXPECT_EQ(e.seq, 1u);
    store.Close();
    EXPECT_EQ(QuickCheck(path), "ok");
    ASSERT_EQ(store.Open(At(path), &notice), kStoreOk);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(store.EventsSince(0, 10).size(), 1u);
  }
}

TEST(EventStoreTest, AFileOfALaterSchemaIsLeftUntouched) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  WriteGoodHistory(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string later = "PRAGMA user_version=" + std::to_string(kSchemaVersion + 1);
  ASSERT_EQ(sqlite3_exec(db, later.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  EventStore store;
  std::string notice;
  EXPECT_EQ(store.Open(At(path), &notice), kStoreNewerSchema);
  EXPECT_NE(notice.find("later release"), std::string::npos) << notice;
  EXPECT_FALSE(store.IsOpen());
  EXPECT_TRUE(FilesStartingWith(dir.Path(), "history.db.corrupt-").empty());
  Event e = Make(EventKind::OnBattery, 1);
  EXPECT_EQ(store.Record(&e, Counters()), kStoreNotOpen);
}

TEST(EventStoreTest, AFolderThatCannotBeWrittenIsAClearFailure) {
  TempDir dir;
  EventStore store;
  std::string notice;
  EXPECT_EQ(store.Open(At(dir.File("missing/history.db")), &notice), kStoreOpenFailed);
  EXPECT_NE(notice.find("cannot be opened"), std::string::npos) << notice;
  EXPECT_TRUE(FilesStartingWith(dir.Path(), "").empty()) << "nothing made, nothing moved";
}

}  // namespace
}  // namespace upswatch_history
