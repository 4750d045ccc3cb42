/*
 * Builds the route that serves the metrics page: the handler negotiates a format, asks the source
 * for the page's pieces, and sends them plain or, when the client accepts it, as gzip.
 */
#include "upswatch_metrics/route.h"

#include <array>
#include <memory>
#include <utility>

namespace upswatch_metrics {

upswatch_http::HttpRoute MetricsRoute(PiecesSource source) {
  upswatch_http::HttpRoute route;
  // Per format: what the pages before had compressed.
  auto gzip = std::make_shared<std::array<GzipPage, kFormats>>();
  // The captures are const here, but the pointer still lets a request update the compression
  // state, and copies of the handler go on sharing that one state.
  route.handler = [source = std::move(source), gzip](const upswatch_http::HttpRequest& request) {
    const ExpositionFormat format = NegotiateFormat(request.Header("Accept"));
    upswatch_http::HttpReply reply;
    reply.contentType = ContentType(format);
    if (source) reply.pieces = source(format);
    if (!reply.pieces.empty() && AcceptsGzip(request.Header("Accept-Encoding"))) {
      PagePieces compressed = (*gzip)[FormatIndex(format)].Compress(reply.pieces);
      // Empty means compression failed; the plain pieces are still in the reply, so they go out
      // without a Content-Encoding.
      if (!compressed.empty()) {
        reply.pieces = std::move(compressed);
        reply.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    reply.headers.emplace_back("Vary", "Accept-Encoding");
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
