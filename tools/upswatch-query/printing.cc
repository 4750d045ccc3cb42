#include "printing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "printable/printable.h"

namespace upswatch_query {

namespace {

void AppendEscape(std::string* out, uint32_t unit) {
  char escaped[8];
  snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(unit));
  *out += escaped;
}

// The code point of the UTF-8 sequence at text[*at] (moving *at past it), or
// U+FFFD for one byte that starts no valid sequence.
uint32_t NextCodePoint(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*at);
  size_t length = 0;
  uint32_t point = 0, least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, point = lead & 0x07, least = 0x10000;
  }
  if (length == 0 || *at + length > text.size()) {
    ++*at;
    return 0xFFFD;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      ++*at;
      return 0xFFFD;
    }
    point = (point << 6) | (byte(*at + i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++*at;
    return 0xFFFD;
  }
  *at += length;
  return point;
}

// Quoted when a reader could not tell where it ends.
std::string WatchValue(std::string_view value) {
  bool quote = value.empty();
  for (unsigned char c : value) {
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) quote = true;
  }
  if (!quote) return std::string(value);
  // Inside the quotes a quote or a backslash gets a backslash in front; the
  // rest is escaped as everywhere else.
  std::string out = "\"";
  size_t plain = 0;
  for (size_t at = 0; at <= value.size(); ++at) {
    if (at < value.size() && value[at] != '"' && value[at] != '\\') continue;
    out += Readable(value.substr(plain, at - plain));
    if (at < value.size()) {
      out += '\\';
      out += value[at];
    }
    plain = at + 1;
  }
  return out + "\"";
}

std::string JsonAge(int64_t ageMs) { return ageMs < 0 ? "null" : std::to_string(ageMs); }

std::string JsonProblem(const UpsRecord& record) {
  return record.hasProblem ? JsonString(record.problem) : "null";
}

std::string JsonVariables(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string out = "{";
  for (size_t i = 0; i < variables.size(); ++i) {
    out += (i == 0 ? "" : ", ") + JsonString(variables[i].first) + ": " +
           JsonString(variables[i].second);
  }
  return out + "}";
}

std::string JsonOptional(int64_t value) { return value < 0 ? "null" : std::to_string(value); }

// The history's values, after a comma; nothing when the record had none.
std::string JsonDerived(const Derived& d) {
  if (!d.present) return "";
  return ", \"transfers_to_battery\": " + std::to_string(d.transfersToBattery) +
         ", \"on_battery_total_s\": " + std::to_string(d.onBatteryTotalS) +
         ", \"on_battery_since_ms\": " + JsonOptional(d.onBatterySinceMs) +
         ", \"last_transfer_ms\": " + JsonOptional(d.lastTransferMs) +
         ", \"last_transfer_reason\": " +
         (d.lastTransferReason.empty() ? std::string("null") : JsonString(d.lastTransferReason)) +
         ", \"last_outage_s\": " + JsonOptional(d.lastOutageS);
}

// The fields that list, snapshot and watch share, without braces.
std::string JsonCommon(const UpsRecord& record) {
  return "\"readiness\": " + std::to_string(record.readiness) +
         ", \"readiness_text\": " + JsonString(ReadinessWords(record.readiness)) +
         ", \"age_ms\": " + JsonAge(record.ageMs) +
         ", \"description\": " + JsonString(record.description) +
         ", \"problem\": " + JsonProblem(record) + JsonDerived(record.derived);
}

std::string JsonEventFields(const EventRecord& event) {
  return "\"event\": " + std::to_string(event.seq) + ", \"time_ms\": " +
         std::to_string(event.timeMs) + ", \"ups\": " + JsonString(event.key) +
         ", \"kind\": " + JsonString(event.kind) + ", \"detail\": " + JsonString(event.detail) +
         (event.durable < 0 ? "" : event.durable ? ", \"durable\": true" : ", \"durable\": false");
}

// Rows as columns two spaces apart, without trailing blanks.
std::string Table(const std::vector<std::vector<std::string>>& rows);

void AppendPadded(std::string* line, const std::string& cell, size_t width) {
  *line += cell;
  if (cell.size() < width) line->append(width - cell.size(), ' ');
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      ++at;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        AppendEscape(&out, c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // Beyond ASCII everything is escaped, so the output reads the same
    // whatever encoding its reader assumes.
    const uint32_t point = NextCodePoint(text, &at);
    if (point >= 0x10000) {
      AppendEscape(&out, 0xD800 + ((point - 0x10000) >> 10));
      AppendEscape(&out, 0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      AppendEscape(&out, point);
    }
  }
  return out + "\"";
}

std::string Readable(std::string_view text) { return printable::Escaped(text); }

std::string AgeText(int64_t ageMs) {
  if (ageMs < 0) return "never";
  if (ageMs < 1000) return std::to_string(ageMs) + " ms";
  char text[32];
  if (ageMs < 100000) {
    snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ageMs) / 1000.0);
  } else {
    snprintf(text, sizeof(text), "%lld s", static_cast<long long>(ageMs / 1000));
  }
  return text;
}

std::string ReadinessText(int readiness) {
  return std::to_string(readiness) + " " + ReadinessWords(readiness);
}

std::string ListTable(const std::vector<UpsRecord>& records) {
  // The history's columns only when UPSWatch gave its values (an older one does not).
  const bool derived = std::any_of(records.begin(), records.end(),
                                   [](const UpsRecord& r) { return r.derived.present; });
  std::vector<std::vector<std::string>> rows = {{"UPS", "READINESS", "AGE"}};
  if (derived) rows[0].insert(rows[0].end(), {"TRANSFERS", "ON BATTERY"});
  rows[0].insert(rows[0].end(), {"DESCRIPTION", "PROBLEM"});
  for (const UpsRecord& record : records) {
    const Derived& d = record.derived;
    std::vector<std::string> row = {Readable(record.key), ReadinessText(record.readiness),
                                    AgeText(record.ageMs)};
    if (derived) {
      row.push_back(d.present ? std::to_string(d.transfersToBattery) : "-");
      row.push_back(d.present ? DurationText(d.onBatteryTotalS) +
                                    (d.onBatterySinceMs >= 0 ? " (now)" : "")
                              : "-");
    }
    row.push_back(Readable(record.description));
    row.push_back(record.hasProblem ? Readable(record.problem) : std::string());
    rows.push_back(std::move(row));
  }
  return Table(rows);
}

namespace {
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) AppendPadded(&line, row[c], widths[c] + 2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}
}  // namespace

std::string ListJson(const std::vector<UpsRecord>& records) {
  if (records.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    out += "  {\"ups\": " + JsonString(records[i].key) + ", " + JsonCommon(records[i]) + "}" +
           (i + 1 < records.size() ? ",\n" : "\n");
  }
  return out + "]\n";
}

std::string SnapshotText(const std::vector<UpsRecord>& records) {
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    const UpsRecord& record = records[i];
    if (i > 0) out += "\n";
    out += Readable(record.key) + "  " + ReadinessText(record.readiness) + "  " +
           AgeText(record.ageMs);
    if (record.hasProblem) out += "  (" + Readable(record.problem) + ")";
    out += "\n";
    const Derived& d = record.derived;
    if (d.present) {
      out += "history: " + std::to_string(d.transfersToBattery) + " transfers to battery, " +
             DurationText(d.onBatteryTotalS) + " on battery";
      if (d.onBatterySinceMs >= 0) out += ", on battery since " + UnixMsText(d.onBatterySinceMs);
      if (d.lastTransferMs >= 0) {
        out += ", last transfer " + UnixMsText(d.lastTransferMs);
        if (!d.lastTransferReason.empty()) out += " (" + Readable(d.lastTransferReason) + ")";
      }
      if (d.lastOutageS >= 0) out += ", last outage " + DurationText(d.lastOutageS);
      out += "\n";
    }
    for (const auto& [name, value] : record.variables) {
      out += Readable(name) + ": " + Readable(value) + "\n";
    }
  }
  return out;
}

std::string SnapshotJson(const std::vector<UpsRecord>& records) {
  if (records.empty()) return "{}\n";
  std::string out = "{\n";
  for (size_t i = 0; i < records.size(); ++i) {
    out += "  " + JsonString(records[i].key) + ": {" + JsonCommon(records[i]) +
           ", \"variables\": " + JsonVariables(records[i].variables) + "}" +
           (i + 1 < records.size() ? ",\n" : "\n");
  }
  return out + "}\n";
}

Change ChangeTracker::Apply(const UpsRecord& record) {
  Change change;
  auto found = printed.find(record.key);
  change.first = found == printed.end();
  Printed next;
  next.readiness = record.readiness;
  next.hasProblem = record.hasProblem;
  next.problem = record.problem;
  for (const auto& [name, value] : record.variables) {
    next.values.emplace(name, value);
    next.order.push_back(name);
  }
  if (change.first) {
    change.changed = record.variables;
    change.problemChanged = record.hasProblem;
  } else {
    const Printed& before = found->second;
    change.previousReadiness = before.readiness;
    change.readinessChanged = before.readiness != record.readiness;
    change.problemChanged =
        before.hasProblem != record.hasProblem || before.problem != record.problem;
    for (const auto& [name, value] : record.variables) {
      auto old = before.values.find(name);
      if (old == before.values.end() || old->second != value) change.changed.emplace_back(name, value);
    }
    for (const std::string& name : before.order) {
      if (next.values.find(name) == next.values.end()) change.removed.push_back(name);
    }
  }
  printed[record.key] = std::move(next);
  return change;
}

std::string WatchLine(const std::string& time, const UpsRecord& record, const Change& change) {
  std::string line = time + " " + Readable(record.key) + " [";
  if (change.readinessChanged) line += ReadinessText(change.previousReadiness) + " -> ";
  line += ReadinessText(record.readiness) + "]";
  if (change.problemChanged) {
    line += record.hasProblem ? " problem=" + WatchValue(record.problem) : " problem cleared";
  }
  for (const auto& [name, value] : change.changed) {
    line += " " + Readable(name) + "=" + WatchValue(value);
  }
  for (const std::string& name : change.removed) line += " -" + Readable(name);
  return line + "\n";
}

std::string WatchJson(const std::string& time, uint64_t sequence, bool full,
                      const UpsRecord& record, const Change& change) {
  std::string line = "{\"time\": " + JsonString(time) + ", \"seq\": " + std::to_string(sequence) +
                     ", \"full\": " + (full ? "true" : "false") +
                     ", \"ups\": " + JsonString(record.key) + ", " + JsonCommon(record) +
                     ", \"readiness_changed\": " + (change.readinessChanged ? "true" : "false") +
                     ", \"changed\": " + JsonVariables(change.changed) + ", \"removed\": [";
  for (size_t i = 0; i < change.removed.size(); ++i) {
    line += (i == 0 ? "" : ", ") + JsonString(change.removed[i]);
  }
  line += "]";
  if (full) line += ", \"variables\": " + JsonVariables(record.variables);
  return line + "}\n";
}

std::string WatchEventLine(const std::string& time, const EventRecord& event) {
  std::string line = time + " " + Readable(event.key) + " event " + std::to_string(event.seq) +
                     " " + Readable(event.kind) + " at " + UnixMsText(event.timeMs);
  if (!event.detail.empty()) line += " detail=" + WatchValue(event.detail);
  if (event.durable == 0) line += " (not kept in the history)";
  return line + "\n";
}

std::string WatchEventJson(const std::string& time, uint64_t sequence, const EventRecord& event) {
  return "{\"time\": " + JsonString(time) + ", \"seq\": " + std::to_string(sequence) + ", " +
         JsonEventFields(event) + "}\n";
}

std::string WatchLostLine(const std::string& time, uint64_t lost) {
  return time + " " + std::to_string(lost) + " events lost (not answered in time)\n";
}

std::string WatchLostJson(const std::string& time, uint64_t sequence, uint64_t lost) {
  return "{\"time\": " + JsonString(time) + ", \"seq\": " + std::to_string(sequence) +
         ", \"events_lost\": " + std::to_string(lost) + "}\n";
}

std::string EventsTable(const std::vector<EventRecord>& events, uint64_t next) {
  std::vector<std::vector<std::string>> rows = {{"EVENT", "TIME", "UPS", "KIND", "DETAIL"}};
  for (const EventRecord& event : events) {
    rows.push_back({std::to_string(event.seq), UnixMsText(event.timeMs), Readable(event.key),
                    Readable(event.kind), Readable(event.detail)});
  }
  return Table(rows) + "next: " + std::to_string(next) + "\n";
}

std::string EventsJson(const std::vector<EventRecord>& events, uint64_t next) {
  std::string out = "{\"events\": [";
  for (size_t i = 0; i < events.size(); ++i) {
    out += std::string(i == 0 ? "\n" : ",\n") + "  {" + JsonEventFields(events[i]) + "}";
  }
  out += events.empty() ? "]" : "\n]";
  return out + ", \"next\": " + std::to_string(next) + "}\n";
}

std::string DurationText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string TimestampNow() {
  const auto now = std::chrono::system_clock::now();
  return UnixMsText(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::string UnixMsText(int64_t unixMs) {
  const std::chrono::milliseconds ms(unixMs);
  const time_t seconds = static_cast<time_t>(ms.count() / 1000);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char wholeSeconds[32];
  strftime(wholeSeconds, sizeof(wholeSeconds), "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  snprintf(millis, sizeof(millis), ".%03dZ", static_cast<int>(ms.count() % 1000));
  return std::string(wholeSeconds) + millis;
}

}  // namespace upswatch_query
