#include "metrics_sink.h"

#include <utility>

#include "upswatch_metrics/route.h"

namespace upswatch {

MetricsSink::MetricsSink(UpsSet* ups, upswatch_history::History* history,
                         upswatch_http::HttpServer* http, int64_t (*wallClockMs)())
    : ups(ups), history(history), wallClockMs(wallClockMs) {
  routed = http->AddRoute(kPath, upswatch_metrics::MetricsRoute(
                                     upswatch_metrics::PiecesSource(
                                         [this](upswatch_metrics::ExpositionFormat format) {
                                           return Page(format);
                                         })));
}

bool MetricsSink::Start(std::string* problem) {
  if (!routed) *problem = std::string("another page of the HTTP server took ") + kPath;
  return routed;
}

void MetricsSink::RefreshCounters() {
  // The told counters move only when the history tells an event, and each
  // told event moves the last seq told or the count of those not kept.
  const uint64_t nowToldThrough = history->ToldThrough();
  const uint64_t nowNotKept = history->EventsNotKept();
  if (countersRead && told.size() == ups->Size() && nowToldThrough == toldThrough &&
      nowNotKept == notKept) {
    return;
  }
  told.resize(ups->Size());
  shown.resize(ups->Size());
  for (size_t i = 0; i < ups->Size(); ++i) {
    const upswatch_history::Counters& c = told[i] = history->CountersOf(ups->State(i).ups.key);
    upswatch_metrics::HistoryCounters& one = shown[i];
    one.transfersToBattery = c.transfersToBattery;
    one.onBatterySinceUnixMs = c.onBatterySinceMs != 0 ? c.onBatterySinceMs : -1;
    one.lastOutageSeconds = c.lastOutageMs != 0 ? c.lastOutageMs / 1000.0 : -1;
    one.lastTransferReason = c.lastTransferReason;
  }
  countersRead = true;
  toldThrough = nowToldThrough;
  notKept = nowNotKept;
}

upswatch_metrics::PagePieces MetricsSink::Page(upswatch_metrics::ExpositionFormat format) {
  // As for a snapshot: readiness may have run out by age since the last look.
  const int64_t now = NowMs();
  ups->Poll(now);
  const int64_t wallNow = wallClockMs();
  auto& page = pages[upswatch_metrics::FormatIndex(format)];
  if (page == nullptr) page = std::make_unique<upswatch_metrics::PageCache>(format);
  page->Resize(ups->Size());
  if (history != nullptr) RefreshCounters();
  for (size_t i = 0; i < ups->Size(); ++i) {
    const UpsState& state = ups->State(i);
    if (!page->Holds(i, state.ups.key, state.latestSerial)) {
      reading.key = state.ups.key;
      reading.description = state.latest.description;
      reading.readiness = state.latest.readiness;
      reading.variables = state.latest.variables;
      page->SetReading(i, state.latestSerial, reading);
    }
    page->SetAge(i, ups->AgeMs(i, now));
    if (history == nullptr) {
      page->SetHistory(i, nullptr);
      continue;
    }
    // The running outage's time grows without an event.
    shown[i].onBatterySeconds = upswatch_history::OnBatteryTotalMs(told[i], wallNow) / 1000.0;
    page->SetHistory(i, &shown[i]);
  }
  if (history == nullptr) return page->Page(nullptr);
  upswatch_metrics::HistoryHealth health;
  health.degraded = history->Degraded();
  health.eventsNotKept = history->EventsNotKept();
  return page->Page(&health);
}

}  // namespace upswatch
