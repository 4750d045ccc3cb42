#include "upswatch_metrics/route.h"

#include <utility>

namespace upswatch_metrics {

upswatch_http::HttpRoute MetricsRoute(PageSource source) {
  upswatch_http::HttpRoute route;
  route.handler = [source = std::move(source)](const upswatch_http::HttpRequest& request) {
    const ExpositionFormat format = NegotiateFormat(request.Header("Accept"));
    upswatch_http::HttpReply reply;
    reply.contentType = ContentType(format);
    reply.body = source ? source(format) : std::string();
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  };
  return route;
}

}  // namespace upswatch_metrics
