// platform/text/utf8: decoding UTF-8 one scalar value at a time, validation,
// lossy decoding, and counting in scalar values and UTF-16 code units.
//
// Invariant kept by every function here: an ill-formed byte sequence is never
// read past the text, and it is taken as the *maximal subpart* that Unicode
// recommends (the longest prefix of a well-formed sequence, at least one
// byte). Lossy decoding and the counters therefore agree on how many
// replacement characters (U+FFFD) an invalid text stands for.
//
// All functions are pure, thread-safe and never throw (except std::bad_alloc
// from the functions that return a std::string). Every one runs in time
// linear in the bytes it looks at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesnar::platform::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding.
struct Decoded {
  char32_t scalar = 0;     // the scalar value; kReplacementCharacter when !valid
  std::size_t length = 0;  // bytes consumed, 1 to 4; 0 only at the end of the text
  bool valid = false;      // false for an ill-formed sequence (its maximal subpart)
};

// Decodes the sequence starting at byte `offset`. At or past the end of the
// text returns {0, 0, false}. Rejects overlong forms, surrogates (U+D800 to
// U+DFFF) and values above U+10FFFF; a rejected sequence consumes its maximal
// subpart (for example "\xE2\x82" followed by "A" consumes two bytes).
Decoded decode_utf8(std::string_view text, std::size_t offset) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Byte offset of the first ill-formed sequence, or text.size() when valid.
std::size_t first_invalid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence (maximal subpart) replaced by
// U+FFFD, encoded as UTF-8. A valid text comes back unchanged.
//   decode_lossy("a\xFF" "b") == "a\xEF\xBF\xBD" "b"
std::string decode_lossy(std::string_view bytes);

// Characters a message never holds as they are: controls (C0, DEL, C1),
// the line and paragraph separators (which break a line where a reader
// splits on them), the byte order mark, and the bidirectional formatting
// characters, which reorder the text after them on display.
bool must_escape(char32_t c) noexcept;

// The text in double quotes for messages, escaped: \" \\ \t \r \n \0,
// other control characters (C0, DEL, C1), the line and paragraph separators
// (U+2028, U+2029), the byte order mark (U+FEFF) and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) as \u{hex}, bytes that are not UTF-8 as \xHH.
//   quoted_debug("a\"b\x1b") == "\"a\\\"b\\u{1b}\""
std::string quoted_debug(std::string_view bytes);

// Text from elsewhere (a server's words) made safe to show inside a
// one-line message: the characters quoted_debug writes as \u{hex}, tab, CR,
// LF and NUL included, are written so, and bytes that are not UTF-8 as
// \xHH; everything else, a backslash and a quote included, as it stands.
// Nothing left can start a line, colour or move a terminal's text, or turn
// the order of what follows around.
//   escaped_for_message("a\nb\x1b[31m") == "a\\u{a}b\\u{1b}[31m"
std::string escaped_for_message(std::string_view bytes);

// Appends the UTF-8 encoding of `scalar`. A surrogate or a value above
// U+10FFFF is written as U+FFFD.
void append_utf8(char32_t scalar, std::string& out);

// Number of scalar values (an ill-formed sequence counts as one).
//   count_scalars("h\xC3\xA9llo") == 5
std::size_t count_scalars(std::string_view text) noexcept;

// Number of UTF-16 code units the text takes: two for a scalar above U+FFFF,
// one for every other scalar and for every ill-formed sequence (it becomes
// U+FFFD).
std::size_t utf16_length(std::string_view text) noexcept;

// UTF-16 code units of one scalar: 2 above U+FFFF, else 1.
constexpr std::size_t utf16_units(char32_t scalar) noexcept { return scalar > 0xFFFF ? 2 : 1; }

// True when `offset` is 0, text.size(), or the offset of a byte that is not
// a UTF-8 continuation byte (10xxxxxx). Offsets past the end are false.
bool is_char_boundary(std::string_view text, std::size_t offset) noexcept;

// The offset clamped to the text, then moved down (floor) or up (ceil) to the
// nearest character boundary. Both stop after at most three steps.
std::size_t floor_char_boundary(std::string_view text, std::size_t offset) noexcept;
std::size_t ceil_char_boundary(std::string_view text, std::size_t offset) noexcept;

}  // namespace vesnar::platform::text
