#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upswatch_client/replies.h"

// What upswatch-query prints, as text to be written out whole. Values come
// from upsd and the UPSes: readable output escapes their control bytes, JSON
// output escapes what JSON needs and replaces bytes that are not UTF-8.
namespace upswatch_query {

// The records as the client library reads them.
using namespace upswatch_client;

std::string JsonString(std::string_view text);
// Bytes outside printable ASCII, and '\', as \xNN (printable::Escaped).
std::string Readable(std::string_view text);
// "320 ms", "4.2 s", "never".
std::string AgeText(int64_t ageMs);
// "302 ready".
std::string ReadinessText(int readiness);

// list: a table with a header line, or one JSON array.
std::string ListTable(const std::vector<UpsRecord>& records);
std::string ListJson(const std::vector<UpsRecord>& records);
// snapshot: a block per UPS ("key  readiness  age", then "name: value"
// lines), or one JSON object keyed by UPS.
std::string SnapshotText(const std::vector<UpsRecord>& records);
std::string SnapshotJson(const std::vector<UpsRecord>& records);

// What differs for one UPS from what watch printed of it before.
struct Change {
  bool first = false;  // nothing printed of it yet: everything counts as changed
  int previousReadiness = 0;
  bool readinessChanged = false;
  bool problemChanged = false;
  std::vector<std::pair<std::string, std::string>> changed;  // new or other values
  std::vector<std::string> removed;                          // variables gone
  bool Any() const {
    return first || readinessChanged || problemChanged || !changed.empty() || !removed.empty();
  }
};

// Keeps per UPS what watch printed, to print only what changed.
class ChangeTracker {
 public:
  // Compares the record with the state kept for its UPS, which it then
  // becomes.
  Change Apply(const UpsRecord& record);

 private:
  struct Printed {
    int readiness = 0;
    bool hasProblem = false;
    std::string problem;
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> order;  // the variables in upsd's order
  };
  std::map<std::string, Printed, std::less<>> printed;
};

// One watch line, ending in a newline: "TIME KEY [readiness] name=value...".
std::string WatchLine(const std::string& time, const UpsRecord& record, const Change& change);
// One JSON object on one line; with full, the record's whole state as well.
std::string WatchJson(const std::string& time, uint64_t sequence, bool full,
                      const UpsRecord& record, const Change& change);

// A power event as one watch line, and as one JSON object on one line.
std::string WatchEventLine(const std::string& time, const EventRecord& event);
std::string WatchEventJson(const std::string& time, uint64_t sequence, const EventRecord& event);
// That UPSWatch dropped events it could not keep for this subscriber.
std::string WatchLostLine(const std::string& time, uint64_t lost);
std::string WatchLostJson(const std::string& time, uint64_t sequence, uint64_t lost);

// events: a table with a header line (then "next: N"), or one JSON object
// {"events": [...], "next": N}.
std::string EventsTable(const std::vector<EventRecord>& events, uint64_t next);
std::string EventsJson(const std::vector<EventRecord>& events, uint64_t next);

// UTC with milliseconds: "2026-05-04T12:30:00.123Z".
std::string TimestampNow();
// The same for a Unix time in milliseconds.
std::string UnixMsText(int64_t unixMs);
// "45 s", "12 min 5 s", "3 h 2 min".
std::string DurationText(int64_t seconds);

}  // namespace upswatch_query
