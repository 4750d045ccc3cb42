#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Reading what UPSWatch answers and sends. Every reader takes the message's
// items as they came (each string holds an item's exact bytes) and checks
// every field it knows before anything is used: true with the result
// filled, or false with *error saying which item is wrong and the result
// left as it was. Fields of names it does not know are skipped, so that a
// newer UPSWatch that adds fields still reads. An error quotes what came,
// cut short but not escaped: whoever prints or logs it escapes it by its
// own rule, as it does the values themselves.
namespace upswatch_client {

// What UPSWatch's power-event history derives for a UPS, in list and
// snapshot records. Times are Unix milliseconds; -1: none.
struct Derived {
  bool present = false;  // the record carried them (an older UPSWatch does not)
  uint64_t transfersToBattery = 0;
  int64_t onBatteryTotalS = 0;
  int64_t onBatterySinceMs = -1;  // -1: on line
  int64_t lastTransferMs = -1;
  std::string lastTransferReason;
  int64_t lastOutageS = -1;
};

// One power event: a record "event=SEQ" with time_ms, ups, kind and detail.
struct EventRecord {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::string key;
  std::string kind;  // a stable name such as on_battery
  std::string detail;
  int durable = -1;  // 1 in the history file when told, 0 not, -1 not said
};

// One UPS as a reply or a notification describes it.
struct UpsRecord {
  std::string key;  // name@host:port
  std::string description;
  int readiness = 0;  // 301, 302 or 303
  int64_t ageMs = -1;  // -1: never read
  bool hasProblem = false;
  std::string problem;
  std::vector<std::pair<std::string, std::string>> variables;  // in upsd's order
  Derived derived;
};

struct Notification {
  uint64_t sequence = 0;
  bool full = false;
  uint64_t eventsLost = 0;  // events UPSWatch could not keep for this subscriber
  std::vector<UpsRecord> records;
  std::vector<EventRecord> events;  // oldest first
  std::vector<std::string> badRecords;  // what was wrong with each record left out
};

// The records of a list or snapshot reply: every item belongs to one, the
// first item starts one. Each record is checked on its own, as each UPS comes
// from a upsd of its own: one that is wrong is left out of *records and what
// was wrong goes into *bad (a repeated UPS keeps its first record); false
// only when the message itself cannot be read (an item before the first
// record), with nothing changed.
bool ReadRecords(const std::vector<std::string>& items, std::vector<UpsRecord>* records,
                 std::vector<std::string>* bad, std::string* error);
// An events reply: the event records, oldest first, and "next" (required).
bool ReadEventsReply(const std::vector<std::string>& items, std::vector<EventRecord>* events,
                     uint64_t* next, std::string* error);
// A subscribe reply: the lease granted, in seconds.
bool ReadLeaseReply(const std::vector<std::string>& items, uint32_t* leaseS, std::string* error);
// A notification's items: seq, full and events_lost, then the UPS records
// and event records, each checked on its own as ReadRecords does (the bad
// ones in badRecords); false when the head is wrong or an item before the
// first record cannot be read.
bool ReadNotification(const std::vector<std::string>& items, Notification* notification,
                      std::string* error);

// A guard event's reply: "event=SEQ" (required, 0 allowed).
bool ReadGuardEventReply(const std::vector<std::string>& items, uint64_t* seq, std::string* error);

// "ready", "driver not connected", "no fresh data"; "unknown" otherwise.
const char* ReadinessWords(int readiness);
// A reply status of UPSWatch in words, for an error message.
std::string StatusWords(uint32_t status);

}  // namespace upswatch_client
