// platform/text/excerpt: a short piece of text from elsewhere (a server's
// body, a tool's error output, a name read from an archive) made fit to
// quote inside a one-line message. Such text is not ours: it may be huge,
// not UTF-8, or hold controls that start lines, recolour a terminal or turn
// the order of what follows around; a message takes a bounded excerpt of
// it, escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesnar::platform::text {

// Bytes of foreign text a message quotes. Escaping writes a byte as at most
// six characters ("\u{1b}"), so an excerpt stays under 1,600 characters.
inline constexpr std::size_t kExcerptBytes = 256;

// The first `max_bytes` bytes of the text, decoded as UTF-8 with U+FFFD for
// ill-formed sequences (a character cut at the end is one of them), trimmed
// of Unicode white space at both ends and escaped by escaped_for_message
// (line breaks, terminal controls and bidirectional formatting characters as
// \u{hex}). Linear in `max_bytes`, whatever the text's length.
//   excerpt_for_message("  a\x1b[31m\r\nb  ") == "a\\u{1b}[31m\\u{d}\\u{a}b"
std::string excerpt_for_message(std::string_view bytes, std::size_t max_bytes = kExcerptBytes);

// What ends an excerpt of a value that stops short of the value's end.
inline constexpr std::string_view kExcerptCut = "...";

// A value's text (a string a caller gave, the JSON form of a result) as a
// message quotes it: escaped as escaped_for_message, whole when it has at
// most `max_bytes` bytes, else its first `max_bytes` bytes cut back to the
// start of a character and followed by kExcerptCut. White space is part of
// a value, so nothing is trimmed: a short text without characters to escape
// is quoted exactly as it is. Linear in `max_bytes`, whatever the text's
// length.
//   value_excerpt(" +1") == " +1"
//   value_excerpt("ab\ncd", 3) == "ab\\u{a}..."
std::string value_excerpt(std::string_view bytes, std::size_t max_bytes = kExcerptBytes);

}  // namespace vesnar::platform::text
