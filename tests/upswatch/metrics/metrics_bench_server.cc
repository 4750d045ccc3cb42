// Serves /metrics for the UPSes named on the command line, each read by a
// connection of the UPS reading library, until SIGTERM: the endpoint that
// bench/upswatch/scrape-bench.py scrapes.
//
//   metrics_bench_server LISTEN [name@host:port...]
//
// With no UPS it serves a fixed page of two. It prints "port N" once it
// listens.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "page_fixtures.h"
#include "platform/thread_queue.h"
#include "ups_reading/ups_connection.h"
#include "upswatch_metrics/route.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s LISTEN [name@host:port...]\n", argv[0]);
    return 2;
  }
  struct Watched {
    std::string key;
    std::unique_ptr<ups_reading::UpsConnection> connection;
  };
  // Connections are never destroyed (see UpsConnection): they are let go.
  std::vector<Watched> watched;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    const size_t at = key.find('@'), colon = key.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) {
      fprintf(stderr, "%s is not name@host:port\n", argv[i]);
      return 2;
    }
    ups_reading::ConnectionSettings settings;
    settings.upsName = key.substr(0, at);
    settings.host = key.substr(at + 1, colon - at - 1);
    settings.port = static_cast<uint16_t>(std::atoi(key.c_str() + colon + 1));
    settings.keepConnecting = true;
    auto connection = std::make_unique<ups_reading::UpsConnection>(settings);
    if (!connection->Start()) return 1;
    watched.push_back({key, std::move(connection)});
  }
  upswatch_http::HttpServer server("metrics", "upswatch metrics");
  server.AddRoute("/metrics", upswatch_metrics::MetricsRoute([&watched](
                                  upswatch_metrics::ExpositionFormat format) {
    if (watched.empty()) return upswatch_metrics::RenderPage(TwoUpses(), format);
    std::vector<upswatch_metrics::UpsMetrics> upses(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) {
      ups_reading::Reading reading;
      watched[i].connection->Snapshot(&reading);
      upses[i].key = watched[i].key;
      upses[i].description = std::move(reading.description);
      upses[i].readiness = reading.readiness;
      upses[i].ageMs = reading.ageMs;
      upses[i].variables = std::move(reading.variables);
    }
    return upswatch_metrics::RenderPage(upses, format);
  }));
  upswatch_http::ServerSettings settings;
  settings.listen = argv[1];
  if (!platform::PostQuitOnTerminationSignals()) return 1;
  const int outcome = server.Start(settings);
  if (outcome != upswatch_http::kServerOk) {
    fprintf(stderr, "%s\n", server.Problem().c_str());
    return 1;
  }
  printf("port %u\n", server.Port());
  fflush(stdout);
  platform::ThreadMessage message;
  while (platform::GetMessage(&message) > 0) platform::DispatchMessage(&message);
  server.Stop();
  for (Watched& w : watched) w.connection.release();
  return 0;
}
