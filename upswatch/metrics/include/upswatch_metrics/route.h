#pragma once

#include <functional>
#include <string>

#include "upswatch_http/http_server.h"
#include "upswatch_metrics/page.h"
#include "upswatch_metrics/page_cache.h"

namespace upswatch_metrics {

// The page for one request, in the format the request asked for. Runs on the
// serving thread.
using PageSource = std::function<std::string(ExpositionFormat format)>;
// The same as pieces (a PageCache's page), sent without a copy.
using PiecesSource = std::function<PagePieces(ExpositionFormat format)>;

// The route of the metrics page, for GET and HEAD: the page from source in
// the format the request's Accept asks for, never cached by the client,
// gzipped when Accept-Encoding takes it (see GzipPage: the pieces of a
// PiecesSource that stay from one page to the next are compressed once).
upswatch_http::HttpRoute MetricsRoute(PageSource source);
upswatch_http::HttpRoute MetricsRoute(PiecesSource source);

}  // namespace upswatch_metrics
