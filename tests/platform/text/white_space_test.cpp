/*
 * Checks the white space property over the whole code point range, then the text functions that
 * depend on it. The text rows mix one-byte spaces with U+0085, U+00A0, U+2028 and U+3000, which
 * take two or three bytes, so a function that looked at single bytes would fail them. Ill-formed
 * bytes and U+200B count as ordinary text.
 */
#include "platform/text/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace vesnar::platform::text {
namespace {

TEST(WhiteSpace, PropertyHoldsExactlyTheTwentyFiveCodePoints) {
  // Must stay in ascending order, since the loop below walks it with one index while the code
  // points rise.
  const char32_t expected[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t found = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) {
      // Guards the index on the next line: an extra hit ends the test here instead of reading past
      // the array. Too few hits are caught by the count after the loop.
      ASSERT_LT(found, std::size(expected)) << static_cast<unsigned>(c);
      // One missing code point shifts the ones after it, so the first mismatch reported is the one
      // to look at.
      EXPECT_EQ(c, expected[found]);
      ++found;
    }
  }
  EXPECT_EQ(found, std::size(expected));
  // Neighbours that other definitions of "space" include.
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space
  EXPECT_FALSE(is_white_space(0xFEFF));  // byte order mark
  EXPECT_FALSE(is_white_space(0x180E));  // Mongolian vowel separator
}

TEST(WhiteSpace, TrimsBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\r a", "a", "a", "\t\n\r a"},
      {"\xE3\x80\x80" "x" "\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80" "x"},
      {"\xE2\x80\xA8", "", "", ""},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},           // ill-formed bytes are kept
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_white_space_start(c.text), c.start) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_white_space_end(c.text), c.end) << testing::PrintToString(c.text);
  }
}

TEST(WhiteSpace, BlankContainsAndFirstWord) {
  struct Case {
    std::string text;
    bool blank;
    bool contains;
    std::string word;
  };
  // Blank and contains are not opposites: the empty text is blank yet contains no white space, and
  // a lone tab is both.
  const Case cases[] = {
      {"", true, false, ""},
      {" \t", true, true, ""},
      {"\xC2\x85", true, true, ""},
      {"abc", false, false, "abc"},
      {"a b", false, true, "a"},
      {"  abc123 def\n", false, true, "abc123"},
      {"x\xE3\x80\x80y", false, true, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(c.text), c.blank) << testing::PrintToString(c.text);
    EXPECT_EQ(contains_white_space(c.text), c.contains) << testing::PrintToString(c.text);
    // Leading white space is skipped and the word ends at the next white space or at the end of
    // the text; a blank text gives an empty word.
    EXPECT_EQ(first_word(c.text), c.word) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vesnar::platform::text
