#pragma once

#include <string>
#include <string_view>

// The little JSON the web routes write: strings and numbers appended to a
// text being made.
namespace upswatch_web {

// text as a JSON string, quotes included: control characters, the quote
// and the backslash escaped; bytes that are not UTF-8 become U+FFFD, so
// that every answer parses.
void AppendJsonString(std::string* out, const std::string& text);
// The shortest text that reads back as value; null for a value that is
// not finite (JSON has no such number).
void AppendJsonNumber(std::string* out, double value);

}  // namespace upswatch_web
