#include "upswatch_web/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "upswatch_metrics/page.h"

namespace upswatch_web {

void AppendJsonString(std::string* out, const std::string& text) {
  out->push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out->append(escaped);
      ++i;
    } else {
      const size_t n = upswatch_metrics::Utf8Length(text, i);
      if (n == 0) {
        out->append("\xef\xbf\xbd");
        ++i;
      } else {
        out->append(text, i, n);
        i += n;
      }
    }
  }
  out->push_back('"');
}

void AppendJsonNumber(std::string* out, double value) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) {
    out->append("null");
    return;
  }
  out->append(text, end);
}

}  // namespace upswatch_web
