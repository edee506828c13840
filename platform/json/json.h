// platform/json: the JSON layer every part of the system shares.
//
// The value model is nlohmann::json (`Value`): objects keep their members
// sorted by key bytes, and integers read as signed 64-bit, unsigned 64-bit or
// floating point stay apart. This header adds what the value model lacks:
//
//   read()         a strict reader of one whole text, with positioned errors
//                  and a nesting cap (never a stack overflow);
//   write_compact  a compact writer whose string escaping and number format
//                  are frozen (hashes and messages depend on them);
//   find_pointer   RFC 6901 lookup that answers "not found" instead of throwing;
//   equal          structural equality in which 1 and 1.0 differ
//                  (nlohmann's operator== makes them equal).
//
// All functions are thread-safe and never throw.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesnar::platform::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts. Every recursive
// walk over JSON read from a package may rely on this bound.
inline constexpr std::size_t kMaxNestingDepth = 128;

// A reader failure. `line` is one-based. `column` is one-based, counting
// characters consumed on that line, and 0 when nothing was consumed on the
// failing line (for example an unexpected end right after a line feed).
struct ReadError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;  // e.g. "EOF while parsing a value"

  // "{message} at line {line} column {column}"
  std::string display() const;
};

// Reads exactly one JSON value from the whole text (surrounding white space
// allowed, nothing else). Integers that fit become signed (negative) or
// unsigned (non-negative) 64-bit integers; other numbers become doubles.
// Duplicate object keys: the last one wins. Nesting deeper than
// kMaxNestingDepth fails as a parse error.
std::expected<Value, ReadError> read(std::string_view text);

// Compact JSON text: no white space, object keys in the value's order
// (sorted for Value), strings escaped as: \" \\ \b \f \n \r \t, other control
// characters as \u00XX, everything else (non-ASCII included) as UTF-8 bytes.
// Floats: integral values keep ".0" (1.0), others the shortest text that
// reads back to the same double (0.1, 1e+100 as "1e100"), NaN/inf as "null".
std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);
std::string write_compact(const OrderedValue& value);

// Appends `text` as a JSON string literal (quotes included), escaped as above.
void write_string(std::string_view text, std::string& out);

// RFC 6901 lookup. "" names the whole document. Returns nullptr when the
// pointer does not start with "/", names a missing member, an array index
// with a leading zero, "-", a non-number or an index past the end, or steps
// into a scalar. "~1" decodes to "/" and "~0" to "~"; any other "~" sequence
// names nothing.
const Value* find_pointer(const Value& root, std::string_view pointer);

// Escapes one reference token for a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string escape_pointer_token(std::string_view token);

// Structural equality: same kind and equal content, objects member by
// member, arrays element by element. An integer never equals a float
// (1 != 1.0); signed and unsigned integers compare by value; -0.0 == 0.0.
bool equal(const Value& a, const Value& b);

// Hash consistent with equal().
std::size_t hash(const Value& value);

}  // namespace vesnar::platform::json
