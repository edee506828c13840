// platform/toml writer: a plain value tree back into TOML text.
//
// Layout: the direct members of a table that are neither tables nor arrays of
// tables come first, as `key = value` lines in key order; then each sub-table
// as a [header] section and each array of tables as [[header]] sections, in
// key order. Keys are bare when they can be, otherwise basic strings. Strings
// are basic strings (control characters escaped, everything else kept as
// UTF-8); integers are decimal; floats are the shortest text that reads back
// to the same double (always with a "." or an exponent; nan, inf, -inf);
// date-times are written exactly as their text. Tables inside arrays that
// also hold other values are written as inline tables. Comments of a parsed
// document are not kept.
//
// Guarantee: parse(write(v)) == v for every table v that write accepts, and
// writing that result again gives the same bytes.
//
// Example: write(Table{{"b", 1}, {"a", Table{{"x", "y"}}}}) gives
//   "b = 1\n\n[a]\nx = \"y\"\n"
#pragma once

#include <expected>
#include <string>

#include "platform/toml/value.h"

namespace vesnar::platform::toml {

struct WriteError {
  std::string message;  // "the root of a TOML document must be a table",
                        // "tables and arrays nest deeper than the limit of
                        // 128 levels"
};

// The TOML text of `root`, which must be a table nested no deeper than
// kMaxNestingDepth (parser.h).
std::expected<std::string, WriteError> write(const Value& root);

// One value as it would stand after "key = ": strings quoted, tables as
// inline tables. Fails only with "tables and arrays nest deeper than the
// limit of 128 levels".
//   write_inline_value(Value("c")) gives "\"c\"", of Array{1, 2} "[1, 2]"
std::expected<std::string, WriteError> write_inline_value(const Value& value);

}  // namespace vesnar::platform::toml
