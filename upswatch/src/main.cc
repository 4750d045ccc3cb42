// upswatch: watches UPSes on one or several upsd servers and publishes them
// as the service node "UPSWatch".
#include <signal.h>
#include <sys/prctl.h>
#include <systemd/sd-daemon.h>

#include <cstdio>

#include "platform/secret_file.h"
#include "platform/thread_queue.h"
#include "upswatch_history/history.h"
#include "settings.h"
#include "http_endpoint.h"
#include "metrics_sink.h"
#include "problem_log.h"
#include "ups_set.h"
#include "upswatch_web/web_sink.h"
#include "watch_node.h"

namespace {
// They live until the process ends and are never destroyed: the reading
// threads use the set's connections to the end.
upswatch::UpsSet* watched = nullptr;
upswatch::WatchNode* node = nullptr;
upswatch_history::History* history = nullptr;
upswatch::HttpEndpoint* http = nullptr;
upswatch::MetricsSink* metricsSink = nullptr;
upswatch::HttpEndpoint* webHttp = nullptr;
upswatch_web::WebSink* webSink = nullptr;       // on the /metrics server
upswatch_web::WebSink* ownWebSink = nullptr;    // on a server of its own
upswatch_web::SampleSink* sampleSink = nullptr;
upswatch::ProblemLog* problemLog = nullptr;
}  // namespace

int main(int argc, char** argv) {
  // Nothing to read again on a reload, and the hang-up of the terminal it was
  // started from must not end it. A write to a pipe whose reader went (stderr
  // of a closed log pipe) must not either; the reading threads block the
  // signal themselves, and the IPC library sends with MSG_NOSIGNAL.
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // A history file that may not grow (a file size limit) is a failed
  // commit, told and retried, not the end of the program.
  signal(SIGXFSZ, SIG_IGN);

  upswatch::Settings settings;
  std::string output;
  switch (upswatch::ParseSettings(argc, argv, &settings, &output)) {
    case upswatch::ParseOutcome::Help:
      std::fputs(output.c_str(), stdout);
      return 0;
    case upswatch::ParseOutcome::Error:
      std::fputs(output.c_str(), stderr);
      return 2;
    case upswatch::ParseOutcome::Run:
      break;
  }
  // The upsd password stays in memory for every reconnect, and the metrics
  // password and TLS key are read when the server starts: no core dump, and
  // no other process of the same user reading this one's memory, while it
  // holds them. Nothing between the read of the password and here can dump.
  const bool holdsSecrets = !settings.password.empty() || !settings.metricsPasswordFile.empty() ||
                            !settings.metricsTlsKey.empty();
  if (holdsSecrets && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("upswatch: cannot keep its secrets out of core dumps (prctl)");
    return 1;
  }

  watched = new upswatch::UpsSet(settings.ups,
                                 static_cast<int64_t>(settings.numericIntervalS) * 1000);
  // Registered first: a second instance, or a refused socket folder, ends
  // here without a connection to any upsd.
  upswatch_http::ServerSettings metrics;
  metrics.listen = settings.metricsListen;
  metrics.user = settings.metricsUser;
  metrics.passwordFile = settings.metricsPasswordFile;
  metrics.certificateFile = settings.metricsTlsCert;
  metrics.keyFile = settings.metricsTlsKey;
  history = new upswatch_history::History();
  upswatch::SubscriptionCaps caps;
  caps.total = settings.maxSubscribers;
  caps.perUser = settings.maxSubscribersPerUser;
  caps.perSystem = settings.maxSubscribersPerSystem;
  node = new upswatch::WatchNode(settings.node.c_str(), watched, caps, history);
  node->SetTimes(upswatch::LeaseBounds{settings.minLeaseS, settings.maxLeaseS},
                 settings.notifyTimeoutMs);
  node->SetAcceptedGuards(settings.acceptGuards);
  // The sinks of the published changes beside the node's subscriptions, told
  // and started in this order: those that add routes to the HTTP server come
  // before it, which starts once it has them all.
  http = new upswatch::HttpEndpoint("metrics", "upswatch metrics", metrics);
  metricsSink = new upswatch::MetricsSink(watched, history, http->Server());
  node->AddSink(metricsSink);
  upswatch_web::WebSettings web;
  web.streams.maxStreams = settings.webMaxStreams;
  web.minuteKeepS = int64_t{settings.samplesMinuteDays} * 24 * 3600;
  if (settings.web) {
    webSink = new upswatch_web::WebSink(watched, history, http->Server(), web);
    node->AddSink(webSink);
  }
  node->AddSink(http);
  if (!settings.webListen.empty()) {
    // Its own address, with the same credentials and TLS as /metrics.
    upswatch_http::ServerSettings page = metrics;
    page.listen = settings.webListen;
    webHttp = new upswatch::HttpEndpoint("web", "upswatch", page);
    ownWebSink = new upswatch_web::WebSink(watched, history, webHttp->Server(), web);
    node->AddSink(ownWebSink);
    node->AddSink(webHttp);
  }
  if (settings.samplesMinuteDays > 0) {
    sampleSink = new upswatch_web::SampleSink(watched, history, settings.samplesPeriodS * 1000);
    node->AddSink(sampleSink);
  }
  if (node->IsRegistered() == 0) {
    std::fprintf(stderr,
                 "upswatch: cannot register the node %s with the IPC service (the name is "
                 "taken, or the socket folder is refused: see WQXIPC_DIR)\n",
                 upswatch::Loggable(settings.node).c_str());
    return 1;
  }
  if (!platform::PostQuitOnTerminationSignals()) {
    std::fprintf(stderr, "upswatch: cannot take SIGTERM and SIGINT\n");
    return 1;
  }
  // Opened once the node is ours, so that a second instance never touches
  // the file of the first; one under another node name finds the state
  // folder locked and ends here.
  upswatch_history::HistorySettings kept;
  kept.maxEvents = settings.historyMaxEvents;
  kept.maxAgeMs = static_cast<int64_t>(settings.historyMaxDays) * 24 * 3600 * 1000;
  kept.minuteKeepS = int64_t{settings.samplesMinuteDays} * 24 * 3600;
  kept.hourKeepS = int64_t{settings.samplesHourDays} * 24 * 3600;
  std::string message;
  if (!history->Open(settings.stateDir, kept, &message) && history->InUseElsewhere()) {
    std::fprintf(stderr, "upswatch: %s\n", message.c_str());
    return 1;
  } else if (!history->Stored()) {
    std::fprintf(stderr,
                 "upswatch: no power-event history in %s: %s; events are told and counted "
                 "from now on, but not kept\n",
                 upswatch::Loggable(settings.stateDir).c_str(), message.c_str());
  } else if (!message.empty()) {
    std::fprintf(stderr, "upswatch: %s\n", message.c_str());
  } else {
    std::fprintf(stderr, "upswatch: power-event history in %s/history.db\n",
                 upswatch::Loggable(settings.stateDir).c_str());
  }
  std::string error;
  if (!watched->StartConnections(settings.readPeriodMs, settings.user, settings.password,
                                 &error)) {
    std::fprintf(stderr, "upswatch: %s\n", error.c_str());
    return 1;
  }
  // The connections keep their own copies for reconnecting.
  platform::WipeSecret(&settings.password);
  for (size_t i = 0; i < watched->Size(); ++i) {
    std::fprintf(stderr, "upswatch: watching %s\n", watched->State(i).ups.key.c_str());
  }
  std::fprintf(stderr, "upswatch: serving as %s\n", upswatch::Loggable(settings.node).c_str());
  // Each UPS's state is told from the first poll on, and again on every
  // change of its problem.
  problemLog = new upswatch::ProblemLog(watched);
  node->SetReadyCallback([] { sd_notify(0, "READY=1"); });
  node->Run();
  sd_notify(0, "STOPPING=1");
  return node->StartFailed() ? 1 : 0;
}
