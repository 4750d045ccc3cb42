#pragma once

#include <string>

#include "change_feed.h"
#include "upswatch_http/http_server.h"
#include "upswatch_metrics/page.h"

namespace upswatch {

// The metrics page as a sink: its route on the node's HTTP server serves,
// on the node's thread, the page made from the UPS set and the history at
// each scrape, so a change itself leaves nothing to do.
class MetricsSink : public ChangeSink {
 public:
  static constexpr char kPath[] = "/metrics";

  // ups, history (null: none) and http must outlive the sink; the route is
  // added to http here, before http starts.
  MetricsSink(UpsSet* ups, upswatch_history::History* history, upswatch_http::HttpServer* http);

  // False, with the reason, when the route could not be added.
  bool Start(std::string* problem) override;
  void OnChange(const Change& /*change*/) override {}

 private:
  std::string Page(upswatch_metrics::ExpositionFormat format);

  UpsSet* const ups;
  upswatch_history::History* const history;
  bool routed = false;
};

}  // namespace upswatch
