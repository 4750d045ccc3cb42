#include "payloads.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "upswatch/protocol.h"

namespace upsmqtt {

namespace {

using upswatch_client::EventRecord;
using upswatch_client::UpsRecord;
using Source = Component::Source;

// Longer slugs only make topics long; the hash keeps them apart.
constexpr size_t kMaxSlug = 40;

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t lowest = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    lowest = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    lowest = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  uint32_t point = c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Runs of anything but [a-z0-9] as one '_', none at either end.
std::string Slug(const std::string& text) {
  std::string slug;
  for (const char raw : text) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '_') {
      slug += '_';
    }
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return slug;
}

bool IsLoopback(const std::string& host) {
  const std::string lower = Lower(host);
  return lower == "localhost" || lower == "ip6-localhost" || lower == "::1" ||
         lower.rfind("127.", 0) == 0 || lower.rfind("localhost.", 0) == 0;
}

const std::string* Variable(const UpsRecord& record, std::string_view name) {
  for (const auto& [key, value] : record.variables) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::vector<std::string> StatusFlags(const UpsRecord& record) {
  std::vector<std::string> flags;
  const std::string* status = Variable(record, "ups.status");
  if (status == nullptr) return flags;
  std::string word;
  for (const char c : *status + " ") {
    if (c == ' ') {
      if (!word.empty()) flags.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return flags;
}

// Appends "key":value to a JSON object being written.
class Object {
 public:
  Object& Raw(std::string_view key, const std::string& json) {
    text += text.size() == 1 ? "" : ",";
    text += JsonString(key) + ":" + json;
    return *this;
  }
  Object& Str(std::string_view key, std::string_view value) { return Raw(key, JsonString(value)); }
  Object& Num(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }
  Object& Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
  Object& StrIf(std::string_view key, const char* value) {
    return value == nullptr ? *this : Str(key, value);
  }
  std::string Done() { return text + "}"; }

 private:
  std::string text = "{";
};

std::string TimeOrNull(int64_t unixMs) { return unixMs < 0 ? "null" : JsonString(IsoTime(unixMs)); }

// What is wrong in words: UPSWatch's problem, or for a UPS that is not
// ready without one (its readings aged out), what its readiness says.
std::string ProblemText(const UpsRecord& record) {
  if (record.hasProblem) return JsonString(record.problem);
  if (record.readiness != 302) return JsonString(upswatch_client::ReadinessWords(record.readiness));
  return "null";
}

std::string NumberOrNull(int64_t value) { return value < 0 ? "null" : std::to_string(value); }

std::string ValueTemplate(const Component& component) {
  const std::string what = component.what;
  switch (component.source) {
    case Source::Variable:
      return "{{ value_json.vars['" + what + "'] | default(None) }}";
    case Source::StatusFlag:
      return "{{ 'ON' if '" + what + "' in value_json.flags else 'OFF' }}";
    case Source::Derived:
      return "{{ value_json.outage." + what + " }}";
    case Source::Readiness:
      return "{{ value_json." + what + " }}";
  }
  return "";
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else {
      const size_t length = Utf8Length(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
  return out + "\"";
}

std::string IsoTime(int64_t unixMs) {
  const time_t seconds = static_cast<time_t>(unixMs / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(unixMs % 1000));
  return text;
}

std::string DeviceId(const std::string& key, const std::string& system) {
  upswatch::UpsAddress address;
  std::string identity = key, slug;
  if (upswatch::ParseUpsAddress(key, &address)) {
    const bool local = IsLoopback(address.host) && !system.empty();
    slug = Slug(address.name) + "_" + Slug(local ? system : address.host);
    if (address.port != 0 && address.port != 3493) slug += "_" + std::to_string(address.port);
    if (local) identity += "@" + Lower(system);
  } else {
    slug = Slug(key);
  }
  if (slug.size() > kMaxSlug) slug.resize(kMaxSlug);
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  if (slug.empty()) slug = "ups";
  const uint64_t hash = Fnv1a(identity);
  char tail[16];
  std::snprintf(tail, sizeof tail, "_%08x",
                static_cast<unsigned>((hash ^ (hash >> 32)) & 0xFFFFFFFFu));
  return slug + tail;
}

std::string WatchSystem(const std::string& watchNode, const std::string& localHost) {
  const size_t colons = watchNode.find("::");
  return Lower(colons == std::string::npos ? localHost : watchNode.substr(colons + 2));
}

const std::vector<Component>& AllComponents() {
  // The classes and units are those Home Assistant documents for each
  // (the tests hold its table); a measurement without a class of its own
  // (load) has a unit alone.
  static const std::vector<Component> components = {
      {"battery_charge", "sensor", "Battery charge", Source::Variable, "battery.charge", "battery",
       "%", "measurement", nullptr},
      {"battery_runtime", "sensor", "Battery runtime", Source::Variable, "battery.runtime",
       "duration", "s", "measurement", nullptr},
      {"battery_voltage", "sensor", "Battery voltage", Source::Variable, "battery.voltage",
       "voltage", "V", "measurement", "diagnostic"},
      {"input_voltage", "sensor", "Input voltage", Source::Variable, "input.voltage", "voltage",
       "V", "measurement", nullptr},
      {"output_voltage", "sensor", "Output voltage", Source::Variable, "output.voltage", "voltage",
       "V", "measurement", nullptr},
      {"input_frequency", "sensor", "Input frequency", Source::Variable, "input.frequency",
       "frequency", "Hz", "measurement", "diagnostic"},
      {"load", "sensor", "Load", Source::Variable, "ups.load", nullptr, "%", "measurement",
       nullptr},
      {"real_power", "sensor", "Real power", Source::Variable, "ups.realpower", "power", "W",
       "measurement", nullptr},
      {"apparent_power", "sensor", "Apparent power", Source::Variable, "ups.power",
       "apparent_power", "VA", "measurement", nullptr},
      {"temperature", "sensor", "Temperature", Source::Variable, "ups.temperature", "temperature",
       "\xC2\xB0"
       "C",
       "measurement", "diagnostic"},
      {"status", "sensor", "Status", Source::Variable, "ups.status", nullptr, nullptr, nullptr,
       nullptr},
      {"on_battery", "binary_sensor", "On battery", Source::StatusFlag, "OB", nullptr, nullptr,
       nullptr, nullptr},
      {"low_battery", "binary_sensor", "Low battery", Source::StatusFlag, "LB", "battery", nullptr,
       nullptr, nullptr},
      {"replace_battery", "binary_sensor", "Replace battery", Source::StatusFlag, "RB", "problem",
       nullptr, nullptr, nullptr},
      {"overload", "binary_sensor", "Overload", Source::StatusFlag, "OVER", "problem", nullptr,
       nullptr, nullptr},
      {"last_outage", "sensor", "Last outage", Source::Derived, "last_outage_s", "duration", "s",
       nullptr, nullptr},
      {"last_transfer", "sensor", "Last transfer to battery", Source::Derived, "last_transfer",
       "timestamp", nullptr, nullptr, nullptr},
      {"last_transfer_reason", "sensor", "Last transfer reason", Source::Derived,
       "last_transfer_reason", nullptr, nullptr, nullptr, nullptr},
      {"transfers", "sensor", "Transfers to battery", Source::Derived, "transfers", nullptr,
       nullptr, "total_increasing", nullptr},
      {"time_on_battery", "sensor", "Time on battery", Source::Derived, "on_battery_total_s",
       "duration", "s", "total_increasing", nullptr},
      {"readiness", "sensor", "Readiness", Source::Readiness, "readiness_text", nullptr, nullptr,
       nullptr, "diagnostic"},
  };
  return components;
}

std::vector<const Component*> ComponentsOf(const UpsRecord& record,
                                           const std::set<std::string>& kept) {
  std::vector<const Component*> present;
  const bool hasStatus = Variable(record, "ups.status") != nullptr;
  for (const Component& component : AllComponents()) {
    bool has = false;
    switch (component.source) {
      case Source::Variable:
        has = Variable(record, component.what) != nullptr;
        break;
      case Source::StatusFlag:
        has = hasStatus;
        break;
      case Source::Derived:
        has = record.derived.present;
        break;
      case Source::Readiness:
        has = true;
        break;
    }
    if (has || kept.count(component.id) != 0) present.push_back(&component);
  }
  return present;
}

std::string DeviceName(const UpsRecord& record) {
  return record.description.empty() ? record.key : record.description + " (" + record.key + ")";
}

std::string ConfigPayload(const Topics& topics, const std::string& id, const UpsRecord& record,
                          const std::string& version, const std::set<std::string>& kept) {
  Object device;
  device.Raw("ids", "[" + JsonString(id) + "]").Str("name", DeviceName(record));
  const std::pair<const char*, const char*> identity[] = {
      {"mf", "device.mfr"},    {"mf", "ups.mfr"},    {"mdl", "device.model"}, {"mdl", "ups.model"},
      {"sn", "device.serial"}, {"sn", "ups.serial"}, {"sw", "ups.firmware"}};
  std::vector<std::string> told;
  for (const auto& [field, variable] : identity) {
    const std::string* value = Variable(record, variable);
    bool already = false;
    for (const std::string& done : told) already = already || done == field;
    if (value == nullptr || value->empty() || already) continue;
    device.Str(field, *value);
    told.push_back(field);
  }
  const std::string state = topics.State(id);
  const std::string bridge = Object()
                                 .Str("t", topics.BridgeStatus())
                                 .Str("pl_avail", "online")
                                 .Str("pl_not_avail", "offline")
                                 .Done();
  const std::string ready = Object()
                                .Str("t", state)
                                .Str("val_tpl", "{{ 'online' if value_json.ready else 'offline' }}")
                                .Str("pl_avail", "online")
                                .Str("pl_not_avail", "offline")
                                .Done();

  Object components;
  for (const Component* component : ComponentsOf(record, kept)) {
    Object entry;
    entry.Str("p", component->platform)
        .Str("name", component->name)
        .Str("uniq_id", id + "_" + component->id)
        .Str("val_tpl", ValueTemplate(*component))
        .StrIf("dev_cla", component->deviceClass)
        .StrIf("unit_of_meas", component->unit)
        .StrIf("stat_cla", component->stateClass)
        .StrIf("ent_cat", component->category);
    if (component->source == Source::Readiness) {
      // Told while the UPS is not ready, which is when it matters: only the
      // bridge's own availability applies, and the problem goes with it.
      entry.Raw("avty", "[" + bridge + "]")
          .Str("json_attr_t", state)
          .Str("json_attr_tpl", "{{ {'problem': value_json.problem} | tojson }}");
    }
    components.Raw(component->id, entry.Done());
  }
  return Object()
      .Raw("dev", device.Done())
      .Raw("o", Object().Str("name", "upsmqtt").Str("sw", version).Done())
      .Raw("avty", "[" + bridge + "," + ready + "]")
      .Str("avty_mode", "all")
      .Str("stat_t", state)
      .Num("qos", 1)
      .Raw("cmps", components.Done())
      .Done();
}

std::string StatePayload(const UpsRecord& record, int64_t nowMs) {
  Object vars;
  for (const auto& [name, value] : record.variables) vars.Str(name, value);
  std::string flags = "[";
  for (const std::string& flag : StatusFlags(record)) {
    flags += (flags.size() == 1 ? "" : ",") + JsonString(flag);
  }
  flags += "]";
  Object state;
  state.Str("key", record.key)
      .Str("description", record.description)
      .Bool("ready", record.readiness == 302)
      .Num("readiness", record.readiness)
      .Str("readiness_text", upswatch_client::ReadinessWords(record.readiness))
      .Raw("problem", ProblemText(record))
      .Raw("age_ms", NumberOrNull(record.ageMs))
      .Num("time_ms", nowMs)
      .Raw("flags", flags)
      .Raw("vars", vars.Done());
  if (record.derived.present) {
    const upswatch_client::Derived& d = record.derived;
    state.Raw("outage", Object()
                            .Num("transfers", static_cast<int64_t>(d.transfersToBattery))
                            .Num("on_battery_total_s", d.onBatteryTotalS)
                            .Raw("on_battery_since", TimeOrNull(d.onBatterySinceMs))
                            .Raw("last_transfer", TimeOrNull(d.lastTransferMs))
                            .Str("last_transfer_reason", d.lastTransferReason)
                            .Raw("last_outage_s", NumberOrNull(d.lastOutageS))
                            .Done());
  }
  return state.Done();
}

std::string EventPayload(const EventRecord& event) {
  return Object()
      .Num("seq", static_cast<int64_t>(event.seq))
      .Str("key", event.key)
      .Str("kind", event.kind)
      .Str("detail", event.detail)
      .Num("time_ms", event.timeMs)
      .Str("time", IsoTime(event.timeMs))
      .Raw("durable", event.durable < 0 ? "null" : (event.durable ? "true" : "false"))
      .Done();
}

}  // namespace upsmqtt
