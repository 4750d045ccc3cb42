// The facade the node calls, on a real file: starts, outages across a
// restart, and what is told to the log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "upswatch_history/history.h"

namespace upswatch_history {
namespace {

class CapturedLog : public EventLog {
 public:
  void Write(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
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
              std::vector<EventKind>{EventKind::OnBatteryAtStart});
    Counters c = h.CountersOf(kKey);
    EXPECT_EQ(c.transfersToBattery, 1u);
    EXPECT_EQ(c.onBatterySinceMs, 2000) << "the outage that began before goes on";
    EXPECT_EQ(Kinds(h.OnPublished(kKey, Status("OB"), Status("OL"), 12000)),
              std::vector<EventKind>{EventKind::OnBatteryCleared});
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
                            EventKind::Start, EventKind::OnBatteryAtStart,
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
  const Counters c = h.CountersOf(kKey);
  EXPECT_EQ(c.onBatterySinceMs, 0);
  EXPECT_EQ(c.lastOutageMs, 60000) << "at most this long; the end was not seen";
}

TEST_F(HistoryTest, AMissingStateFolderIsMadeForThisUserAlone) {
  History h(&log);
  std::string message;
  ASSERT_TRUE(h.Open(dir.Path() + "/state", HistorySettings(), &message)) << message;
  struct stat made {};
  ASSERT_EQ(stat((dir.Path() + "/state").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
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
  EXPECT_EQ(h.CountersOf(kKey).transfersToBattery, 1u);
  EXPECT_EQ(log.events.size(), 2u);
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

}  // namespace
}  // namespace upswatch_history
