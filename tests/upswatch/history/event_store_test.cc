// The SQLite store on real files: what is recorded is there after a reopen,
// the bounds hold, and a damaged file is set aside without losing anything
// else.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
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
    // Record does not wait; Flush does, and then the power event and what
    // was recorded before it are committed.
    ASSERT_EQ(store.Flush(), kStoreOk);
    EXPECT_EQ(store.CountEvents(), 3u);
    EXPECT_TRUE(store.Settled(ob.seq));
    EXPECT_TRUE(store.Kept(ob.seq));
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

// Runs until done() or a safety bound; true when done.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

// Retention by count removes only the excess, however the events come in:
// one commit each (each finds one row too many) or many at once (the idle
// writer removes the rest a step at a time).
TEST(EventStoreTest, RetentionByCountKeepsExactlyTheBound) {
  struct Case {
    const char* what;
    uint64_t maxEvents;
    uint32_t pruneStep;
    int events;
    bool oneByOne;
  };
  const Case cases[] = {
      {"one commit per event, each one beyond the bound", 30, 7, 45, true},
      {"one batch whose excess is not a multiple of the step", 25, 7, 100, false},
      {"the default step, a few beyond the bound", 300, 200, 305, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    StoreSettings s = At(dir.File("h.db"));
    s.maxEvents = c.maxEvents;
    s.pruneStep = c.pruneStep;
    EventStore store;
    std::string notice;
    ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
    for (int i = 0; i < c.events; ++i) {
      Event e = Make(EventKind::Alarm, 1000 + i);
      ASSERT_EQ(store.Record(&e, Counters()), kStoreOk);
      if (c.oneByOne) {
        ASSERT_EQ(store.Flush(), kStoreOk);
        const uint64_t expected = std::min<uint64_t>(static_cast<uint64_t>(i) + 1, c.maxEvents);
        ASSERT_EQ(store.CountEvents(), expected) << "after event " << i + 1;
      }
    }
    ASSERT_EQ(store.Flush(), kStoreOk);
    ASSERT_TRUE(WaitUntil([&] { return store.CountEvents() <= c.maxEvents; }));
    EXPECT_EQ(store.CountEvents(), c.maxEvents);
    const std::vector<Event> kept = store.EventsSince(0, 1000);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().seq, static_cast<uint64_t>(c.events) - c.maxEvents + 1);
    EXPECT_EQ(kept.back().seq, static_cast<uint64_t>(c.events));
  }
}

std::atomic<int64_t> steppedNowMs{0};
int64_t SteppedClock() { return steppedNowMs.load(); }

TEST(EventStoreTest, AgeBasedRetentionIsAppliedWhileTheHistoryIsQuiet) {
  TempDir dir;
  StoreSettings s = At(dir.File("h.db"));
  s.maxEvents = 0;
  s.maxAgeMs = 3600 * 1000;
  s.idlePruneMs = 10;
  s.wallClockMs = SteppedClock;
  steppedNowMs = 1767225600000;
  EventStore store;
  std::string notice;
  ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
  Event old = Make(EventKind::OnBattery, steppedNowMs - 1000);
  Event recent = Make(EventKind::OnBatteryCleared, steppedNowMs);
  ASSERT_EQ(store.Record(&old, Counters()), kStoreOk);
  ASSERT_EQ(store.Record(&recent, Counters()), kStoreOk);
  ASSERT_EQ(store.Flush(), kStoreOk);
  EXPECT_EQ(store.CountEvents(), 2u) << "both younger than the bound";
  // Nothing is recorded from here on; only time passes.
  steppedNowMs += 3600 * 1000;
  ASSERT_TRUE(WaitUntil([&] { return store.CountEvents() < 2; }))
      << "the quiet writer never looked at the age bound";
  const std::vector<Event> kept = store.EventsSince(0, 10);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].seq, recent.seq);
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


// A fault of the file while it lives: what another process or the file
// system does to the writer.
class Fault {
 public:
  virtual ~Fault() = default;
};

// Another connection holds the write lock (as another process would).
class HeldLock : public Fault {
 public:
  HeldLock(const std::string& path, const char* begin) {
    sqlite3_open(path.c_str(), &db);
    ok = sqlite3_exec(db, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldLock() override {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  bool ok = false;

 private:
  sqlite3* db = nullptr;
};

// Writes of this process beyond limit bytes of a file fail with EFBIG, as
// on a full file system (no file may grow) or a read-only one (limit 0:
// no write goes through). With pinWal, a reader holds the WAL so that the
// writer must append to it rather than start it again.
class FileSizeLimit : public Fault {
 public:
  FileSizeLimit(const std::string& path, bool full) {
    signal(SIGXFSZ, SIG_IGN);  // a failed write, not the end of the test
    if (full) {
      sqlite3_open(path.c_str(), &reader);
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM events;", nullptr, nullptr, nullptr);
    }
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    std::error_code none;
    const uintmax_t wal = full ? fs::file_size(path + "-wal", none) : 0;
    limit.rlim_cur = full && wal != static_cast<uintmax_t>(-1) ? wal : 0;
    ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() override {
    setrlimit(RLIMIT_FSIZE, &saved);
    if (reader) {
      sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(reader);
    }
  }
  bool ok = false;

 private:
  struct rlimit saved {};
  sqlite3* reader = nullptr;
};

TEST(EventStoreTest, AFailedCommitIsRetriedInOrderUntilTheFileTakesIt) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Fault>(const std::string& path, bool* ok)> start;
    const char* problem;  // in Degraded's text
  };
  const std::vector<Case> cases = {
      {"another process holds the write lock (BEGIN IMMEDIATE)",
       [](const std::string& p, bool* ok) {
         auto f = std::make_unique<HeldLock>(p, "BEGIN IMMEDIATE");
         *ok = f->ok;
         return f;
       },
       "locked"},
      {"another process holds the write lock (BEGIN EXCLUSIVE)",
       [](const std::string& p, bool* ok) {
         auto f = std::make_unique<HeldLock>(p, "BEGIN EXCLUSIVE");
         *ok = f->ok;
         return f;
       },
       "locked"},
      {"the file system is full: no file may grow",
       [](const std::string& p, bool* ok) {
         auto f = std::make_unique<FileSizeLimit>(p, true);
         *ok = f->ok;
         return f;
       },
       "disk I/O error"},
      {"the file system is read-only: no write goes through",
       [](const std::string& p, bool* ok) {
         auto f = std::make_unique<FileSizeLimit>(p, false);
         *ok = f->ok;
         return f;
       },
       "disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("h.db");
    StoreSettings s = At(path);
    s.busyTimeoutMs = 20;
    s.retryMs = 10;
    EventStore store;
    std::string notice;
    ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
    std::atomic<int> commits{0};
    store.SetCommitHook([&] { ++commits; });
    Event before = Make(EventKind::Start, 1000);
    ASSERT_EQ(store.Record(&before, Counters()), kStoreOk);
    ASSERT_EQ(store.Flush(), kStoreOk);

    bool started = false;
    std::unique_ptr<Fault> fault = c.start(path, &started);
    ASSERT_TRUE(started);
    Event ob = Make(EventKind::OnBattery, 2000);
    ASSERT_EQ(store.Record(&ob, Counters()), kStoreOk) << "Record never waits";
    ASSERT_TRUE(WaitUntil([&] { return store.Settled(ob.seq); }));
    EXPECT_FALSE(store.Kept(ob.seq));
    std::string why;
    EXPECT_TRUE(store.Degraded(&why));
    EXPECT_NE(why.find(c.problem), std::string::npos) << why;
    // The hook runs once the commit has settled, so it may come a moment later.
    EXPECT_TRUE(WaitUntil([&] { return commits.load() >= 2; }))
        << "the hook hears of the failed commit too";
    // Behind the failure: queued for the retry, not waited for.
    Event stale = Make(EventKind::DataStale, 2001);
    EXPECT_EQ(store.Record(&stale, Counters()), kStoreBehind);
    Event lb = Make(EventKind::LowBattery, 2002);
    EXPECT_EQ(store.Record(&lb, Counters()), kStoreBehind);
    EXPECT_EQ(store.Waiting(), 3u);
    EXPECT_EQ(store.Flush(), kStoreWriteFailed) << "still failing";
    // Every event is still seen, the waiting ones as not kept.
    std::vector<Event> seen = store.EventsSince(0, 10);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].durable);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i].durable) << i;

    fault.reset();
    ASSERT_TRUE(WaitUntil([&] { return store.Kept(lb.seq); })) << "retried on its own";
    EXPECT_FALSE(store.Degraded());
    EXPECT_EQ(store.Waiting(), 0u);
    store.Close();
    EXPECT_EQ(QuickCheck(path), "ok");
    ASSERT_EQ(store.Open(s, &notice), kStoreOk) << notice;
    seen = store.EventsSince(0, 10);
    std::vector<uint64_t> seqs;
    for (const Event& e : seen) {
      seqs.push_back(e.seq);
      EXPECT_TRUE(e.durable);
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4})) << "in order, none twice";
    EXPECT_EQ(seen[1].kind, EventKind::OnBattery);
  }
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
