// What upswatch-query prints: the JSON read back by Python's parser, the
// text forms, and what watch takes for a change.
#include "printing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_folder.h"

namespace {

using namespace upswatch_query;

// Parses json with Python and prints expression (over the parsed value d)
// as UTF-8; the output, or "PARSE ERROR..." when Python refused the text.
std::string PythonReads(const std::string& json, const std::string& expression) {
  char path[4096];
  const int fd = testsupport::MakeTempFile("upswatch-query-json", path, sizeof path);
  if (fd < 0) return "no temporary file";
  close(fd);
  std::ofstream(path, std::ios::binary) << json;
  const std::string script =
      "import json, sys\n"
      "try:\n"
      "    d = json.load(open(sys.argv[1], 'rb'))\n"
      "except ValueError as e:\n"
      "    print('PARSE ERROR', e); sys.exit(0)\n"
      "sys.stdout.buffer.write(str(" + expression + ").encode('utf-8'))\n";
  e2e::Outcome outcome = e2e::Run({"/usr/bin/python3", "-c", script, path}, e2e::CleanEnvironment());
  unlink(path);
  return outcome.exitCode == 0 ? outcome.out : "python failed: " + outcome.err;
}

UpsRecord Record(const std::string& key, int readiness,
                 std::vector<std::pair<std::string, std::string>> variables) {
  UpsRecord record;
  record.key = key;
  record.description = "Rack A";
  record.readiness = readiness;
  record.ageMs = 250;
  record.variables = std::move(variables);
  return record;
}

// Values with every kind of byte that JSON output must take care of.
const std::string kNasty = "q\"b\\s/t\tn\ne\x01 \xc3\xa9 \xf0\x9f\x98\x80 bad\xff\xc3(";
const std::string kNastyRead = "q\"b\\s/t\tn\ne\x01 \xc3\xa9 \xf0\x9f\x98\x80 bad\xef\xbf\xbd\xef\xbf\xbd(";

TEST(UpsWatchPrinting, JsonReadsBackWithEveryValue) {
  UpsRecord first = Record("simulated@127.0.0.1:3493", 302, {{"ups.status", "OL"}, {"x", kNasty}});
  first.description = kNasty;
  UpsRecord second = Record("simulated@[::1]:40001", 301, {});
  second.ageMs = -1;
  second.hasProblem = true;
  second.problem = "Driver not connected";
  const std::vector<UpsRecord> records = {first, second};

  const std::string list = ListJson(records);
  EXPECT_EQ(PythonReads(list, "len(d)"), "2");
  EXPECT_EQ(PythonReads(list, "d[0]['description']"), kNastyRead);
  EXPECT_EQ(PythonReads(list, "(d[0]['ups'], d[0]['readiness'], d[0]['age_ms'], d[0]['problem'])"),
            "('simulated@127.0.0.1:3493', 302, 250, None)");
  EXPECT_EQ(PythonReads(list, "(d[1]['readiness_text'], d[1]['age_ms'], d[1]['problem'])"),
            "('driver not connected', None, 'Driver not connected')");
  EXPECT_EQ(PythonReads(ListJson({}), "d"), "[]");

  const std::string snapshot = SnapshotJson(records);
  EXPECT_EQ(PythonReads(snapshot, "d['simulated@127.0.0.1:3493']['variables']['x']"), kNastyRead);
  EXPECT_EQ(PythonReads(snapshot, "list(d['simulated@127.0.0.1:3493']['variables'])"),
            "['ups.status', 'x']");
  EXPECT_EQ(PythonReads(snapshot, "d['simulated@[::1]:40001']['variables']"), "{}");
  EXPECT_EQ(PythonReads(SnapshotJson({}), "d"), "{}");

  ChangeTracker tracker;
  const Change change = tracker.Apply(first);
  const std::string line = WatchJson("2026-01-02T03:04:05.678Z", 1, true, first, change);
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one object per line";
  EXPECT_EQ(PythonReads(line, "(d['seq'], d['full'], d['changed']['x'], d['variables']['ups.status'])"),
            "(1, True, '" + std::string("q\"b\\\\s/t\\tn\\ne\\x01 \xc3\xa9 \xf0\x9f\x98\x80 bad\xef\xbf\xbd\xef\xbf\xbd(") + "', 'OL')");
}

TEST(UpsWatchPrinting, TextFormsShowReadinessAgeAndEscapedValues) {
  UpsRecord first = Record("simulated@127.0.0.1:3493", 302, {{"ups.status", "OL\x1b[2J"}});
  UpsRecord second = Record("other@127.0.0.1:3494", 303, {});
  second.ageMs = 12345;
  second.hasProblem = true;
  second.problem = "Data stale";
  const std::string table = ListTable({first, second});
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(table.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  // Every column starts where its header does.
  for (const char* header : {"READINESS", "AGE", "DESCRIPTION", "PROBLEM"}) {
    const size_t column = lines[0].find(header);
    ASSERT_NE(column, std::string::npos);
    EXPECT_NE(lines[2][column], ' ') << header;
    EXPECT_EQ(lines[2][column - 1], ' ') << header;
  }
  EXPECT_NE(lines[1].find("302 ready"), std::string::npos);
  EXPECT_NE(lines[2].find("303 no fresh data"), std::string::npos);
  EXPECT_NE(lines[2].find("12.3 s"), std::string::npos);
  EXPECT_NE(lines[2].find("Data stale"), std::string::npos);

  EXPECT_EQ(SnapshotText({first, second}),
            "simulated@127.0.0.1:3493  302 ready  250 ms\n"
            "ups.status: OL\\x1b[2J\n"
            "\n"
            "other@127.0.0.1:3494  303 no fresh data  12.3 s  (Data stale)\n");
  EXPECT_EQ(AgeText(-1), "never");
  EXPECT_EQ(AgeText(999), "999 ms");
  EXPECT_EQ(AgeText(250000), "250 s");
}

TEST(UpsWatchPrinting, WatchPrintsWhatChangedSinceItsLastLine) {
  const std::string time = "2026-01-02T03:04:05.678Z";
  const std::string key = "simulated@127.0.0.1:3493";
  ChangeTracker tracker;
  UpsRecord record = Record(key, 302, {{"ups.status", "OL"}, {"ups.load", "23"}, {"a", "1"}});

  Change change = tracker.Apply(record);
  EXPECT_TRUE(change.first);
  EXPECT_EQ(WatchLine(time, record, change), time + " " + key + " [302 ready] ups.status=OL ups.load=23 a=1\n");

  // The same state again (as a renewal's full notification brings it).
  change = tracker.Apply(record);
  EXPECT_FALSE(change.Any());

  // One value changes, one goes, one comes; the others are not repeated.
  record.variables = {{"ups.status", "OB LB"}, {"ups.load", "23"}, {"b", ""}};
  change = tracker.Apply(record);
  EXPECT_EQ(WatchLine(time, record, change),
            time + " " + key + " [302 ready] ups.status=\"OB LB\" b=\"\" -a\n");
  EXPECT_EQ(PythonReads(WatchJson(time, 5, false, record, change),
                        "(d['changed'], d['removed'], d['readiness_changed'], 'variables' in d)"),
            "({'ups.status': 'OB LB', 'b': ''}, ['a'], False, False)");

  // Readiness alone, then a problem that comes and goes.
  record.readiness = 303;
  record.hasProblem = true;
  record.problem = "Data stale";
  change = tracker.Apply(record);
  EXPECT_EQ(WatchLine(time, record, change),
            time + " " + key + " [302 ready -> 303 no fresh data] problem=\"Data stale\"\n");
  record.readiness = 302;
  record.hasProblem = false;
  record.problem.clear();
  change = tracker.Apply(record);
  EXPECT_EQ(WatchLine(time, record, change),
            time + " " + key + " [303 no fresh data -> 302 ready] problem cleared\n");

  // Another UPS is tracked on its own.
  UpsRecord other = Record("other@127.0.0.1:3494", 302, {{"ups.load", "23"}});
  EXPECT_TRUE(tracker.Apply(other).first);
}

TEST(UpsWatchPrinting, TimestampIsUtcWithMilliseconds) {
  const std::string time = TimestampNow();
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time[19], '.');
  EXPECT_EQ(time.back(), 'Z');
}

TEST(UpsWatchPrinting, EventsAsTableJsonAndWatchLines) {
  const std::vector<EventRecord> events = {
      {7, 1767225600123, "a@h:3493", "on_battery", "input\x01" "failure \"x\""},
      {9, 1767225660000, "b@h:3493", "start", ""}};
  const std::string json = EventsJson(events, 9);
  EXPECT_EQ(PythonReads(json, "[(e['event'], e['time_ms'], e['ups'], e['kind'], e['detail']) "
                              "for e in d['events']] + [d['next']]"),
            "[(7, 1767225600123, 'a@h:3493', 'on_battery', 'input\\x01failure \"x\"'), "
            "(9, 1767225660000, 'b@h:3493', 'start', ''), 9]");
  EXPECT_EQ(PythonReads(EventsJson({}, 4), "d"), "{'events': [], 'next': 4}");
  const std::string table = EventsTable(events, 9);
  EXPECT_NE(table.find("2026-01-01T00:00:00.123Z"), std::string::npos) << table;
  EXPECT_NE(table.find("input\\x01failure"), std::string::npos) << table;
  EXPECT_NE(table.find("next: 9\n"), std::string::npos) << table;
  EXPECT_EQ(WatchEventLine("T", events[0]),
            "T a@h:3493 event 7 on_battery at 2026-01-01T00:00:00.123Z "
            "detail=\"input\\x01failure \\\"x\\\"\"\n");
  EXPECT_EQ(PythonReads(WatchEventJson("T", 3, events[1]), "(d['seq'], d['event'], d['kind'])"),
            "(3, 9, 'start')");
  EXPECT_EQ(PythonReads(WatchLostJson("T", 3, 12), "d['events_lost']"), "12");
  EXPECT_EQ(DurationText(59), "59 s");
  EXPECT_EQ(DurationText(3725), "1 h 2 min");
}

}  // namespace
