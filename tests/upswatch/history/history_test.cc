// The facade the node calls, on a real file: starts, outages across a
// restart, the state found at boot, what is told to the log, and a file
// that cannot be written for a while.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test_files.h"
#include "upswatch_history/history.h"

namespace upswatch_history {
namespace {

class CapturedLog : public EventLog {
 public:
  void Write(const Event& event) override { events.push_back(event); }
  void Problem(const std::string& text, bool error) override {
    problems.push_back((error ? "error: " : "") + text);
  }
  std::vector<Event> events;
  std::vector<std::string> problems;
};

Reading Status(const std::string& status, const std::string& reason = {}) {
  Reading r;
  r.readiness = 302;
  r.upsName = "ups";
  r.variables = {{"battery.charge", "90"}, {"ups.status", status}};
  if (!reason.empty()) r.variables.push_back({"input.transfer.reason", reason});
  return r;
}
Reading NeverRead() {
  Reading r;
  r.readiness = 303;
  return r;
}
// upsd answers, but the driver is not connected (yet).
Reading DriverNotConnected() {
  Reading r;
  r.readiness = 301;
  r.upsName = "ups";
  r.problem = "the driver is not connected to upsd";
  return r;
}
// Right after the driver connected: upsd shows WAIT until its first data.
Reading Wait() {
  Reading r;
  r.readiness = 301;
  r.upsName = "ups";
  r.variables = {{"ups.status", "WAIT"}};
  return r;
}

std::vector<EventKind> Kinds(const std::vector<Event>& events) {
  std::vector<EventKind> kinds;
  for (const Event& e : events) kinds.push_back(e.kind);
  return kinds;
}

const std::string kKey = "ups@h:3493";

class HistoryTest : public ::testing::Test {
 protected:
  // One run of upswatch: open, start with reading, then run body.
  void Open(History* history) {
    std::string message;
    ASSERT_TRUE(history->Open(dir.Path(), HistorySettings(), &message)) << message;
    EXPECT_EQ(message, "");
  }
  TempDir dir;
  CapturedLog log;
};

TEST_F(HistoryTest, AnOutageThatStartsWhileNotRunningIsATransferAtStart) {
  {
    History h(&log);
    Open(&h);
    h.OnStart(kKey, Status("OL"), 1000);
    h.OnStop(2000);
  }
  History h(&log);
  Open(&h);
  const std::vector<Event> events = h.OnStart(kKey, Status("OB", "blackout"), 50000);
  ASSERT_EQ(Kinds(events), (std::vector<EventKind>{EventKind::Start,
                                                   EventKind::OnBatteryAtStart}));
  // Told once committed: counted and logged then, as kept.
  EXPECT_EQ(h.CountersOf(kKey).transfersToBattery, 0u);
  const std::vector<Event> told = h.Flush();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].durable);
  EXPECT_EQ(events[0].detail, "OB");
  EXPECT_EQ(events[1].detail, "blackout");
  EXPECT_GT(events[1].seq, events[0].seq);
  const Counters c = h.CountersOf(kKey);
  EXPECT_EQ(c.transfersToBattery, 1u);
  EXPECT_EQ(c.onBatterySinceMs, 50000);
  EXPECT_EQ(c.lastTransferReason, "blackout");
  // Told to the log as recorded, with the same numbers.
  ASSERT_GE(log.events.size(), 2u);
  EXPECT_EQ(log.events.back().seq, events[1].seq);
  EXPECT_EQ(log.events.back().kind, EventKind::OnBatteryAtStart);
  EXPECT_TRUE(log.events.back().durable);
}

TEST_F(HistoryTest, AnOutageThatGoesOnAcrossARestartIsOneTransfer) {
  {
    History h(&log);
    Open(&h);
    h.OnStart(kKey, Status("OL"), 1000);
    const std::vector<Event> events = h.OnPublished(kKey, Status("OL"), Status("OB"), 2000);
    ASSERT_EQ(Kinds(events), std::vector<EventKind>{EventKind::OnBattery});
    h.OnStop(3000);
  }
  {
    // Not read yet at start: the first reading is the state found.
    History h(&log);
    Open(&h);
    EXPECT_EQ(Kinds(h.OnStart(kKey, NeverRead(), 9000)),
              std::vector<EventKind>{EventKind::Start});
    EXPECT_EQ(Kinds(h.OnPublished(kKey, NeverRead(), Status("OB"), 9500)),
              std::vector<EventKind>{EventKind::OnBatteryContinues});
    h.Flush();
    Counters c = h.CountersOf(kKey);
    EXPECT_EQ(c.transfersToBattery, 1u);
    EXPECT_EQ(c.onBatterySinceMs, 2000) << "the outage that began before goes on";
    EXPECT_EQ(Kinds(h.OnPublished(kKey, Status("OB"), Status("OL"), 12000)),
              std::vector<EventKind>{EventKind::OnBatteryCleared});
    h.Flush();
    c = h.CountersOf(kKey);
    EXPECT_EQ(c.onBatterySinceMs, 0);
    EXPECT_EQ(c.lastOutageMs, 10000);
    EXPECT_EQ(c.onBatteryTotalMs, 10000);
    h.OnStop(13000);
  }
  // Everything, and the values, are there at the next start.
  History h(&log);
  Open(&h);
  const Counters c = h.CountersOf(kKey);
  EXPECT_EQ(c.transfersToBattery, 1u);
  EXPECT_EQ(c.lastOutageMs, 10000);
  EXPECT_EQ(c.lastTransferMs, 2000);
  const std::vector<Event> all = h.EventsSince(0, 100);
  EXPECT_EQ(Kinds(all), (std::vector<EventKind>{
                            EventKind::Start, EventKind::OnBattery, EventKind::Stop,
                            EventKind::Start, EventKind::OnBatteryContinues,
                            EventKind::OnBatteryCleared, EventKind::Stop}));
  EXPECT_EQ(h.LastSeq(), 7u);
}

TEST_F(HistoryTest, MainsBackWhileNotRunningEndsTheStoredOutage) {
  {
    History h(&log);
    Open(&h);
    h.OnStart(kKey, Status("OB"), 1000);
    h.OnStop(2000);
  }
  History h(&log);
  Open(&h);
  EXPECT_EQ(Kinds(h.OnStart(kKey, Status("OL"), 61000)),
            (std::vector<EventKind>{EventKind::Start, EventKind::OnBatteryCleared}));
  h.Flush();
  const Counters c = h.CountersOf(kKey);
  EXPECT_EQ(c.onBatterySinceMs, 0);
  EXPECT_EQ(c.lastOutageMs, 60000) << "at most this long; the end was not seen";
}

// A client that finds an event among the listed ones may rely on the
// subscribers having it: committed alone is not listed yet.
TEST_F(HistoryTest, EventsAreListedOnlyOnceTold) {
  History h(&log);
  Open(&h);
  std::mutex mutex;
  std::condition_variable changed;
  int commits = 0;
  h.SetCommitHook([&] {
    std::lock_guard<std::mutex> hold(mutex);
    ++commits;
    changed.notify_all();
  });
  ASSERT_EQ(h.OnStart(kKey, Status("OB", "blackout"), 1000).size(), 2u);
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return commits > 0; });
  }
  EXPECT_TRUE(h.EventsSince(0, 100).empty());
  ASSERT_EQ(h.TakeSettled().size(), 2u);
  EXPECT_EQ(h.EventsSince(0, 100).size(), 2u);
  h.SetCommitHook({});
}

TEST_F(HistoryTest, AMissingStateFolderIsMadeForThisUserAlone) {
  History h(&log);
  std::string message;
  ASSERT_TRUE(h.Open(dir.Path() + "/state", HistorySettings(), &message)) << message;
  struct stat made {};
  ASSERT_EQ(stat((dir.Path() + "/state").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
}

// The state folder is checked as the IPC socket folder is; one that fails
// is left as it is and the history runs in memory.
TEST_F(HistoryTest, AStateFolderOthersCouldChangeIsRefusedWithAClearMessage) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& aside);
    const char* expected;  // in the message
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a good folder",
       [](const std::string& p, const std::string& aside) {
         mkdir(aside.c_str(), 0700);
         symlink(aside.c_str(), p.c_str());
       },
       "is a symbolic link; name the folder itself"},
      {"a plain file",
       [](const std::string& p, const std::string&) { std::fclose(std::fopen(p.c_str(), "w")); },
       "is not a folder"},
      {"writable by its group",
       [](const std::string& p, const std::string&) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0770);
       },
       "can be written by its group; allow its owner only, e.g. chmod go-w"},
      {"writable by everyone (mode 0777)",
       [](const std::string& p, const std::string&) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0777);
       },
       "can be written by everyone"},
      {"owned by another user",
       [](const std::string& p, const std::string&) {
         mkdir(p.c_str(), 0700);
         if (chown(p.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
           // Only root can give a folder away; the case then checks nothing.
         }
       },
       "is owned by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string state = dir.File("state"), aside = dir.File("aside");
    c.make(state, aside);
    struct stat st {};
    if (std::string(c.what) == "owned by another user" &&
        (stat(state.c_str(), &st) != 0 || st.st_uid == geteuid())) {
      continue;
    }
    CapturedLog log;
    History h(&log);
    std::string message;
    EXPECT_FALSE(h.Open(state, HistorySettings(), &message));
    EXPECT_NE(message.find("the state folder " + state + " "), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_FALSE(h.InUseElsewhere());
    EXPECT_FALSE(h.Stored());
    EXPECT_NE(access((state + "/history.db").c_str(), F_OK), 0) << "nothing written there";
    EXPECT_NE(access((aside + "/history.db").c_str(), F_OK), 0) << "nor behind the link";
    // Told and counted in memory all the same.
    h.OnStart(kKey, Status("OB"), 1000);
    EXPECT_EQ(h.TakeSettled().size(), 2u);
    EXPECT_EQ(h.CountersOf(kKey).transfersToBattery, 1u);
  }
  // A folder others may read but not write is fine.
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  History h(&log);
  std::string message;
  EXPECT_TRUE(h.Open(dir.Path(), HistorySettings(), &message)) << message;
}

TEST_F(HistoryTest, ASecondProgramOnTheSameStateFolderIsToldWhoHoldsIt) {
  History first(&log);
  Open(&first);
  History second(&log);
  std::string message;
  EXPECT_FALSE(second.Open(dir.Path(), HistorySettings(), &message));
  EXPECT_TRUE(second.InUseElsewhere());
  EXPECT_EQ(message, "the state folder " + dir.Path() + " is in use by another upswatch (process " +
                         std::to_string(getpid()) +
                         "); run one upswatch per state folder, or give this one another "
                         "--state-dir");
  // The first goes on writing; once it stopped, the folder is free.
  first.OnStart(kKey, Status("OL"), 1000);
  ASSERT_EQ(first.Flush().size(), 1u);
  first.OnStop(2000);
  History third(&log);
  Open(&third);
  EXPECT_EQ(third.EventsSince(0, 10).size(), 2u);
}

TEST_F(HistoryTest, WithoutAFileEventsAreStillToldAndCounted) {
  History h(&log);
  std::string message;
  // Only the last part of a state folder is made.
  ASSERT_FALSE(h.Open(dir.Path() + "/missing/state", HistorySettings(), &message));
  EXPECT_NE(message, "");
  h.OnStart(kKey, Status("OL"), 1000);
  const std::vector<Event> events = h.OnPublished(kKey, Status("OL"), Status("OB"), 2000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 0u);
  // Nothing to wait for: told at once, as not kept.
  const std::vector<Event> told = h.TakeSettled();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].durable);
  EXPECT_EQ(h.CountersOf(kKey).transfersToBattery, 1u);
  EXPECT_EQ(log.events.size(), 2u);
  EXPECT_TRUE(h.Degraded());
  EXPECT_EQ(h.EventsNotKept(), 2u);
  EXPECT_TRUE(h.EventsSince(0, 10).empty());
}

TEST_F(HistoryTest, ADamagedFileIsReportedOnceAndTheHistoryGoesOn) {
  {
    std::FILE* f = std::fopen((dir.Path() + "/history.db").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("this is not a database, not even close to one", f);
    std::fclose(f);
  }
  History h(&log);
  std::string message;
  ASSERT_TRUE(h.Open(dir.Path(), HistorySettings(), &message));
  EXPECT_NE(message.find("history.db.corrupt-"), std::string::npos) << message;
  EXPECT_EQ(h.OnStart(kKey, Status("OB"), 1000).back().seq, 2u);
}

// The first known state of a UPS is its first reading with data, whatever
// came before it; a restart during an outage the history has goes on with
// that outage.
TEST(HistoryBootTest, TheFirstReadingWithDataIsTheStateFound) {
  using K = EventKind;
  struct Case {
    const char* what;
    bool storedOutage;  // the previous run left the UPS on battery
    std::vector<Reading> readings;  // the first at start, then each change
    std::vector<EventKind> expected;
    uint64_t transfers;  // in this run
  };
  const std::vector<Case> cases = {
      {"boots on battery: no answer, the driver not connected, its WAIT, then OB", false,
       {NeverRead(), DriverNotConnected(), Wait(), Status("OB")},
       {K::Start, K::DriverLost, K::OnBatteryAtStart}, 1},
      {"the first answer is the driver's WAIT", false, {Wait(), Status("OB")},
       {K::Start, K::OnBatteryAtStart}, 1},
      {"the driver is not connected at the first answer", false,
       {DriverNotConnected(), Status("OB LB")},
       {K::Start, K::OnBatteryAtStart, K::LowBattery}, 1},
      {"boots on line through WAIT: nothing but the start", false, {Wait(), Status("OL")},
       {K::Start}, 0},
      {"on line at start, then a real transfer", false, {Status("OL"), Status("OB")},
       {K::Start, K::OnBattery}, 1},
      {"a restart during an outage the history has", true, {Status("OB")},
       {K::Start, K::OnBatteryContinues}, 0},
      {"the same with the driver still coming up", true,
       {NeverRead(), Wait(), Status("OB")}, {K::Start, K::DriverLost, K::OnBatteryContinues}, 0},
      {"mains came back while down, seen through WAIT", true, {Wait(), Status("OL")},
       {K::Start, K::OnBatteryCleared}, 0},
      {"a driver restart on line is no change of state", false,
       {Status("OL"), DriverNotConnected(), Wait(), Status("OL")},
       {K::Start, K::DriverLost, K::DataBack}, 0},
      {"a transfer while the driver was away", false,
       {Status("OL"), DriverNotConnected(), Wait(), Status("OB")},
       {K::Start, K::DriverLost, K::DataBack, K::OnBattery}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CapturedLog log;
    std::string message;
    uint64_t storedTransfers = 0;
    if (c.storedOutage) {
      History before(&log);
      ASSERT_TRUE(before.Open(dir.Path(), HistorySettings(), &message)) << message;
      before.OnStart(kKey, Status("OB"), 500);
      before.OnStop(600);
      storedTransfers = 1;
    }
    History h(&log);
    ASSERT_TRUE(h.Open(dir.Path(), HistorySettings(), &message)) << message;
    std::vector<Event> events = h.OnStart(kKey, c.readings[0], 1000);
    for (size_t i = 1; i < c.readings.size(); ++i) {
      for (Event& e : h.OnPublished(kKey, c.readings[i - 1], c.readings[i],
                                    1000 + static_cast<int64_t>(i))) {
        events.push_back(e);
      }
    }
    EXPECT_EQ(Kinds(events), c.expected);
    h.Flush();
    const Counters counters = h.CountersOf(kKey);
    EXPECT_EQ(counters.transfersToBattery, storedTransfers + c.transfers);
    if (c.storedOutage && c.readings.back().variables.back().second == "OB") {
      EXPECT_EQ(counters.onBatterySinceMs, 500) << "the outage that began before goes on";
    }
  }
}

// Waits until the history tells n events, at most a safety bound.
std::vector<Event> TellUntil(History* h, size_t n) {
  std::vector<Event> told;
  for (int i = 0; i < 2000 && told.size() < n; ++i) {
    for (Event& e : h->TakeSettled()) told.push_back(e);
    if (told.size() < n) usleep(5000);
  }
  return told;
}

TEST_F(HistoryTest, APowerEventWhoseCommitFailsIsToldAsNotKeptAndKeptLater) {
  History h(&log);
  HistorySettings settings;
  settings.busyTimeoutMs = 20;
  settings.retryMs = 10;
  std::string message;
  ASSERT_TRUE(h.Open(dir.Path(), settings, &message)) << message;
  h.OnStart(kKey, Status("OL"), 1000);
  ASSERT_EQ(h.Flush().size(), 1u);
  EXPECT_FALSE(h.Degraded());

  // Another process holds the file's write lock while the UPS goes on battery.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.Path() + "/history.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::vector<Event> recorded = h.OnPublished(kKey, Status("OL"), Status("OB"), 2000);
  ASSERT_EQ(recorded.size(), 1u);
  std::vector<Event> told = TellUntil(&h, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, EventKind::OnBattery);
  EXPECT_EQ(told[0].seq, recorded[0].seq);
  EXPECT_FALSE(told[0].durable);
  EXPECT_FALSE(log.events.back().durable);
  EXPECT_TRUE(h.Degraded());
  EXPECT_EQ(h.EventsNotKept(), 1u);
  EXPECT_EQ(h.CountersOf(kKey).transfersToBattery, 1u) << "counted all the same";
  ASSERT_EQ(log.problems.size(), 1u);
  EXPECT_NE(log.problems[0].find("error: the history " + dir.Path() + "/history.db cannot be "
                                 "written"),
            std::string::npos)
      << log.problems[0];
  EXPECT_NE(log.problems[0].find("locked"), std::string::npos) << log.problems[0];
  // While it fails, the next events are told at once, not kept.
  EXPECT_EQ(Kinds(h.OnPublished(kKey, Status("OB"), Status("OB LB"), 3000)),
            std::vector<EventKind>{EventKind::LowBattery});
  told = h.TakeSettled();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].durable);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (int i = 0; i < 2000 && h.Degraded(); ++i) usleep(5000);
  EXPECT_FALSE(h.Degraded());
  h.TakeSettled();
  ASSERT_EQ(log.problems.size(), 2u);
  EXPECT_NE(log.problems[1].find("is written again"), std::string::npos) << log.problems[1];
  const std::vector<Event> all = h.EventsSince(0, 10);
  EXPECT_EQ(Kinds(all), (std::vector<EventKind>{EventKind::Start, EventKind::OnBattery,
                                                EventKind::LowBattery}));
  for (const Event& e : all) EXPECT_TRUE(e.durable) << KindName(e.kind);
}

}  // namespace
}  // namespace upswatch_history
