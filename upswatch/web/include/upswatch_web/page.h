#pragma once

#include <string_view>

namespace upswatch_web {

// The web page: one file of HTML, CSS and JavaScript, built into the
// program (from page/index.html) and served from memory.
std::string_view PageHtml();

}  // namespace upswatch_web
