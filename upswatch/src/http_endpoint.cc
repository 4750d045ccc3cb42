#include "http_endpoint.h"

#include <cstdio>
#include <utility>

namespace upswatch {

HttpEndpoint::HttpEndpoint(std::string name, std::string realm,
                           upswatch_http::ServerSettings settings)
    : settings(std::move(settings)), server(std::move(name), std::move(realm)) {}

bool HttpEndpoint::Start(std::string* problem) {
  if (settings.listen.empty()) return true;
  if (server.Start(settings) != upswatch_http::kServerOk) {
    *problem = "cannot serve " + server.Paths() + ": " + server.Problem();
    return false;
  }
  std::fprintf(stderr, "upswatch: serving %s on port %u\n", server.Paths().c_str(),
               static_cast<unsigned>(server.Port()));
  return true;
}

}  // namespace upswatch
