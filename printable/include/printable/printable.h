#pragma once

#include <string>
#include <string_view>

namespace printable {

// text with every byte below 0x20, 0x7F, '\' and every byte of 0x80 and
// above written as \xNN (two lower-case hex digits); other bytes as they are.
// The result is printable ASCII: a line of a log or of printed output stays
// one line, reads the same whatever encoding its reader assumes, cannot move
// a terminal's cursor or turn text around, and gives back the original bytes
// (a '\' in it always starts an escape). Never fails.
std::string Escaped(std::string_view text);

}  // namespace printable
