// Fuzz entry point of the page: the first line is an Accept header (and a
// listen address), each further line "name=value" a variable of one UPS,
// a line "description=..." its description. Whatever comes in, the page
// must stay a page: UTF-8, one sample or comment per line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upswatch_metrics/page.h"
#include "upswatch_http/http_server.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2
                                  : lead >= 0xe0 && lead <= 0xef ? 3
                                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                                 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

void CheckPage(const std::string& page, bool open) {
  Require(ValidUtf8(page));
  Require(!page.empty() && page.back() == '\n');
  if (open) Require(page.size() >= 6 && page.compare(page.size() - 6, 6, "# EOF\n") == 0);
  size_t at = 0;
  while (at < page.size()) {
    const size_t end = page.find('\n', at);
    const std::string_view line(page.data() + at, end - at);
    const bool comment = line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0 ||
                         line.rfind("# UNIT ", 0) == 0 || line == "# EOF";
    const bool labelled = line.find("{ups=\"") != line.npos ||
                          line.rfind("upswatch_build_info{version=\"", 0) == 0;
    const bool sample = line.rfind("upswatch_", 0) == 0 && labelled && line.find("} ") != line.npos;
    Require(comment || sample);
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string accept = input.substr(0, first);
  upswatch_http::ListenAddress address;
  upswatch_http::ParseListenAddress(accept, &address);
  upswatch_metrics::UpsMetrics ups;
  ups.key = "u@h:1";
  ups.readiness = 302;
  ups.ageMs = 5;
  ups.hasHistory = true;
  for (size_t at = first == std::string::npos ? input.size() : first + 1; at < input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      if (line.compare(0, eq, "description") == 0) {
        ups.description = line.substr(eq + 1);
        ups.history.lastTransferReason = line.substr(eq + 1);
      } else {
        ups.variables.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      }
    }
    at = end + 1;
  }
  const auto format = upswatch_metrics::NegotiateFormat(accept.c_str());
  const std::string page = upswatch_metrics::RenderPage({ups, ups}, format);
  CheckPage(page, format == upswatch_metrics::ExpositionFormat::kOpenMetrics);
  return 0;
}
