#include "printable/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each class of byte, and text that mixes them, against the one rule.
TEST(PrintableTest, EscapesEveryByteOutsidePrintableAscii) {
  struct Case {
    const char* what;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"empty", "", ""},
      {"printable ASCII as it is", "UPS-1 on battery: 42% (ok) \"x\" ~",
       "UPS-1 on battery: 42% (ok) \"x\" ~"},
      {"space stays", " ", " "},
      {"line breaks and tabs", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"NUL in the middle", std::string("a\0b", 3), "a\\x00b"},
      {"escape, the terminal's lead", "\x1b[2J", "\\x1b[2J"},
      {"DEL", "\x7f", "\\x7f"},
      {"backslash, so that every escape is ours", "C:\\x41", "C:\\x5cx41"},
      {"valid UTF-8 byte by byte", "B\xc3\xbcro", "B\\xc3\\xbcro"},
      {"a C1 control in UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"a right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
      {"bytes that are no UTF-8", "\xff\xfe\x80", "\\xff\\xfe\\x80"},
      {"lower-case hex digits", "\xab", "\\xab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.escaped, printable::Escaped(c.text));
  }
}

// Every byte value: the output is printable ASCII, and reading the escapes
// back gives the text again.
TEST(PrintableTest, EveryByteComesBackWhole) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = printable::Escaped(all);
  std::string back;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << i;
    if (c != '\\') {
      back += static_cast<char>(c);
      continue;
    }
    ASSERT_LE(i + 4, escaped.size());
    ASSERT_EQ('x', escaped[i + 1]);
    back += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
    i += 3;
  }
  EXPECT_EQ(all, back);
}

}  // namespace
