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
//   find_pointer   RFC 6901 lookup that answers "not found" instead of throwing
//                  (pointer_tokens and pointer_array_index read pointers the
//                  same way for values of other models);
//   equal          structural equality in which 1 and 1.0 differ
//                  (nlohmann's operator== makes them equal).
//
// All functions are thread-safe and never throw (apart from running out of
// memory). None of them recurses natively over the value: reader, writer,
// equality and hash keep their own stacks, so a value of any depth built in
// memory is safe to write, compare and hash.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesnar::platform::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts: 512 nested
// containers read, 513 fail. Every recursive walk over JSON read from a
// package may rely on this bound. It leaves room for what packages honestly
// write: a catalog schema spends two levels ("properties" and the member)
// on each level of the entries it describes, so describing an entry nested
// as deep as TOML allows (128 levels) takes about 260; the schema compiler
// stops at 256 schema levels, about what 512 levels hold.
inline constexpr std::size_t kMaxNestingDepth = 512;

// A reader failure.
//
// `line` is one-based. `column` counts the characters consumed on that line,
// in UTF-16 code units (an invalid byte counts as one), up to and including
// the offending character; so `column - 1` is the zero-based character
// position of the offending character. At the end of the text nothing
// offends and `column` is the length of the last line: 0 when nothing was
// consumed on it (an empty text gives line 1, column 0; "[\n" gives line 2,
// column 0). A raw line feed inside a string is consumed as a line end, so it
// is reported at the start of the next line, column 0.
struct ReadError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;  // e.g. "EOF while parsing a value"

  // "{message} at line {line} column {column}"
  std::string display() const;
};

// Reads exactly one JSON value (RFC 8259) from the whole text: surrounding
// white space (space, tab, line feed, carriage return) allowed, nothing else.
//
// - Integers (no fraction, no exponent) that fit become unsigned 64-bit when
//   non-negative and signed 64-bit when negative ("-0" is the signed 0);
//   integers outside both ranges and all other numbers become doubles.
//   A number whose magnitude overflows a double fails ("number out of
//   range"); one that underflows reads as the nearest double (0 or subnormal).
// - Strings must be valid UTF-8; "\u" escapes must pair surrogates.
// - Duplicate object keys: the last one wins.
// - Nesting deeper than kMaxNestingDepth fails as a parse error ("arrays
//   and objects nest deeper than the limit of 512 levels"), reported at the
//   opening bracket that goes one level too deep.
//
// Messages (lower case apart from "EOF"): "EOF while parsing a value",
// "EOF while parsing a string", "EOF while parsing a list", "EOF while
// parsing an object", "expected value", "invalid literal", "expected `:`",
// "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
// "trailing comma", "trailing characters", "invalid escape", "invalid
// unicode code point", "lone leading surrogate in hex escape", "control
// character (\u0000-\u001F) found while parsing a string", "invalid UTF-8 in
// string", "invalid number", "number out of range", "arrays and objects nest
// deeper than the limit of 512 levels".
std::expected<Value, ReadError> read(std::string_view text);

// Compact JSON text: no white space, object keys in the value's order
// (sorted for Value), strings escaped as: \" \\ \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex), everything else (non-ASCII included)
// as UTF-8 bytes; an invalid UTF-8 sequence in a string is written as U+FFFD,
// one per bad byte, so the output is always valid JSON.
//
// Numbers: integers in decimal. A float is written from its shortest
// round-trip digits d1d2...dk with decimal exponent n (value = 0.d1...dk x 10^n):
//   k <= n <= 21   digits, n-k zeros, ".0"          1.0, 100000.0, 1e20 (21 digits)
//   0 < n < k      digits with "." after n of them   3.25, 1234.5
//   -6 < n <= 0    "0.", -n zeros, digits            0.5, 0.001, 0.000001
//   otherwise      d1 ["." d2...dk] "e" (n-1)        1e21, 1.5e-7, 1e100, 2.5e-300
// -0.0 writes "-0.0"; NaN and infinities write "null". Integral floats thus
// keep ".0" up to 1e21. This format is frozen: unit hashes depend on it.
std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);
std::string write_compact(const OrderedValue& value);

// Appends `text` as a JSON string literal (quotes included), escaped as above.
void write_string(std::string_view text, std::string& out);

// Appends a float in the format above.
void write_double(double number, std::string& out);

// RFC 6901 lookup. "" names the whole document. Returns nullptr when the
// pointer does not start with "/", names a missing member, an array index
// with a leading zero, "-", a non-number or an index past the end, or steps
// into a scalar. "~1" decodes to "/" and "~0" to "~"; any other "~" sequence
// names nothing. The result points into `root`.
const Value* find_pointer(const Value& root, std::string_view pointer);

// The reference tokens of a pointer as find_pointer reads them, decoded, in
// order: none for "", nothing for a pointer find_pointer finds nothing with
// whatever the document (no leading "/", a "~" not followed by "0" or "1").
std::optional<std::vector<std::string>> pointer_tokens(std::string_view pointer);

// One reference token decoded ("~1" -> "/", "~0" -> "~"); nothing when a
// "~" is followed by anything else or ends the token.
std::optional<std::string> decode_pointer_token(std::string_view token);

// A reference token as an array index: decimal digits without a leading
// zero that fit a size; nothing otherwise ("-" included).
std::optional<std::size_t> pointer_array_index(std::string_view token);

// Escapes one reference token for a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string escape_pointer_token(std::string_view token);

// Structural equality: same kind and equal content, objects member by
// member, arrays element by element. An integer never equals a float
// (1 != 1.0); signed and unsigned integers compare by value; -0.0 == 0.0;
// NaN equals NaN (so equal() is an equivalence and usable for keys).
bool equal(const Value& a, const Value& b);

// Hash consistent with equal(): equal values hash alike. Every part of a
// value (texts, numbers, kinds, sizes) goes through the process's keyed hash
// (platform/hash), so values chosen to share a bucket of a table keyed by
// this hash cannot be found from outside; the result differs from process
// to process.
std::size_t hash(const Value& value);

}  // namespace vesnar::platform::json
