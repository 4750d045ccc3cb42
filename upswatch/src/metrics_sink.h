#pragma once

#include <cstdint>
#include <string>

#include "change_feed.h"
#include "upswatch/metrics_server.h"

namespace upswatch {

// The /metrics endpoint as a sink: it serves, on the node's thread, the
// page made from the UPS set and the history at each scrape, so a change
// itself leaves nothing to do. It starts with the node when listen is given.
class MetricsSink : public ChangeSink {
 public:
  // ups and history (null: none) must outlive the sink.
  MetricsSink(UpsSet* ups, upswatch_history::History* history,
              upswatch_metrics::ServerSettings settings);

  // True without a listen address, or once serving (said on stderr); false
  // with the server's reason in *problem.
  bool Start(std::string* problem) override;
  void Stop() override { server.Stop(); }
  void OnChange(const Change& /*change*/) override {}

  uint16_t Port() const { return server.Port(); }

 private:
  std::string Page(upswatch_metrics::ExpositionFormat format);

  UpsSet* const ups;
  upswatch_history::History* const history;
  const upswatch_metrics::ServerSettings settings;
  upswatch_metrics::MetricsServer server;
};

}  // namespace upswatch
