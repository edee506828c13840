/*
 * Runs tables of byte strings through the UTF-8 functions and compares the results with values
 * written out by hand. The tables share one rule for bad input: a maximal ill-formed subpart is
 * one unit, so decoding steps over it once, lossy decoding writes one replacement for it and the
 * counts add one. Each test builds its own table and keeps no state for the next, so the order of
 * tests does not matter. Failure messages print the input through PrintToString, because many rows
 * hold bytes a terminal cannot show.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vesnar::platform::text {
namespace {

using namespace std::string_literals;

// Decoding at the edges of each sequence length, and the ill-formed forms
// that a lenient decoder would accept (overlongs, surrogates, > U+10FFFF).
TEST(Utf8, DecodesBoundariesAndRejectsIllFormed) {
  struct Case {
    // An owned string with its own length, so that the first row can hold a real NUL byte. Its s
    // suffix matters: a plain literal converts through a pointer, stops at the NUL and would give
    // an empty string.
    std::string bytes;
    char32_t scalar;
    // How far a decoding loop moves on. For E2 82 followed by A it is 2, so the next decode starts
    // at A and the letter is not lost.
    std::size_t length;
    bool valid;
  };
  // Some literals are split in two because a hex escape takes in each hex digit that follows it:
  // without the gap, the A after \x82 would become part of the escape.
  const Case cases[] = {
      {"\x00"s, 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // ill-formed: the length is the maximal subpart
      {"\x80", kReplacementCharacter, 1, false},
      {"\xC0\x80", kReplacementCharacter, 1, false},       // overlong NUL
      {"\xC1\xBF", kReplacementCharacter, 1, false},
      {"\xE0\x9F\xBF", kReplacementCharacter, 1, false},   // overlong
      {"\xED\xA0\x80", kReplacementCharacter, 1, false},   // surrogate
      {"\xF0\x8F\xBF\xBF", kReplacementCharacter, 1, false},
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"\xFF", kReplacementCharacter, 1, false},
      {"\xE2\x82" "A", kReplacementCharacter, 2, false},   // truncated, then ASCII
      {"\xE2\x82", kReplacementCharacter, 2, false},       // truncated at the end
      {"\xF0\x9F\x98", kReplacementCharacter, 3, false},
      {"\xC3", kReplacementCharacter, 1, false},
  };
  for (const auto& c : cases) {
    const Decoded d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.scalar, c.scalar) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
    // One flag serves both functions because a valid row is exactly one sequence and an invalid
    // row is bad from its first byte. A row such as a letter followed by \xFF would need two
    // flags.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
  // At the end of the text the length is 0, so a loop that advances by the length must test for
  // the end itself or it would stand still.
  EXPECT_EQ(decode_utf8("a", 1).length, 0u);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  const std::string rep = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // ED accepts only 80 to 9F as its second byte, so in ED A0 80 the ED stands alone, and A0 and 80
  // are then stray continuation bytes: three replacements. F0 9F 98 is a proper start that is cut
  // short, so its three bytes give one.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\xFF" "b", "a" + rep + "b"},
      {"\xE2\x82" "A", rep + "A"},
      {"\xF0\x9F\x98", rep},
      {"\xC0\xAF", rep + rep},
      {"\xED\xA0\x80", rep + rep + rep},
      {"x\xF4\x90\x80\x80y", "x" + rep + rep + rep + rep + "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
  }
  // The result is the offset of the first bad byte, or the size when there is none. Both calls
  // give 2, but the first text has 3 bytes and the second has 2, so a caller has to compare the
  // result with the size.
  EXPECT_EQ(first_invalid_utf8("ab\xFF"), 2u);
  EXPECT_EQ(first_invalid_utf8("ab"), 2u);
}

TEST(Utf8, QuotesTextForMessages) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tab, carriage return, line feed and NUL have short escapes, and other escaped characters are
  // written as lower-case hex without padding. A byte that does not decode is written as \xff,
  // which keeps it apart from the character U+00FF.
  const Case cases[] = {
      {"", "\"\""},
      {"Deny", "\"Deny\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"h\xC3\xA9", "\"h\xC3\xA9\""},
      {"a\xFF", "\"a\\xff\""},
      // C1 controls and the bidirectional formatting characters.
      {"\xC2\x85\xE2\x80\xAEx", "\"\\u{85}\\u{202e}x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_debug(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// What a server says, shown on one line: nothing in it can start a line,
// colour a terminal or reorder what follows; the rest stays as it is.
TEST(Utf8, EscapesForeignTextForMessages) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Not Found: \"C:\\x\" \xC3\xA9", "Not Found: \"C:\\x\" \xC3\xA9"},
      {"a\nERROR forged\r\n", "a\\u{a}ERROR forged\\u{d}\\u{a}"},
      {std::string("\t\0", 2), "\\u{9}\\u{0}"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {"\xC2\x9B" "2J", "\\u{9b}2J"},  // C1 CSI
      // U+061C, U+200E, U+200F, U+202A, U+202E, U+2066, U+2069; U+2070 is none.
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xB0",
       "\\u{61c}\\u{200e}\\u{200f}\\u{202a}\\u{202e}\\u{2066}\\u{2069}\xE2\x81\xB0"},
      // U+2028, U+2029 and U+FEFF; U+200B is none.
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\xE2\x80\x8B", "\\u{2028}\\u{2029}\\u{feff}\xE2\x80\x8B"},
      {"a\xFF", "a\\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_message(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CountsScalarsAndUtf16Units) {
  struct Case {
    std::string text;
    std::size_t scalars;
    std::size_t utf16;
  };
  // U+1F600 lies above U+FFFF and takes a surrogate pair, hence 1 scalar but 2 units. FF FE is two
  // bad subparts and counts 2, while the cut-off E2 82 is one and counts 1.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"h\xC3\xA9llo", 5, 5},
      {"\xE2\x82\xAC", 1, 1},
      {"\xF0\x9F\x98\x80", 1, 2},
      {"a\xF0\x9F\x98\x80" "b", 3, 4},
      {"\xFF\xFE", 2, 2},
      {"\xE2\x82", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.scalars) << testing::PrintToString(c.text);
    EXPECT_EQ(utf16_length(c.text), c.utf16) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, AppendsEncodingsAndReplacesNonScalars) {
  struct Case {
    char32_t scalar;
    std::string bytes;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0x7FF, "\xDF\xBF"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The string is new for each row because append_utf8 adds to what is already there.
    std::string out;
    append_utf8(c.scalar, out);
    // The cast prints the scalar as a number; C++20 deletes stream output of char32_t to a narrow
    // stream.
    EXPECT_EQ(out, c.bytes) << static_cast<unsigned>(c.scalar);
  }
}

TEST(Utf8, CharBoundariesSnapDownAndUp) {
  const std::string text = "a\xE2\x82\xAC" "b";  // a, euro sign (3 bytes), b
  struct Case {
    std::size_t offset;
    bool boundary;
    std::size_t floor;
    std::size_t ceil;
  };
  // The euro sign fills offsets 1 to 3, so 2 and 3 snap down to 1 or up to 4. Offset 5 is the end
  // and counts as a boundary. Beyond it nothing does, and both directions give 5, so the upward
  // snap can return less than it was given.
  const Case cases[] = {
      {0, true, 0, 0},  {1, true, 1, 1},  {2, false, 1, 4}, {3, false, 1, 4},
      {4, true, 4, 4},  {5, true, 5, 5},  {6, false, 5, 5}, {100, false, 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_char_boundary(text, c.offset), c.boundary) << c.offset;
    EXPECT_EQ(floor_char_boundary(text, c.offset), c.floor) << c.offset;
    EXPECT_EQ(ceil_char_boundary(text, c.offset), c.ceil) << c.offset;
  }
}

}  // namespace
}  // namespace vesnar::platform::text
