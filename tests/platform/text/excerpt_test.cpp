#include "platform/text/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace vesnar::platform::text {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::size_t max;
  std::string out;
};

TEST(Excerpt, CutsDecodesTrimsAndEscapes) {
  const Case cases[] = {
      {"", 8, ""},
      {" \t\r\n plain \n", 64, "plain"},
      {"a\x1b[2J\rb\nc\0d"s, 64, "a\\u{1b}[2J\\u{d}b\\u{a}c\\u{0}d"},
      // Bidirectional controls, a quote and a backslash: only the first two change.
      {"x\u202Ey\u2066z\"\\", 64, "x\\u{202e}y\\u{2066}z\"\\"},
      // The cut comes first: white space and controls past it are never seen.
      {"abcdef\x1b", 3, "abc"},
      {"  abc", 3, "a"},
      // A character cut in two is one ill-formed sequence.
      {"ab\xE2\x80\xAE", 4, "ab\xEF\xBF\xBD"},
      {"\xFF\xFE", 64, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excerpt_for_message(c.in, c.max), c.out) << testing::PrintToString(c.in);
  }
}

// However long and hostile the text, the excerpt is bounded by its bytes:
// controls grow six-fold at most, and nothing raw is left.
TEST(Excerpt, StaysShortForAnyText) {
  for (const std::string& unit : {"\x01"s, "\x1b"s, "\u202E"s, "\u0085"s, "\xFF"s, "x"s}) {
    std::string text;
    while (text.size() < 1024 * 1024) text += unit;
    const std::string excerpt = excerpt_for_message("!" + text);
    EXPECT_LE(excerpt.size(), 6 * kExcerptBytes) << testing::PrintToString(unit);
    EXPECT_EQ(excerpt.find('\x1b'), std::string::npos);
    EXPECT_EQ(excerpt.find("\u202E"), std::string::npos);
  }
}

// A value is quoted as it is (white space included), escaped, and past the
// limit cut at a character's start with the marker.
TEST(Excerpt, ValuesKeepTheirWhiteSpaceAndMarkTheCut) {
  const Case cases[] = {
      {"", 8, ""},
      {" +1 ", 8, " +1 "},
      {"a\tb\u2028", 8, "a\\u{9}b\\u{2028}"},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345678..."},
      // The escapes of what is kept count nothing towards the limit.
      {"\x1b\x1b\x1b", 2, "\\u{1b}\\u{1b}..."},
      // A character the cut falls in is left out whole.
      {"ab\xE2\x80\xAE", 4, "ab..."},
      {"ab\xE2\x80\xAE", 5, "ab\\u{202e}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_excerpt(c.in, c.max), c.out) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(value_excerpt(std::string(1 << 20, 'x')), std::string(kExcerptBytes, 'x') + std::string(kExcerptCut));
}

}  // namespace
}  // namespace vesnar::platform::text
