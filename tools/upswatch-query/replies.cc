#include "replies.h"

#include <cstdio>
#include <set>
#include <string_view>

#include "upswatch/protocol.h"

namespace upswatch_query {

namespace {

using upswatch::Field;

std::string ItemName(size_t index) { return "item " + std::to_string(index); }

// Field values go into error messages; control bytes would reach the terminal.
std::string Shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 64)) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 64) out += "...";
  return out;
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

// Records from items[first] to the end.
bool ReadRecordsFrom(const std::vector<std::string>& items, size_t first,
                     std::vector<UpsRecord>* records, std::string* error) {
  std::vector<UpsRecord> read;
  std::set<std::string, std::less<>> keys;
  RecordFields seen;
  for (size_t i = first; i < items.size(); ++i) {
    Field field;
    if (!ReadField(items, i, &field, error)) return false;
    if (field.name == upswatch::kFieldUps) {
      if (!read.empty() && !CheckComplete(read.back(), seen, i, error)) return false;
      if (!IsCanonicalKey(field.value)) {
        return Fail(error, i, "'" + Shown(field.value) + "' is not a UPS key name@host:port");
      }
      if (!keys.emplace(field.value).second) {
        return Fail(error, i, "UPS " + Shown(field.value) + " a second time");
      }
      read.emplace_back();
      read.back().key = std::string(field.value);
      seen = RecordFields();
      continue;
    }
    if (read.empty()) {
      return Fail(error, i, "field '" + Shown(field.name) + "' before the first ups record");
    }
    if (!ReadRecordField(field, i, &read.back(), &seen, error)) return false;
  }
  if (!read.empty() && !CheckComplete(read.back(), seen, items.size() - 1, error)) return false;
  *records = std::move(read);
  return true;
}

}  // namespace

bool ReadRecords(const std::vector<std::string>& items, std::vector<UpsRecord>* records,
                 std::string* error) {
  return ReadRecordsFrom(items, 0, records, error);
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
    if (!upswatch::ParseDecimal(field.value, upswatch::kMaxLeaseS, &lease) ||
        lease < upswatch::kMinLeaseS) {
      return Fail(error, i, "lease_s '" + Shown(field.value) + "' is not a lease in seconds (" +
                                std::to_string(upswatch::kMinLeaseS) + " to " +
                                std::to_string(upswatch::kMaxLeaseS) + ")");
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
    if (field.name == upswatch::kFieldUps) break;
    if (field.name == upswatch::kFieldSequence) {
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
  if (!ReadRecordsFrom(items, i, &read.records, error)) return false;
  *notification = std::move(read);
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
      return "bad request: UPSWatch refused a UPS name, variable pattern or lease";
    case upswatch::kWatchUnknownUps:
      return "unknown UPS: no watched UPS has that name (see 'upswatch-query list')";
    case upswatch::kWatchAmbiguousUps:
      return "ambiguous UPS name: give name@host:port (see 'upswatch-query list')";
    case upswatch::kWatchTooManySubscribers:
      return "UPSWatch has as many subscribers as it takes";
    case upswatch::kWatchReplyTooLarge:
      return "the reply would be too large: ask for fewer UPSes or variables at once";
    default:
      return "UPSWatch answered with status " + std::to_string(status);
  }
}

}  // namespace upswatch_query
