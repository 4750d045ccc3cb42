#include "upswatch_metrics/page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "page_parts.h"

namespace upswatch_metrics {
namespace {

// The NUT variables that become metrics, with the unit and the divisor that
// brings them to the base unit. Percentages become ratios (a division, not a
// product with 0.01, so that 95 gives 0.95 and not 0.9500000000000001).
constexpr VariableMetric kVariables[] = {
    {"battery.charge", "battery_charge_ratio", "ratio", 100, "Battery charge."},
    {"battery.charge.low", "battery_charge_low_ratio", "ratio", 100,
     "Battery charge below which the UPS reports a low battery."},
    {"battery.charge.warning", "battery_charge_warning_ratio", "ratio", 100,
     "Battery charge below which the UPS warns."},
    {"battery.runtime", "battery_runtime_seconds", "seconds", 1, "Battery runtime left."},
    {"battery.runtime.low", "battery_runtime_low_seconds", "seconds", 1,
     "Battery runtime below which the UPS reports a low battery."},
    {"battery.voltage", "battery_voltage_volts", "volts", 1, "Battery voltage."},
    {"battery.voltage.nominal", "battery_voltage_nominal_volts", "volts", 1,
     "Nominal battery voltage."},
    {"battery.current", "battery_current_amperes", "amperes", 1, "Battery current."},
    {"battery.temperature", "battery_temperature_celsius", "celsius", 1, "Battery temperature."},
    {"input.voltage", "input_voltage_volts", "volts", 1, "Input voltage."},
    {"input.voltage.nominal", "input_voltage_nominal_volts", "volts", 1, "Nominal input voltage."},
    {"input.transfer.low", "input_transfer_low_volts", "volts", 1,
     "Input voltage below which the UPS goes on battery."},
    {"input.transfer.high", "input_transfer_high_volts", "volts", 1,
     "Input voltage above which the UPS goes on battery."},
    {"input.frequency", "input_frequency_hertz", "hertz", 1, "Input frequency."},
    {"input.frequency.nominal", "input_frequency_nominal_hertz", "hertz", 1,
     "Nominal input frequency."},
    {"input.current", "input_current_amperes", "amperes", 1, "Input current."},
    {"output.voltage", "output_voltage_volts", "volts", 1, "Output voltage."},
    {"output.voltage.nominal", "output_voltage_nominal_volts", "volts", 1,
     "Nominal output voltage."},
    {"output.frequency", "output_frequency_hertz", "hertz", 1, "Output frequency."},
    {"output.current", "output_current_amperes", "amperes", 1, "Output current."},
    {"ups.load", "ups_load_ratio", "ratio", 100, "Load on the UPS, of its capacity."},
    {"ups.realpower", "ups_realpower_watts", "watts", 1, "Real power drawn from the UPS."},
    {"ups.realpower.nominal", "ups_realpower_nominal_watts", "watts", 1,
     "Nominal real power of the UPS."},
    {"ups.power", "ups_power_voltamperes", "voltamperes", 1, "Apparent power drawn from the UPS."},
    {"ups.power.nominal", "ups_power_nominal_voltamperes", "voltamperes", 1,
     "Nominal apparent power of the UPS."},
    {"ups.efficiency", "ups_efficiency_ratio", "ratio", 100, "Efficiency of the UPS."},
    {"ups.temperature", "ups_temperature_celsius", "celsius", 1, "Temperature of the UPS."},
    {"ups.delay.shutdown", "ups_delay_shutdown_seconds", "seconds", 1,
     "Delay before the UPS shuts down when told to."},
    {"ups.delay.start", "ups_delay_start_seconds", "seconds", 1,
     "Delay before the UPS starts again after a shutdown."},
    {"ups.timer.shutdown", "ups_timer_shutdown_seconds", "seconds", 1,
     "Time left before a shutdown under way; -1 when none."},
    {"ups.timer.start", "ups_timer_start_seconds", "seconds", 1,
     "Time left before a start under way; -1 when none."},
};

// The flags of ups.status that get a series each, present or not.
constexpr const char* kStatusFlags[] = {"OL",     "OB",  "LB",  "HB",  "RB",   "CHRG",
                                        "DISCHRG", "BYPASS", "CAL", "OFF", "OVER", "TRIM",
                                        "BOOST",  "FSD", "ALARM"};

struct Readiness {
  int code;
  const char* state;
};
constexpr Readiness kReadiness[] = {
    {301, "driver_not_connected"}, {302, "ready"}, {303, "no_data"}};

// Variables that label the info series: label name, variable.
constexpr std::pair<const char*, const char*> kInfoLabels[] = {
    {"model", "ups.model"},       {"mfr", "ups.mfr"},        {"serial", "ups.serial"},
    {"firmware", "ups.firmware"}, {"driver", "driver.name"},
};

const std::string* FindVariable(const UpsMetrics& ups, std::string_view name) {
  for (const auto& [variable, value] : ups.variables) {
    if (variable == name) return &value;
  }
  return nullptr;
}

// A plain decimal number as NUT writes them; false for anything else
// (text, empty, inf, nan).
bool ParseNumber(const std::string& text, double* value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && *begin == ' ') ++begin;
  while (end > begin && end[-1] == ' ') --end;
  if (begin < end && *begin == '+') ++begin;
  double parsed = 0;
  auto [stop, error] = std::from_chars(begin, end, parsed, std::chars_format::fixed);
  if (error != std::errc() || stop != end || begin == end || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// The flags of a ups.status value, which separates them with spaces.
bool HasFlag(const std::string& status, std::string_view flag) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t space = status.find(' ', at);
    const size_t end = space == std::string::npos ? status.size() : space;
    if (std::string_view(status).substr(at, end - at) == flag) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  if (overlong || surrogate || code > 0x10ffff) return 0;
  return length;
}

const char* ContentType(ExpositionFormat format) {
  return format == ExpositionFormat::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// a, in any case, is b (written in lower case).
bool LowerEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Each element of a header list such as Accept or Accept-Encoding: its
// value before any parameter, and its quality (q, 1 when not given, 0 when
// not a number).
template <typename Visit>
void ForEachRange(std::string_view rest, Visit visit) {
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semicolon = range.find(';');
    const std::string_view value = Trim(range.substr(0, semicolon));
    double q = 1;
    std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
    while (!parameters.empty()) {
      const size_t next = parameters.find(';');
      std::string_view parameter = Trim(parameters.substr(0, next));
      parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
      if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
          parameter[1] == '=') {
        double parsed = 0;
        parameter.remove_prefix(2);
        auto [end, error] = std::from_chars(parameter.data(), parameter.data() + parameter.size(),
                                            parsed);
        q = error == std::errc() && end == parameter.data() + parameter.size() ? parsed : 0;
      }
    }
    visit(value, q);
  }
}

}  // namespace

ExpositionFormat NegotiateFormat(const char* accept) {
  if (accept == nullptr) return ExpositionFormat::kPrometheusText;
  // The highest quality given to OpenMetrics and to the older text (by its
  // name or a wildcard); the preferred one wins, OpenMetrics on a tie.
  double openQ = 0, textQ = 0;
  ForEachRange(accept, [&](std::string_view type, double q) {
    const bool open = LowerEqual(type, "application/openmetrics-text");
    const bool text =
        LowerEqual(type, "text/plain") || LowerEqual(type, "text/*") || LowerEqual(type, "*/*");
    if (!open && !text) return;
    double& best = open ? openQ : textQ;
    if (q > best) best = q;
  });
  return openQ > 0 && openQ >= textQ ? ExpositionFormat::kOpenMetrics
                                     : ExpositionFormat::kPrometheusText;
}

bool AcceptsGzip(const char* acceptEncoding) {
  if (acceptEncoding == nullptr) return false;
  // gzip by its name (or the old x-gzip) decides; else a wildcard does.
  double gzipQ = -1, anyQ = -1;
  ForEachRange(acceptEncoding, [&](std::string_view coding, double q) {
    if (LowerEqual(coding, "gzip") || LowerEqual(coding, "x-gzip")) gzipQ = std::max(gzipQ, q);
    if (coding == "*") anyQ = std::max(anyQ, q);
  });
  return gzipQ >= 0 ? gzipQ > 0 : anyQ > 0;
}

const VariableMetric* FindVariableMetric(const std::string& variable) {
  for (const VariableMetric& entry : kVariables) {
    if (variable == entry.variable) return &entry;
  }
  return nullptr;
}

void AppendEscapedLabelValue(std::string* out, const std::string& value) {
  for (size_t at = 0; at < value.size();) {
    // Plain ASCII goes in runs: the key is written into every sample.
    size_t plain = at;
    while (plain < value.size()) {
      const unsigned char c = static_cast<unsigned char>(value[plain]);
      if (c >= 0x80 || c == '\\' || c == '"' || c == '\n') break;
      ++plain;
    }
    if (plain > at) {
      out->append(value, at, plain - at);
      at = plain;
      continue;
    }
    const size_t length = Utf8Length(value, at);
    if (length == 0) {
      out->push_back('?');
      ++at;
      continue;
    }
    const char c = value[at];
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->append(value, at, length);
    }
    at += length;
  }
}

namespace parts {
namespace {

std::string Header(ExpositionFormat format, std::string_view name, Kind kind,
                   std::string_view unit, std::string_view help) {
  // OpenMetrics names the family (without _total or _info) and knows info
  // and units; the older format names the sample and has neither.
  const bool open = format == ExpositionFormat::kOpenMetrics;
  std::string sample(name);
  if (!open && kind == Kind::kCounter) sample += "_total";
  if (!open && kind == Kind::kInfo) sample += "_info";
  const char* type = kind == Kind::kCounter ? "counter"
                     : kind == Kind::kInfo && open ? "info"
                                                    : "gauge";
  std::string header;
  header.append("# HELP ").append(sample).append(" ").append(help).append("\n");
  header.append("# TYPE ").append(sample).append(" ").append(type).append("\n");
  if (open && !unit.empty()) header.append("# UNIT ").append(sample).append(" ").append(unit).append("\n");
  return header;
}

std::string SampleName(std::string_view name, Kind kind) {
  std::string sample(name);
  if (kind == Kind::kCounter) sample += "_total";
  if (kind == Kind::kInfo) sample += "_info";
  return sample;
}

FamilyDef Def(Lines lines, Group group, std::string_view name, Kind kind, std::string_view unit,
              std::string_view help, const VariableMetric* variable = nullptr) {
  FamilyDef def;
  def.lines = lines;
  def.group = group;
  def.slot = 0;
  def.variable = variable;
  def.sample = SampleName(name, kind);
  def.header[FormatIndex(ExpositionFormat::kOpenMetrics)] =
      Header(ExpositionFormat::kOpenMetrics, name, kind, unit, help);
  def.header[FormatIndex(ExpositionFormat::kPrometheusText)] =
      Header(ExpositionFormat::kPrometheusText, name, kind, unit, help);
  return def;
}

std::vector<FamilyDef> MakeFamilies() {
  std::vector<FamilyDef> all;
  all.push_back(Def(Lines::kInfo, Group::kReading, "upswatch_ups", Kind::kInfo, "",
                    "What upsd says the UPS is."));
  all.push_back(Def(Lines::kUp, Group::kReading, "upswatch_ups_up", Kind::kGauge, "",
                    "1 while the UPS's data is fresh from a connected driver, else 0."));
  all.push_back(Def(Lines::kReadiness, Group::kReading, "upswatch_ups_readiness", Kind::kGauge, "",
                    "1 for the UPS's readiness state, 0 for the others."));
  all.push_back(Def(Lines::kAge, Group::kAge, "upswatch_ups_data_age_seconds", Kind::kGauge,
                    "seconds", "Time since upsd last answered a reading of the UPS."));
  all.push_back(Def(Lines::kStatus, Group::kReading, "upswatch_ups_status", Kind::kGauge, "",
                    "1 for each flag that ups.status holds, 0 for the others."));
  for (const VariableMetric& entry : kVariables) {
    all.push_back(Def(Lines::kVariable, Group::kReading, std::string("upswatch_") + entry.metric,
                      Kind::kGauge, entry.unit, entry.help, &entry));
  }
  all.push_back(Def(Lines::kTransfers, Group::kHistory, "upswatch_ups_transfers_to_battery",
                    Kind::kCounter, "", "Transfers of the load to battery."));
  all.push_back(Def(Lines::kOnBattery, Group::kHistory, "upswatch_ups_on_battery_seconds",
                    Kind::kCounter, "seconds", "Time spent on battery."));
  all.push_back(Def(Lines::kSince, Group::kHistory,
                    "upswatch_ups_on_battery_since_timestamp_seconds", Kind::kGauge, "seconds",
                    "When the running outage began, in Unix time."));
  all.push_back(Def(Lines::kLastOutage, Group::kHistory, "upswatch_ups_last_outage_seconds",
                    Kind::kGauge, "seconds", "Length of the latest finished outage."));
  all.push_back(Def(Lines::kLastTransfer, Group::kHistory, "upswatch_ups_last_transfer",
                    Kind::kInfo, "", "Why the UPS last went on battery, as it reports it."));
  size_t slots[3] = {0, 0, 0};
  for (FamilyDef& def : all) def.slot = slots[static_cast<size_t>(def.group)]++;
  return all;
}

// The end of a sample line: the labels' close and the value.
void AppendValue(std::string* out, double value) {
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out->append("} ");
  out->append(text, error == std::errc() ? end - text : 0);
  out->push_back('\n');
}

void AppendInteger(std::string* out, uint64_t value) {
  char text[24];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out->append("} ");
  out->append(text, error == std::errc() ? end - text : 0);
  out->push_back('\n');
}

void AppendLabel(std::string* out, std::string_view label, const std::string& value) {
  out->push_back(',');
  out->append(label);
  out->append("=\"");
  AppendEscapedLabelValue(out, value);
  out->push_back('"');
}

// A label whose value is ours and needs no escape (a state, a flag).
void AppendPlainLabel(std::string* out, std::string_view label, std::string_view value) {
  out->push_back(',');
  out->append(label);
  out->append("=\"");
  out->append(value);
  out->push_back('"');
}

// The unlabelled series of one family of the history's health.
void AppendUnlabelled(ExpositionFormat format, std::string_view name, Kind kind,
                      std::string_view help, uint64_t value, std::string* out) {
  out->append(Header(format, name, kind, "", help));
  out->append(SampleName(name, kind));
  char text[24];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out->push_back(' ');
  out->append(text, error == std::errc() ? end - text : 0);
  out->push_back('\n');
}

}  // namespace

const std::vector<FamilyDef>& Families() {
  static const std::vector<FamilyDef> families = MakeFamilies();
  return families;
}

void AppendLines(const FamilyDef& family, std::string_view escapedKey, const UpsMetrics& ups,
                 std::string* out) {
  const auto begin = [&] {
    out->append(family.sample);
    out->append("{ups=\"");
    out->append(escapedKey);
    out->push_back('"');
  };
  const HistoryCounters& history = ups.history;
  switch (family.lines) {
    case Lines::kInfo:
      begin();
      if (!ups.description.empty()) AppendLabel(out, "description", ups.description);
      for (const auto& [label, variable] : kInfoLabels) {
        const std::string* value = FindVariable(ups, variable);
        if (value != nullptr && !value->empty()) AppendLabel(out, label, *value);
      }
      AppendInteger(out, 1);
      return;
    case Lines::kUp:
      begin();
      AppendInteger(out, ups.readiness == 302 ? 1 : 0);
      return;
    case Lines::kReadiness:
      for (const Readiness& state : kReadiness) {
        begin();
        AppendPlainLabel(out, "state", state.state);
        AppendInteger(out, ups.readiness == state.code ? 1 : 0);
      }
      return;
    case Lines::kAge:
      if (ups.ageMs < 0) return;
      begin();
      AppendValue(out, static_cast<double>(ups.ageMs) / 1000.0);
      return;
    case Lines::kStatus: {
      const std::string* value = FindVariable(ups, "ups.status");
      if (value == nullptr) return;
      for (const char* flag : kStatusFlags) {
        begin();
        AppendPlainLabel(out, "flag", flag);
        AppendInteger(out, HasFlag(*value, flag) ? 1 : 0);
      }
      return;
    }
    case Lines::kVariable: {
      const std::string* text = FindVariable(ups, family.variable->variable);
      double value;
      if (text == nullptr || !ParseNumber(*text, &value)) return;
      begin();
      AppendValue(out, value / family.variable->divisor);
      return;
    }
    case Lines::kTransfers:
      if (!ups.hasHistory) return;
      begin();
      AppendInteger(out, history.transfersToBattery);
      return;
    case Lines::kOnBattery:
      if (!ups.hasHistory) return;
      begin();
      AppendValue(out, history.onBatterySeconds);
      return;
    case Lines::kSince:
      if (!ups.hasHistory || history.onBatterySinceUnixMs < 0) return;
      begin();
      AppendValue(out, static_cast<double>(history.onBatterySinceUnixMs) / 1000.0);
      return;
    case Lines::kLastOutage:
      if (!ups.hasHistory || history.lastOutageSeconds < 0) return;
      begin();
      AppendValue(out, history.lastOutageSeconds);
      return;
    case Lines::kLastTransfer:
      if (!ups.hasHistory || history.lastTransferReason.empty()) return;
      begin();
      AppendLabel(out, "reason", history.lastTransferReason);
      AppendInteger(out, 1);
      return;
  }
}

void AppendBuildInfo(ExpositionFormat format, std::string* out) {
  // Always there, UPSes or not: it tells a running upswatch and its version.
  out->append(Header(format, "upswatch_build", Kind::kInfo, "", "The version of upswatch."));
  out->append("upswatch_build_info{version=\"");
  AppendEscapedLabelValue(out, UPSWATCH_VERSION);
  out->append("\"} 1\n");
}

void AppendHealth(ExpositionFormat format, const HistoryHealth& health, std::string* out) {
  AppendUnlabelled(format, "upswatch_history_degraded", Kind::kGauge,
                   "1 while power events are told but not kept in the history file.",
                   health.degraded ? 1 : 0, out);
  AppendUnlabelled(format, "upswatch_history_events_not_kept", Kind::kCounter,
                   "Events told while they were not in the history file.", health.eventsNotKept,
                   out);
}

const char* PageEnd(ExpositionFormat format) {
  return format == ExpositionFormat::kOpenMetrics ? "# EOF\n" : "";
}

}  // namespace parts

std::string RenderPage(const std::vector<UpsMetrics>& upses, ExpositionFormat format,
                       const HistoryHealth* health) {
  std::string page;
  page.reserve(512 + upses.size() * 3072);
  parts::AppendBuildInfo(format, &page);
  // Each key is in every line of its UPS: escaped once.
  std::vector<std::string> keys(upses.size());
  for (size_t i = 0; i < upses.size(); ++i) AppendEscapedLabelValue(&keys[i], upses[i].key);
  const size_t formatIndex = FormatIndex(format);
  for (const parts::FamilyDef& family : parts::Families()) {
    // A family nobody has stays off the page, its header too.
    const size_t mark = page.size();
    page.append(family.header[formatIndex]);
    const size_t lines = page.size();
    for (size_t i = 0; i < upses.size(); ++i) parts::AppendLines(family, keys[i], upses[i], &page);
    if (page.size() == lines) page.resize(mark);
  }
  if (health != nullptr) parts::AppendHealth(format, *health, &page);
  page.append(parts::PageEnd(format));
  return page;
}

}  // namespace upswatch_metrics
