// platform/toml parser: TOML 1.0 documents into spanned or plain values.
//
//   parse_spanned(text)  the package-document reader: six kinds, every value
//                        and key with its byte span (spans.h says where each
//                        span lies); a date-time literal is an error whose span
//                        covers the literal, because package documents have no
//                        date-time kind.
//   parse(text)          the plain reader (value.h): the same grammar, and the
//                        four date-time forms kept as written.
//
// Both accept exactly TOML 1.0 and refuse everything else with one error.
// Decisions shared by both:
//   - A UTF-8 byte-order mark at the very start is skipped; spans still count
//     from the first byte of the text, the mark included. A mark anywhere
//     else is an error like any other stray character.
//   - The text must be valid UTF-8 (checked in strings and comments; all other
//     places accept ASCII only).
//   - Nesting is capped at kMaxNestingDepth levels. A level is a table or
//     array the value sits in, however it was written: [a.b.c] headers,
//     dotted keys a.b.c = 1, inline tables and arrays all count alike. Deeper
//     input fails with "tables and arrays nest deeper than the limit of 128
//     levels", never a crash.
//
// Example:
//   auto doc = parse_spanned("a = \"xy\"\n");
//   doc->find("a")->value.span()   // {5, 7}: x and y, without the quotes
//   doc->find("a")->key_span       // {0, 1}
//   parse_spanned("a = 1979-05-27\n").error().display()
//     // "date-time values are not supported at line 1 column 5", span {4, 14}
//
// Thread-safe; never throws (allocation failure aside).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/toml/spans.h"
#include "platform/toml/value.h"

namespace vesnar::platform::toml {

// Deepest nesting of tables and arrays a document may have (the root table
// is level 0). Every recursive walk over a parsed tree may rely on it.
inline constexpr std::size_t kMaxNestingDepth = 128;

// The one error of a failed parse. `span` covers the offending text (it may be
// empty, for example at the end of the text); `position` is where it starts.
struct ParseError {
  Span span;
  std::string message;  // e.g. "expected `=` after a key"
  LineColumn position;

  // "{message} at line {line} column {column}"
  std::string display() const;
};

// Parses one TOML document. On success the result is the root table, whose
// span is the whole text.
std::expected<SpannedValue, ParseError> parse_spanned(std::string_view text);

// Parses one TOML document into the plain model. The result is a table.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace vesnar::platform::toml
