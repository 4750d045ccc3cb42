#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Reading what UPSWatch answers and sends. Every reader takes the message's
// items as they came (each string holds an item's exact bytes) and checks
// every field it knows before anything is printed: true with the result
// filled, or false with *error saying which item is wrong and the result
// left as it was. Fields of names it does not know are skipped, so that a
// newer UPSWatch that adds fields still reads.
namespace upswatch_query {

// One UPS as a reply or a notification describes it.
struct UpsRecord {
  std::string key;  // name@host:port
  std::string description;
  int readiness = 0;  // 301, 302 or 303
  int64_t ageMs = -1;  // -1: never read
  bool hasProblem = false;
  std::string problem;
  std::vector<std::pair<std::string, std::string>> variables;  // in upsd's order
};

struct Notification {
  uint64_t sequence = 0;
  bool full = false;
  std::vector<UpsRecord> records;
};

// The records of a list or snapshot reply: every item belongs to one, the
// first item starts one.
bool ReadRecords(const std::vector<std::string>& items, std::vector<UpsRecord>* records,
                 std::string* error);
// A subscribe reply: the lease granted, in seconds.
bool ReadLeaseReply(const std::vector<std::string>& items, uint32_t* leaseS, std::string* error);
// A notification's items: seq and full, then the records.
bool ReadNotification(const std::vector<std::string>& items, Notification* notification,
                      std::string* error);

// "ready", "driver not connected", "no fresh data"; "unknown" otherwise.
const char* ReadinessWords(int readiness);
// A reply status of UPSWatch in words, for an error message.
std::string StatusWords(uint32_t status);

}  // namespace upswatch_query
