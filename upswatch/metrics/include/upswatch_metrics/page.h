#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The /metrics page: what the node knows about its UPSes, written in the
// OpenMetrics text format or in the older Prometheus text format (0.0.4).
//
// Names follow the Prometheus rules: prefix upswatch_, base units as the
// last part (_seconds, _volts, _amperes, _watts, _hertz, _celsius),
// percentages as _ratio from 0 to 1, _total for counters, _info for
// metadata. Every series has the label ups="name@host:port", but for
//
//   upswatch_build_info{version} 1         on every page, the program's version
//
//   upswatch_ups_info{ups,description,model,mfr,serial,firmware,driver} 1
//   upswatch_ups_up{ups}                    1 while the data is fresh (302)
//   upswatch_ups_readiness{ups,state}       one series per state, 1 for the current one:
//                                           driver_not_connected (301), ready (302), no_data (303)
//   upswatch_ups_data_age_seconds{ups}      since upsd last answered (absent when never)
//   upswatch_ups_status{ups,flag}           one series per known flag of ups.status, 1 or 0
//   upswatch_<variable>_<unit>{ups}         the variables of the table in metrics_page.cc
//   upswatch_ups_transfers_to_battery_total, upswatch_ups_on_battery_seconds_total,
//   upswatch_ups_on_battery_since_timestamp_seconds, upswatch_ups_last_outage_seconds,
//   upswatch_ups_last_transfer_info{ups,reason}   from the power-event history, when given
//   upswatch_history_degraded, upswatch_history_events_not_kept_total
//                                           the history itself (no ups label), when given
//
// The two sets of one series per state (status and readiness) are gauges with
// a label of their own (flag, state), not the OpenMetrics "stateset" type:
// that type wants the label named after the family, so the same query would
// differ between the two formats.
//
// Only the variables of the table are exported: each has a known unit and
// scale, so a name never changes its meaning. Others, and values that are not
// plain numbers, are left out. The values are those of the latest good
// reading; a UPS that went stale keeps them, and up, readiness and the data
// age say how old they are.
namespace upswatch_metrics {

enum class ExpositionFormat {
  kOpenMetrics,  // application/openmetrics-text; version=1.0.0
  kPrometheusText,  // text/plain; version=0.0.4
};

// The formats as indexes, 0 to kFormats - 1, for what is kept per format.
constexpr size_t kFormats = 2;
inline size_t FormatIndex(ExpositionFormat format) {
  return format == ExpositionFormat::kOpenMetrics ? 0 : 1;
}

// The Content-Type header of a page in that format.
const char* ContentType(ExpositionFormat format);

// The format to answer a request with, from its Accept header (null or empty
// when it had none): OpenMetrics when the header accepts it (q above 0) at
// least as much as text/plain (or a wildcard), the Prometheus text format
// otherwise.
ExpositionFormat NegotiateFormat(const char* accept);

// Whether a request's Accept-Encoding header (null: none) takes gzip: gzip
// (or x-gzip) named with q above 0, or, gzip not named, "*" with q above 0.
bool AcceptsGzip(const char* acceptEncoding);

// What the power-event history derives for one UPS.
struct HistoryCounters {
  uint64_t transfersToBattery = 0;
  double onBatterySeconds = 0;       // in total, the running outage included as the owner sees fit
  int64_t onBatterySinceUnixMs = -1;  // when the running outage began; -1: on line
  double lastOutageSeconds = -1;     // length of the latest finished outage; -1: none yet
  std::string lastTransferReason;    // empty: none known
  bool operator==(const HistoryCounters&) const = default;
};

// One UPS as the page shows it.
struct UpsMetrics {
  std::string key;          // name@host:port, the ups label
  std::string description;
  int readiness = 0;        // 301, 302 or 303
  int64_t ageMs = -1;       // -1: never read
  std::vector<std::pair<std::string, std::string>> variables;  // name, value
  bool hasHistory = false;  // history below is valid
  HistoryCounters history;
};

// The state of the power-event history as a whole.
struct HistoryHealth {
  bool degraded = false;      // events are told but not kept (durable=0)
  uint64_t eventsNotKept = 0;  // told with durable=0 since the start
};

// The whole page for these UPSes, in their order within each family, and
// the history's health when given. Text that is not UTF-8 becomes '?' so
// that no parser rejects the page.
std::string RenderPage(const std::vector<UpsMetrics>& upses, ExpositionFormat format,
                       const HistoryHealth* health = nullptr);

// How a variable of the table becomes a metric; null for one not exported.
struct VariableMetric {
  const char* variable;  // NUT's name, e.g. battery.charge
  const char* metric;    // without the prefix, e.g. battery_charge_ratio
  const char* unit;      // OpenMetrics unit, the metric's last part; empty: none
  double divisor;        // the value is divided by it (100 for percentages)
  const char* help;
};
const VariableMetric* FindVariableMetric(const std::string& variable);

// The length of the valid UTF-8 sequence at text[at], or 0 when it is not
// one (overlong forms, surrogates and values past U+10FFFF are not).
size_t Utf8Length(const std::string& text, size_t at);

// label="value" escaping of the text formats: backslash, double quote and
// newline; invalid UTF-8 bytes become '?'.
void AppendEscapedLabelValue(std::string* out, const std::string& value);

}  // namespace upswatch_metrics
