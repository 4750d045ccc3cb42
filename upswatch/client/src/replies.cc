#include "upswatch_client/replies.h"

#include <cstdint>
#include <set>
#include <string_view>

#include "upswatch/protocol.h"

namespace upswatch_client {

namespace {

using upswatch::Field;

std::string ItemName(size_t index) { return "item " + std::to_string(index); }

// Field values go into error messages cut short; the one who prints the
// message escapes it.
std::string Shown(std::string_view text) {
  return std::string(text.substr(0, 64)) + (text.size() > 64 ? "..." : "");
}

bool Fail(std::string* error, size_t index, const std::string& what) {
  *error = ItemName(index) + ": " + what;
  return false;
}

bool ReadField(const std::vector<std::string>& items, size_t index, Field* field,
               std::string* error) {
  const std::string& item = items[index];
  if (!upswatch::ParseField(item.data(), static_cast<uint32_t>(item.size()), field)) {
    return Fail(error, index, "not a name=value field ('" + Shown(item) + "')");
  }
  return true;
}

// A key as UPSWatch always gives it: name@host:port, the host in canonical form.
bool IsCanonicalKey(std::string_view text) {
  upswatch::UpsAddress address;
  return upswatch::ParseUpsAddress(text, &address) && !address.host.empty() &&
         address.port != 0 &&
         upswatch::CanonicalKey(address.name, address.host, address.port) == text;
}

// What of a record has been seen, to refuse repeats and missing fields.
struct RecordFields {
  bool description = false, readiness = false, age = false, problem = false;
  std::set<std::string, std::less<>> derived;
  std::set<std::string, std::less<>> variables;
};

bool CheckComplete(const UpsRecord& record, const RecordFields& seen, size_t index,
                   std::string* error) {
  const char* missing = !seen.description ? "description"
                        : !seen.readiness ? "readiness"
                        : !seen.age       ? "age_ms"
                                          : nullptr;
  if (missing == nullptr) return true;
  return Fail(error, index, "the record of " + Shown(record.key) + " has no " + missing);
}

// One field of the current record.
bool ReadRecordField(const Field& field, size_t index, UpsRecord* record, RecordFields* seen,
                     std::string* error) {
  const std::string value(field.value);
  if (field.name == upswatch::kFieldDescription) {
    if (seen->description) return Fail(error, index, "a second description");
    seen->description = true;
    record->description = value;
  } else if (field.name == upswatch::kFieldReadiness) {
    if (seen->readiness) return Fail(error, index, "a second readiness");
    seen->readiness = true;
    if (value != "301" && value != "302" && value != "303") {
      return Fail(error, index, "readiness '" + Shown(value) + "' is not 301, 302 or 303");
    }
    record->readiness = 300 + (value[2] - '0');
  } else if (field.name == upswatch::kFieldAgeMs) {
    if (seen->age) return Fail(error, index, "a second age_ms");
    seen->age = true;
    uint64_t age = 0;
    if (value.empty()) {
      record->ageMs = -1;
    } else if (upswatch::ParseDecimal(value, INT64_MAX, &age)) {
      record->ageMs = static_cast<int64_t>(age);
    } else {
      return Fail(error, index, "age_ms '" + Shown(value) + "' is not a number");
    }
  } else if (field.name == upswatch::kFieldProblem) {
    if (seen->problem) return Fail(error, index, "a second problem");
    seen->problem = true;
    record->hasProblem = true;
    record->problem = value;
  } else if (field.name == upswatch::kFieldTransfers || field.name == upswatch::kFieldOnBatteryTotal ||
             field.name == upswatch::kFieldOnBatterySince ||
             field.name == upswatch::kFieldLastTransfer ||
             field.name == upswatch::kFieldLastTransferReason ||
             field.name == upswatch::kFieldLastOutage) {
    if (!seen->derived.emplace(field.name).second) {
      return Fail(error, index, "a second " + std::string(field.name));
    }
    record->derived.present = true;
    if (field.name == upswatch::kFieldLastTransferReason) {
      record->derived.lastTransferReason = value;
      return true;
    }
    // Since, last transfer and last outage may be empty: none.
    const bool mayBeEmpty = field.name != upswatch::kFieldTransfers &&
                            field.name != upswatch::kFieldOnBatteryTotal;
    uint64_t number = 0;
    if (value.empty() && mayBeEmpty) return true;
    if (!upswatch::ParseDecimal(value, INT64_MAX, &number)) {
      return Fail(error, index,
                  std::string(field.name) + " '" + Shown(value) + "' is not a number");
    }
    const auto n = static_cast<int64_t>(number);
    if (field.name == upswatch::kFieldTransfers) record->derived.transfersToBattery = number;
    if (field.name == upswatch::kFieldOnBatteryTotal) record->derived.onBatteryTotalS = n;
    if (field.name == upswatch::kFieldOnBatterySince) record->derived.onBatterySinceMs = n;
    if (field.name == upswatch::kFieldLastTransfer) record->derived.lastTransferMs = n;
    if (field.name == upswatch::kFieldLastOutage) record->derived.lastOutageS = n;
  } else if (field.name.substr(0, upswatch::kVariablePrefix.size()) == upswatch::kVariablePrefix) {
    const std::string name(field.name.substr(upswatch::kVariablePrefix.size()));
    if (name.empty()) return Fail(error, index, "a variable without a name");
    if (!seen->variables.insert(name).second) {
      return Fail(error, index, "variable " + Shown(name) + " a second time");
    }
    record->variables.emplace_back(name, value);
  }
  return true;
}

// The event record that starts at items[*index] ("event=SEQ" and the four
// fields after it, in any order); *index ends on its last item.
bool ReadEventRecord(const std::vector<std::string>& items, size_t* index, EventRecord* event,
                     std::string* error) {
  Field field;
  if (!ReadField(items, *index, &field, error)) return false;
  if (!upswatch::ParseDecimal(field.value, UINT64_MAX, &event->seq)) {
    return Fail(error, *index, "event '" + Shown(field.value) + "' is not a sequence number");
  }
  bool time = false, ups = false, kind = false, detail = false, durable = false;
  const size_t first = *index;
  for (size_t i = first + 1; i < items.size() && i <= first + 5; ++i) {
    if (!ReadField(items, i, &field, error)) return false;
    const std::string value(field.value);
    bool* seen = field.name == upswatch::kFieldTimeMs ? &time
                 : field.name == upswatch::kFieldUps  ? &ups
                 : field.name == upswatch::kFieldKind ? &kind
                 : field.name == upswatch::kFieldDetail ? &detail
                 : field.name == upswatch::kFieldDurable ? &durable
                                                        : nullptr;
    if (seen == nullptr || *seen) break;
    *seen = true;
    *index = i;
    if (seen == &time) {
      uint64_t ms = 0;
      if (!upswatch::ParseDecimal(value, INT64_MAX, &ms)) {
        return Fail(error, i, "time_ms '" + Shown(value) + "' is not a number");
      }
      event->timeMs = static_cast<int64_t>(ms);
    } else if (seen == &ups) {
      if (!IsCanonicalKey(value)) {
        return Fail(error, i, "'" + Shown(value) + "' is not a UPS key name@host:port");
      }
      event->key = value;
    } else if (seen == &kind) {
      if (value.empty()) return Fail(error, i, "an event without a kind");
      event->kind = value;
    } else if (seen == &durable) {
      if (value != "0" && value != "1") return Fail(error, i, "durable '" + Shown(value) + "'");
      event->durable = value == "1" ? 1 : 0;
    } else {
      event->detail = value;
    }
  }
  if (!time || !ups || !kind || !detail) {
    return Fail(error, first, "event " + std::to_string(event->seq) +
                                  " lacks time_ms, ups, kind or detail");
  }
  return true;
}

// Records from items[first] to the end: UPS records, and event records when
// events is given. Each record is checked on its own: one that is wrong is
// left out, with what was wrong in *bad, and the others are read. A repeated
// UPS keeps its first record. Only what belongs to no record fails the whole
// message. With next, a "next" field outside the records is read into it
// (*hasNext says whether there was one).
bool ReadRecordsFrom(const std::vector<std::string>& items, size_t first,
                     std::vector<UpsRecord>* records, std::vector<EventRecord>* events,
                     std::vector<std::string>* bad, uint64_t* next, bool* hasNext,
                     std::string* error) {
  std::vector<UpsRecord> read;
  std::vector<EventRecord> readEvents;
  std::vector<std::string> badRecords;
  std::set<std::string, std::less<>> keys;
  RecordFields seen;
  UpsRecord current;
  bool inUps = false, afterEvent = false, nextSeen = false;
  std::string fault;  // of the current UPS record: it is left out
  uint64_t nextValue = 0;
  // Ends the current UPS record at item index (the first after it).
  const auto endRecord = [&](size_t index) {
    if (!inUps) return;
    inUps = false;
    std::string missing;
    if (fault.empty() && !CheckComplete(current, seen, index, &missing)) fault = missing;
    if (fault.empty()) {
      keys.emplace(current.key);
      read.push_back(std::move(current));
    } else {
      badRecords.push_back(fault);
    }
    current = UpsRecord();
  };
  for (size_t i = first; i < items.size(); ++i) {
    Field field;
    std::string notField;
    if (!ReadField(items, i, &field, &notField)) {
      if (!inUps) {
        *error = notField;
        return false;
      }
      if (fault.empty()) fault = "the record of " + Shown(current.key) + ", " + notField;
      continue;
    }
    const bool startsEvent = events != nullptr && field.name == upswatch::kFieldEvent;
    if (field.name == upswatch::kFieldUps || startsEvent) endRecord(i);
    if (field.name == upswatch::kFieldUps) {
      current.key = std::string(field.value);
      seen = RecordFields();
      inUps = true;
      fault.clear();
      if (!IsCanonicalKey(field.value)) {
        Fail(&fault, i, "'" + Shown(field.value) + "' is not a UPS key name@host:port");
      } else if (keys.count(field.value) != 0) {
        Fail(&fault, i, "UPS " + Shown(field.value) + " a second time; its first record is kept");
      }
      continue;
    }
    if (startsEvent) {
      // A bad event record is left out; its other fields then stand outside
      // any record, where they are passed over.
      afterEvent = true;
      EventRecord event;
      std::string eventFault;
      size_t last = i;
      if (!ReadEventRecord(items, &last, &event, &eventFault)) {
        badRecords.push_back(eventFault);
        continue;
      }
      if (!readEvents.empty() && event.seq != 0 && event.seq <= readEvents.back().seq) {
        Fail(&eventFault, i, "event " + std::to_string(event.seq) + " out of order");
        badRecords.push_back(eventFault);
        continue;
      }
      readEvents.push_back(std::move(event));
      i = last;
      continue;
    }
    if (inUps) {
      std::string fieldFault;
      if (fault.empty() && !ReadRecordField(field, i, &current, &seen, &fieldFault)) {
        fault = "the record of " + Shown(current.key) + ", " + fieldFault;
      }
      continue;
    }
    if (next != nullptr && field.name == upswatch::kFieldNext) {
      if (nextSeen) return Fail(error, i, "a second next");
      if (!upswatch::ParseDecimal(field.value, UINT64_MAX, &nextValue)) {
        return Fail(error, i, "next '" + Shown(field.value) + "' is not a sequence number");
      }
      nextSeen = true;
      continue;
    }
    if (!afterEvent && !nextSeen) {
      return Fail(error, i, "field '" + Shown(field.name) + "' before the first ups record");
    }
    // Outside any record after an event: a field of a newer UPSWatch.
  }
  endRecord(items.size() - 1);
  *records = std::move(read);
  if (events != nullptr) *events = std::move(readEvents);
  *bad = std::move(badRecords);
  if (next != nullptr) *next = nextValue;
  if (hasNext != nullptr) *hasNext = nextSeen;
  return true;
}

}  // namespace

bool ReadRecords(const std::vector<std::string>& items, std::vector<UpsRecord>* records,
                 std::vector<std::string>* bad, std::string* error) {
  return ReadRecordsFrom(items, 0, records, nullptr, bad, nullptr, nullptr, error);
}

bool ReadEventsReply(const std::vector<std::string>& items, std::vector<EventRecord>* events,
                     uint64_t* next, std::string* error) {
  std::vector<UpsRecord> records;
  std::vector<EventRecord> read;
  std::vector<std::string> bad;
  uint64_t readNext = 0;
  bool hasNext = false;
  if (!ReadRecordsFrom(items, 0, &records, &read, &bad, &readNext, &hasNext, error)) {
    return false;
  }
  // The history's events come from one place, not from a upsd each: a bad
  // one means a reply that cannot be trusted, and "next" would skip it.
  if (!bad.empty()) {
    *error = bad.front();
    return false;
  }
  if (!records.empty()) {
    *error = "a UPS record in an events reply";
    return false;
  }
  if (!hasNext) {
    *error = "no next field";
    return false;
  }
  *events = std::move(read);
  *next = readNext;
  return true;
}

bool ReadLeaseReply(const std::vector<std::string>& items, uint32_t* leaseS, std::string* error) {
  bool found = false;
  uint64_t lease = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Field field;
    if (!ReadField(items, i, &field, error)) return false;
    if (field.name != upswatch::kFieldLease) continue;
    if (found) return Fail(error, i, "a second lease_s");
    found = true;
    // The server's settings bound the lease; a grant need only be one.
    if (!upswatch::ParseDecimal(field.value, UINT32_MAX, &lease) || lease == 0) {
      return Fail(error, i, "lease_s '" + Shown(field.value) +
                                "' is not a lease in seconds (a whole number from 1 to " +
                                std::to_string(UINT32_MAX) + ")");
    }
  }
  if (!found) {
    *error = "no lease_s in the reply";
    return false;
  }
  *leaseS = static_cast<uint32_t>(lease);
  return true;
}

bool ReadNotification(const std::vector<std::string>& items, Notification* notification,
                      std::string* error) {
  Notification read;
  bool hasSequence = false, hasFull = false;
  size_t i = 0;
  for (; i < items.size(); ++i) {
    Field field;
    if (!ReadField(items, i, &field, error)) return false;
    if (field.name == upswatch::kFieldUps || field.name == upswatch::kFieldEvent) break;
    if (field.name == upswatch::kFieldEventsLost) {
      if (!upswatch::ParseDecimal(field.value, UINT64_MAX, &read.eventsLost)) {
        return Fail(error, i, "events_lost '" + Shown(field.value) + "' is not a number");
      }
    } else if (field.name == upswatch::kFieldSequence) {
      if (hasSequence) return Fail(error, i, "a second seq");
      hasSequence = true;
      if (!upswatch::ParseDecimal(field.value, UINT64_MAX, &read.sequence) || read.sequence == 0) {
        return Fail(error, i, "seq '" + Shown(field.value) + "' is not a positive number");
      }
    } else if (field.name == upswatch::kFieldFull) {
      if (hasFull) return Fail(error, i, "a second full");
      hasFull = true;
      if (field.value != "0" && field.value != "1") {
        return Fail(error, i, "full '" + Shown(field.value) + "' is not 0 or 1");
      }
      read.full = field.value == "1";
    }
  }
  if (!hasSequence || !hasFull) {
    *error = hasSequence ? "no full field" : "no seq field";
    return false;
  }
  if (!ReadRecordsFrom(items, i, &read.records, &read.events, &read.badRecords, nullptr, nullptr,
                       error)) {
    return false;
  }
  *notification = std::move(read);
  return true;
}

bool ReadGuardEventReply(const std::vector<std::string>& items, uint64_t* seq,
                         std::string* error) {
  bool found = false;
  uint64_t value = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Field field;
    if (!ReadField(items, i, &field, error)) return false;
    if (field.name != upswatch::kFieldEvent) continue;
    if (found) return Fail(error, i, "a second event");
    found = true;
    if (!upswatch::ParseDecimal(field.value, UINT64_MAX, &value)) {
      return Fail(error, i, "event '" + Shown(field.value) + "' is not a sequence number");
    }
  }
  if (!found) {
    *error = "no event in the reply";
    return false;
  }
  *seq = value;
  return true;
}

const char* ReadinessWords(int readiness) {
  switch (readiness) {
    case 301: return "driver not connected";
    case 302: return "ready";
    case 303: return "no fresh data";
    default: return "unknown";
  }
}

std::string StatusWords(uint32_t status) {
  switch (status) {
    case upswatch::kWatchUnknownCommand:
      return "the node does not know the command (is it UPSWatch?)";
    case upswatch::kWatchBadRequest:
      return "bad request: UPSWatch refused a UPS name, variable pattern, lease or event range";
    case upswatch::kWatchUnknownUps:
      return "unknown UPS: no watched UPS has that name (see 'upswatch-query list')";
    case upswatch::kWatchAmbiguousUps:
      return "ambiguous UPS name: give name@host:port (see 'upswatch-query list')";
    case upswatch::kWatchTooManySubscribers:
      return "UPSWatch has as many subscribers as it takes, in all or from this user or "
             "machine (see its --max-subscribers options)";
    case upswatch::kWatchReplyTooLarge:
      return "the reply would be too large: ask for fewer UPSes or variables at once";
    case upswatch::kWatchNotAllowed:
      return "UPSWatch does not take this guard's events: add it to upswatch's --accept-guard "
             "(UPSGuard, or UPSGuard::SYSTEM from another machine)";
    default:
      return "UPSWatch answered with status " + std::to_string(status);
  }
}

}  // namespace upswatch_client
