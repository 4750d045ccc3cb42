#include "metrics_sink.h"

#include <utility>
#include <vector>

#include "upswatch_metrics/route.h"

namespace upswatch {

MetricsSink::MetricsSink(UpsSet* ups, upswatch_history::History* history,
                         upswatch_http::HttpServer* http)
    : ups(ups), history(history) {
  routed = http->AddRoute(kPath, upswatch_metrics::MetricsRoute(
                                     [this](upswatch_metrics::ExpositionFormat format) {
                                       return Page(format);
                                     }));
}

bool MetricsSink::Start(std::string* problem) {
  if (!routed) *problem = std::string("another page of the HTTP server took ") + kPath;
  return routed;
}

std::string MetricsSink::Page(upswatch_metrics::ExpositionFormat format) {
  // As for a snapshot: readiness may have run out by age since the last look.
  const int64_t now = NowMs();
  ups->Poll(now);
  const int64_t wallNow = upswatch_history::WallClockMs();
  std::vector<upswatch_metrics::UpsMetrics> page;
  page.reserve(ups->Size());
  for (size_t i = 0; i < ups->Size(); ++i) {
    const UpsState& state = ups->State(i);
    upswatch_metrics::UpsMetrics one;
    one.key = state.ups.key;
    one.description = state.latest.description;
    one.readiness = state.latest.readiness;
    one.ageMs = ups->AgeMs(i, now);
    one.variables = state.latest.variables;
    if (history != nullptr) {
      const upswatch_history::Counters c = history->CountersOf(state.ups.key);
      one.hasHistory = true;
      one.history.transfersToBattery = c.transfersToBattery;
      one.history.onBatterySeconds = upswatch_history::OnBatteryTotalMs(c, wallNow) / 1000.0;
      one.history.onBatterySinceUnixMs = c.onBatterySinceMs != 0 ? c.onBatterySinceMs : -1;
      one.history.lastOutageSeconds = c.lastOutageMs != 0 ? c.lastOutageMs / 1000.0 : -1;
      one.history.lastTransferReason = c.lastTransferReason;
    }
    page.push_back(std::move(one));
  }
  if (history == nullptr) return upswatch_metrics::RenderPage(page, format);
  upswatch_metrics::HistoryHealth health;
  health.degraded = history->Degraded();
  health.eventsNotKept = history->EventsNotKept();
  return upswatch_metrics::RenderPage(page, format, &health);
}

}  // namespace upswatch
