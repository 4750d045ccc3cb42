#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "change_feed.h"
#include "ups_set.h"
#include "upswatch_history/history.h"
#include "upswatch_history/samples.h"
#include "upswatch_http/http_server.h"
#include "upswatch_web/event_streams.h"

// The web page of upswatch and what it reads, as routes of the node's HTTP
// server: the page itself, the JSON of the UPSes, their samples and their
// power events, and a stream of changes (Server-Sent Events). Everything
// runs on the node's thread, as the metrics page does: a route reads the
// UPS set and the history there, and a change is sent to the streams as it
// is published.
namespace upswatch_web {

// The variables kept as samples and offered to charts: the measured values
// among those the metrics export (charge, runtime, voltages, currents,
// frequencies, load, power, temperatures); settings such as the nominal
// values, thresholds and delays are left out.
const std::vector<std::string>& SampledVariables();
bool IsSampledVariable(const std::string& var);

struct WebSettings {
  StreamLimits streams;
  uint32_t heartbeatMs = 15000;  // a comment on every stream: a gone reader is found
  int64_t minuteKeepS = 7 * 24 * 3600;  // as the history keeps them: where minutes are
};

class WebSink : public upswatch::ChangeSink {
 public:
  static constexpr size_t kResumePage = 500;   // events of one resume at most
  static constexpr size_t kMaxEvents = 1000;   // /api/events?max= at most
  static constexpr int64_t kMaxSpanMs = 400LL * 24 * 3600 * 1000;
  static constexpr int64_t kMaxMinuteSpanMs = 31LL * 24 * 3600 * 1000;
  static constexpr int64_t kMinuteStepSpanMs = 2LL * 24 * 3600 * 1000;

  // ups, history (null: none) and http must outlive the sink; the routes are
  // added to http here, before it starts.
  WebSink(upswatch::UpsSet* ups, upswatch_history::History* history,
          upswatch_http::HttpServer* http, WebSettings settings);
  ~WebSink() override;

  // False, with the reason, when a route could not be added.
  bool Start(std::string* problem) override;
  void Stop() override;
  void OnChange(const upswatch::Change& change) override;

  EventStreams& Streams() { return streams; }

 private:
  upswatch_http::HttpReply Page(const upswatch_http::HttpRequest& request);
  upswatch_http::HttpReply UpsList(const upswatch_http::HttpRequest& request);
  upswatch_http::HttpReply OneUps(const upswatch_http::HttpRequest& request);
  upswatch_http::HttpReply HistoryRoute(const upswatch_http::HttpRequest& request);
  upswatch_http::HttpReply EventsRoute(const upswatch_http::HttpRequest& request);
  upswatch_http::HttpReply Stream(const upswatch_http::HttpRequest& request);
  // A UPS's card, as JSON.
  std::string Card(size_t index, int64_t nowMs, int64_t wallNowMs);
  std::string Snapshot();
  static void HeartbeatTask(void* context, uint32_t events);

  upswatch::UpsSet* const ups;
  upswatch_history::History* const history;
  const WebSettings settings;
  EventStreams streams;
  bool routed = true;
  uint64_t sentThrough = 0;  // the latest event seq sent to the streams
  uint64_t heartbeat = 0;
};

// Samples each UPS's values into minutes on a timer of the node's thread
// and hands the finished minutes to the history, which writes them on its
// own thread: nothing here waits for the disk.
class SampleSink : public upswatch::ChangeSink {
 public:
  // ups and history must outlive the sink. periodMs: how often the values
  // are read (each published change is read too).
  SampleSink(upswatch::UpsSet* ups, upswatch_history::History* history, uint32_t periodMs);
  ~SampleSink() override;
  bool Start(std::string* problem) override;
  void Stop() override;
  void OnChange(const upswatch::Change& change) override;

 private:
  void Take(const std::string& key, const upswatch::Reading& reading, int64_t wallMs);
  void Hand(int64_t wallMs);
  static void TimerTask(void* context, uint32_t events);

  upswatch::UpsSet* const ups;
  upswatch_history::History* const history;
  const uint32_t periodMs;
  upswatch_history::MinuteAccumulator minutes;
  uint64_t timer = 0;
};

}  // namespace upswatch_web
