// Detection of power events, the derived values and the journal's texts:
// all pure functions, tested by tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "upswatch_history/event.h"
#include "upswatch_history/event_log.h"

namespace upswatch_history {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

Reading Read(int readiness, Vars vars, std::string problem = {}) {
  Reading r;
  r.readiness = readiness;
  r.upsName = "ups";
  r.variables = std::move(vars);
  r.problem = std::move(problem);
  return r;
}
Reading Status(const std::string& status, Vars more = {}) {
  Vars vars{{"battery.charge", "100"}, {"ups.status", status}};
  for (auto& v : more) vars.push_back(v);
  return Read(302, vars);
}
Reading NeverRead() {
  Reading r;
  r.readiness = 303;
  return r;
}

// "kind" or "kind:detail" for each event, in order.
std::vector<std::string> Names(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const Event& e : events) {
    names.push_back(e.detail.empty() ? KindName(e.kind)
                                     : std::string(KindName(e.kind)) + ":" + e.detail);
  }
  return names;
}

struct ChangeCase {
  const char* what;
  Reading before, after;
  std::vector<std::string> expected;
};

TEST(DetectChangeTest, StatusFlagsAndReadiness) {
  const Vars reason{{"input.transfer.reason", "input voltage out of range"}};
  const std::vector<ChangeCase> cases = {
      {"transfer to battery: told once, by OB, with the reason", Status("OL CHRG"),
       Status("OB DISCHRG", reason), {"on_battery:input voltage out of range"}},
      {"transfer without a reason reported", Status("OL"), Status("OB"), {"on_battery"}},
      {"mains back", Status("OB"), Status("OL"), {"on_battery_cleared"}},
      {"low battery while on battery", Status("OB"), Status("OB LB"), {"low_battery"}},
      {"low battery and forced shutdown at once", Status("OB"), Status("OB LB FSD"),
       {"low_battery", "forced_shutdown"}},
      {"forced shutdown cleared", Status("OB LB FSD"), Status("OB LB"),
       {"forced_shutdown_cleared"}},
      {"replace battery set and cleared", Status("OL"), Status("OL RB"), {"replace_battery"}},
      {"replace battery cleared", Status("OL RB"), Status("OL"), {"replace_battery_cleared"}},
      {"several flags at once, in table order", Status("OL"), Status("OVER BYPASS OL CAL"),
       {"calibrating", "bypass", "overload"}},
      {"cleared together", Status("OL CAL BYPASS OVER"), Status("OL"),
       {"calibrating_cleared", "bypass_cleared", "overload_cleared"}},
      {"alarm carries ups.alarm", Status("OL"),
       Status("OL ALARM", {{"ups.alarm", "Replace battery!"}}), {"alarm:Replace battery!"}},
      {"a new alarm text while ALARM stays", Status("OL ALARM", {{"ups.alarm", "A"}}),
       Status("OL ALARM", {{"ups.alarm", "B"}}), {"alarm:B"}},
      {"alarm cleared", Status("OL ALARM", {{"ups.alarm", "A"}}), Status("OL"),
       {"alarm_cleared"}},
      {"OL goes without OB", Status("OL"), Status("OFF"), {"on_line_cleared"}},
      {"OL comes without OB going", Status("OFF"), Status("OL"), {"on_line"}},
      {"extra spaces and flags that are not events", Status("OL"), Status(" OL  CHRG "), {}},
      {"only numbers moved", Status("OL"),
       Read(302, {{"battery.charge", "40"}, {"ups.status", "OL"}}), {}},
      {"driver lost", Status("OL"),
       Read(301, {{"ups.status", "OL"}}, "the driver is not connected to upsd"),
       {"driver_lost:the driver is not connected to upsd"}},
      {"stale, with its problem", Status("OL"),
       Read(303, {{"ups.status", "OL"}}, "upsd reports the data as stale"),
       {"data_stale:upsd reports the data as stale"}},
      {"fresh again, and the status moved meanwhile", Read(303, {{"ups.status", "OL"}}),
       Status("OB"), {"data_back", "on_battery"}},
      {"the first reading after start is no recovery", NeverRead(), Status("OL"), {}},
      {"upsd not reached at start, then its driver is missing", NeverRead(),
       Read(301, {}, "the driver is not connected to upsd"),
       {"driver_lost:the driver is not connected to upsd"}},
      {"no ups.status before: flags are not compared", Read(302, {{"battery.charge", "9"}}),
       Status("OB"), {}},
      {"ups.status went: flags are not compared", Status("OB"),
       Read(302, {{"battery.charge", "9"}}), {}},
  };
  for (const ChangeCase& c : cases) {
    const std::vector<Event> events = DetectChange("ups@h:3493", c.before, c.after, 1234);
    EXPECT_EQ(Names(events), c.expected) << c.what;
    for (const Event& e : events) {
      EXPECT_EQ(e.key, "ups@h:3493") << c.what;
      EXPECT_EQ(e.timeMs, 1234) << c.what;
      EXPECT_EQ(e.seq, 0u) << c.what;
    }
  }
}

struct FoundCase {
  const char* what;
  Reading reading;
  int64_t storedOnBatterySinceMs;
  std::vector<std::string> expected;
};

TEST(DetectStateFoundTest, WhatAStartFinds) {
  const std::vector<FoundCase> cases = {
      {"on line: nothing to tell", Status("OL CHRG"), 0, {}},
      {"on battery", Status("OB", {{"input.transfer.reason", "blackout"}}), 0,
       {"on_battery_at_start:blackout"}},
      {"on battery, stored on battery too: the outage goes on", Status("OB"), 500,
       {"on_battery_continues"}},
      {"on battery and low", Status("OB LB"), 0, {"on_battery_at_start", "low_battery"}},
      {"other flags found set", Status("OL RB"), 0, {"replace_battery"}},
      {"mains came back while not watched", Status("OL"), 500,
       {"on_battery_cleared:mains came back while upswatch was not running"}},
      {"not read yet", NeverRead(), 500, {}},
  };
  for (const FoundCase& c : cases) {
    Counters stored;
    stored.onBatterySinceMs = c.storedOnBatterySinceMs;
    EXPECT_EQ(Names(DetectStateFound("k", c.reading, 9000, stored)), c.expected) << c.what;
  }
}

Event At(EventKind kind, int64_t timeMs, std::string detail = {}) {
  Event e;
  e.kind = kind;
  e.timeMs = timeMs;
  e.detail = std::move(detail);
  return e;
}

TEST(ApplyEventTest, OutagesAndTransfers) {
  struct Step {
    Event event;
    int64_t since, lastTransfer;
    const char* reason;
    uint64_t transfers;
    int64_t total, lastOutage;
  };
  const std::vector<Step> steps = {
      {At(EventKind::OnBattery, 1000, "blackout"), 1000, 1000, "blackout", 1, 0, 0},
      {At(EventKind::LowBattery, 1200), 1000, 1000, "blackout", 1, 0, 0},
      // Seen again (e.g. after a stale spell): the same outage, not a transfer.
      {At(EventKind::OnBattery, 1500, "other"), 1000, 1000, "blackout", 1, 0, 0},
      {At(EventKind::OnBatteryCleared, 4000), 0, 1000, "blackout", 1, 3000, 3000},
      {At(EventKind::OnBatteryCleared, 4500), 0, 1000, "blackout", 1, 3000, 3000},
      {At(EventKind::OnBatteryAtStart, 10000), 10000, 10000, "", 2, 3000, 3000},
      {At(EventKind::OnBatteryAtStart, 10100), 10000, 10000, "", 2, 3000, 3000},
      {At(EventKind::OnLine, 10500), 0, 10000, "", 2, 3500, 500},
      {At(EventKind::OnBattery, 20000, "spike"), 20000, 20000, "spike", 3, 3500, 500},
      // A wall clock set back never makes an outage negative.
      {At(EventKind::OnBatteryCleared, 19000), 0, 20000, "spike", 3, 3500, 0},
  };
  Counters c;
  int n = 0;
  for (const Step& s : steps) {
    ApplyEvent(s.event, &c);
    ++n;
    EXPECT_EQ(c.onBatterySinceMs, s.since) << "step " << n;
    EXPECT_EQ(c.lastTransferMs, s.lastTransfer) << "step " << n;
    EXPECT_EQ(c.lastTransferReason, s.reason) << "step " << n;
    EXPECT_EQ(c.transfersToBattery, s.transfers) << "step " << n;
    EXPECT_EQ(c.onBatteryTotalMs, s.total) << "step " << n;
    EXPECT_EQ(c.lastOutageMs, s.lastOutage) << "step " << n;
  }
  // With an outage going on, its time so far counts too.
  ApplyEvent(At(EventKind::OnBattery, 30000), &c);
  EXPECT_EQ(OnBatteryTotalMs(c, 30500), 4000);
  EXPECT_EQ(OnBatteryTotalMs(c, 29000), 3500) << "a clock set back adds nothing";
}

TEST(EventKindTest, NamesAndMessageIdsAreStableAndDistinct) {
  std::set<std::string> names, ids;
  for (size_t i = 0; i < kEventKindCount; ++i) {
    const auto kind = static_cast<EventKind>(i);
    EventKind back;
    ASSERT_TRUE(KindFromName(KindName(kind), &back)) << i;
    EXPECT_EQ(back, kind) << KindName(kind);
    const std::string id = KindMessageId(kind);
    EXPECT_EQ(id.size(), 32u) << KindName(kind);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << KindName(kind);
    names.insert(KindName(kind));
    ids.insert(id);
    EXPECT_EQ(IsPowerEvent(kind), kind == EventKind::OnBattery ||
                                      kind == EventKind::OnBatteryCleared ||
                                      kind == EventKind::OnBatteryAtStart ||
                                      kind == EventKind::LowBattery ||
                                      kind == EventKind::ForcedShutdown)
        << KindName(kind);
    if (IsPowerEvent(kind) && kind != EventKind::OnBatteryCleared) {
      EXPECT_LE(KindPriority(kind), 4) << KindName(kind);  // warning or higher
    }
  }
  EXPECT_EQ(names.size(), kEventKindCount);
  EXPECT_EQ(ids.size(), kEventKindCount);
  EventKind none;
  EXPECT_FALSE(KindFromName("no_such_kind", &none));
}

TEST(EventLogTest, StderrLineIsOneLine) {
  Event e = At(EventKind::Alarm, 1766226529123, "line one\nline two\x1b[0m");
  e.key = "ups@h:3493";
  e.seq = 42;
  const std::string line = EventLine(e);
  EXPECT_EQ(line,
            "2025-12-20T10:28:49.123Z upswatch event alarm seq=42 durable=0 ups@h:3493: alarm "
            "(line one\\x0aline two\\x1b[0m)");
}

TEST(EventLogTest, JournalStreamMustNameTheDescriptor) {
  char path[4096];
  const int fd = testsupport::MakeTempFile("history-stream", path, sizeof path);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(StreamIsJournal(mine.c_str(), fd));
  EXPECT_FALSE(StreamIsJournal(other.c_str(), fd));
  EXPECT_FALSE(StreamIsJournal((mine + "x").c_str(), fd));
  EXPECT_FALSE(StreamIsJournal("", fd));
  EXPECT_FALSE(StreamIsJournal(nullptr, fd));
  EXPECT_FALSE(StreamIsJournal("garbage", fd));
  close(fd);
  unlink(path);
}

// What SystemLog writes to stderr (a file here), with JOURNAL_STREAM as given.
std::string WrittenToStderr(const char* journalStream, const Event& event, bool* toJournal) {
  char path[4096];
  const int fd = testsupport::MakeTempFile("history-stderr", path, sizeof path);
  if (fd < 0) return "no file";
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  std::string stream;
  if (journalStream && std::string(journalStream) == "stderr") {
    struct stat st;
    fstat(STDERR_FILENO, &st);
    stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    journalStream = stream.c_str();
  }
  if (journalStream) setenv("JOURNAL_STREAM", journalStream, 1);
  else unsetenv("JOURNAL_STREAM");
  SystemLog log;
  *toJournal = log.ToJournal();
  log.Write(event);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  unsetenv("JOURNAL_STREAM");
  std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  pread(fd, text.data(), text.size(), 0);
  close(fd);
  unlink(path);
  return text;
}

TEST(EventLogTest, OutsideTheJournalEachEventIsOneLineOnStderr) {
  Event e = At(EventKind::OnBattery, 1766226529123, "blackout");
  e.key = "ups@h:3493";
  e.seq = 7;
  e.durable = true;
  const std::string line =
      "2025-12-20T10:28:49.123Z upswatch event on_battery seq=7 durable=1 ups@h:3493: on battery "
      "(blackout)\n";
  bool toJournal = true;
  EXPECT_EQ(WrittenToStderr(nullptr, e, &toJournal), line);
  EXPECT_FALSE(toJournal);
  EXPECT_EQ(WrittenToStderr("1:2", e, &toJournal), line) << "another file's stream";
  EXPECT_FALSE(toJournal);
  // Under systemd the event goes to the journal, not as a line.
  EXPECT_EQ(WrittenToStderr("stderr", e, &toJournal), "");
  EXPECT_TRUE(toJournal);
}

}  // namespace
}  // namespace upswatch_history
