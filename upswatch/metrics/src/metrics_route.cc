#include "upswatch_metrics/route.h"

#include <memory>
#include <utility>

namespace upswatch_metrics {

upswatch_http::HttpRoute MetricsRoute(PiecesSource source) {
  upswatch_http::HttpRoute route;
  route.handler = [source = std::move(source)](const upswatch_http::HttpRequest& request) {
    const ExpositionFormat format = NegotiateFormat(request.Header("Accept"));
    upswatch_http::HttpReply reply;
    reply.contentType = ContentType(format);
    if (source) reply.pieces = source(format);
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  };
  return route;
}

upswatch_http::HttpRoute MetricsRoute(PageSource source) {
  return MetricsRoute(PiecesSource([source = std::move(source)](ExpositionFormat format) {
    // One piece, moved in: the page is not copied on its way out either.
    PagePieces pieces;
    if (source) pieces.push_back(std::make_shared<const std::string>(source(format)));
    return pieces;
  }));
}

}  // namespace upswatch_metrics
