// Text a script wrote, as it leaves the sandbox: what `print` writes, the
// text of a script's error, a finding's message, a rule's title and help,
// and the script's words that registration messages quote. All of it goes
// through the one escaping here, so that a script can neither move a
// terminal's cursor, colour or clear its screen, start a line of its own
// inside another's, nor make a line read in another order than it was
// written, wherever its text is shown.
//
// Escaped, one "\xHH" (lower-case hex) per byte: bytes that are not UTF-8,
// control characters other than tab (C0 with line feed, carriage return and
// NUL, DEL, C1), and the characters that change how the text after them is
// laid out or read: U+061C, U+200E and U+200F, the line and paragraph
// separators U+2028 and U+2029, the bidirectional embeddings, overrides and
// isolates U+202A to U+202E and U+2066 to U+2069, and U+FEFF. Everything
// else, a backslash included, is kept as it is, so escaped text escapes to
// itself.
//   escaped_script_text("a\nb\x1b[31m\u202e") == "a\\x0ab\\x1b[31m\\xe2\\x80\\xae"
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace vesnar::lua_lint {

// Whether the character decoded is written escaped.
bool escaped_in_script_text(const platform::text::Decoded& decoded) noexcept;

// The escape of one byte: "\x" and its two digits.
std::array<char, 4> script_text_byte_escape(char byte) noexcept;

// Calls `put(unit)` with each unit of the escaped text in order (a character
// kept as it is, or the escape of one byte), and stops at the first `put`
// that returns false; returns whether every unit was put. For writers that
// stop at a budget without cutting an escape.
template <typename Put>
bool put_script_text(std::string_view bytes, Put&& put) {
  for (std::size_t at = 0; at < bytes.size();) {
    const platform::text::Decoded decoded = platform::text::decode_utf8(bytes, at);
    const std::string_view unit = bytes.substr(at, decoded.length);
    if (!escaped_in_script_text(decoded)) {
      if (!put(unit)) return false;
    } else {
      for (const char byte : unit) {
        const std::array<char, 4> escape = script_text_byte_escape(byte);
        if (!put(std::string_view(escape.data(), escape.size()))) return false;
      }
    }
    at += decoded.length;
  }
  return true;
}

// The whole text escaped.
std::string escaped_script_text(std::string_view bytes);

}  // namespace vesnar::lua_lint
