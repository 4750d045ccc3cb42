#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "change_feed.h"
#include "upswatch_http/http_server.h"
#include "upswatch_metrics/page.h"
#include "upswatch_metrics/page_cache.h"

namespace upswatch {

// The metrics page as a sink: its route on the node's HTTP server serves,
// on the node's thread, the page of the UPS set and the history at each
// scrape. The page is kept between scrapes (one per format asked for): a
// scrape renders only the lines whose UPS has a new reading or new history
// counters, and the ages, and hands the server pieces it sends without a
// copy, so a change itself leaves nothing to do.
class MetricsSink : public ChangeSink {
 public:
  static constexpr char kPath[] = "/metrics";

  // ups, history (null: none) and http must outlive the sink; the route is
  // added to http here, before http starts. wallClockMs is the clock of the
  // running outages' time on battery.
  MetricsSink(UpsSet* ups, upswatch_history::History* history, upswatch_http::HttpServer* http,
              int64_t (*wallClockMs)() = upswatch_history::WallClockMs);

  // False, with the reason, when the route could not be added.
  bool Start(std::string* problem) override;
  void OnChange(const Change& /*change*/) override {}

  // The page a scrape in that format gets now, as the pieces the server
  // sends; on the node's thread.
  upswatch_metrics::PagePieces Page(upswatch_metrics::ExpositionFormat format);

 private:
  // The history's counters of every UPS again, when an event was told since
  // the last look (they change only then).
  void RefreshCounters();

  UpsSet* const ups;
  upswatch_history::History* const history;
  int64_t (*const wallClockMs)();
  bool routed = false;
  std::unique_ptr<upswatch_metrics::PageCache> pages[upswatch_metrics::kFormats];  // made when first asked
  upswatch_metrics::UpsMetrics reading;                   // scratch for a new reading
  // The history's counters per UPS as last read, and as the page shows them.
  std::vector<upswatch_history::Counters> told;
  std::vector<upswatch_metrics::HistoryCounters> shown;
  bool countersRead = false;
  uint64_t toldThrough = 0, notKept = 0;  // the history's, when they were read
};

}  // namespace upswatch
