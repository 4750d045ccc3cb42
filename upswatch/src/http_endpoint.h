#pragma once

#include <cstdint>
#include <string>

#include "change_feed.h"
#include "upswatch_http/http_server.h"

namespace upswatch {

// The node's HTTP server, started and stopped with the node on its thread.
// Its routes come from the sinks that serve pages (the metrics page, a web
// page), added before it starts: they share its limits, TLS and
// authentication. A change leaves it nothing to do; the sinks behind its
// routes hear of changes themselves.
class HttpEndpoint : public ChangeSink {
 public:
  // name and realm: see upswatch_http::HttpServer. Nothing is served
  // without settings.listen.
  HttpEndpoint(std::string name, std::string realm, upswatch_http::ServerSettings settings);

  // Where the sinks add their routes, before Start.
  upswatch_http::HttpServer* Server() { return &server; }

  // True without a listen address, or once serving (said on stderr); false
  // with the server's reason in *problem.
  bool Start(std::string* problem) override;
  void Stop() override { server.Stop(); }
  void OnChange(const Change& /*change*/) override {}

  uint16_t Port() const { return server.Port(); }

 private:
  const upswatch_http::ServerSettings settings;
  upswatch_http::HttpServer server;
};

}  // namespace upswatch
