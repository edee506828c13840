// platform/text/white_space: the Unicode White_Space property and trimming
// by it.
//
// White_Space is the fixed set of 25 code points: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. Texts are UTF-8; an ill-formed sequence is never white space, so
// trimming stops at it.
//
// All functions are pure, thread-safe, never throw, and run in time linear in
// the bytes they look at. The trimming functions return views into their
// argument.
#pragma once

#include <string_view>

namespace vesnar::platform::text {

// True for the 25 White_Space code points listed above.
constexpr bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text without its leading and/or trailing white space.
//   trim_white_space("\u3000 a b\t") == "a b"
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text) noexcept;

// True when some character of the text is white space.
bool contains_white_space(std::string_view text) noexcept;

// The first white-space-separated word of the text (empty when blank).
//   first_word("  abc def") == "abc"
std::string_view first_word(std::string_view text) noexcept;

}  // namespace vesnar::platform::text
