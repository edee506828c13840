// platform/toml spans: the spanned value tree of a parsed TOML document.
//
// Positions are half-open byte offsets [start, end) into the text exactly as
// it was handed to the parser (a leading byte-order mark included). One
// function, line_column(), turns an offset into a one-based line and column;
// everything else speaks in bytes.
//
// A spanned value has one of six kinds: string, integer, float, boolean,
// array, table. There is deliberately no date-time kind: package documents
// never hold date-times, and the spanned parser refuses them (see parser.h).
//
// Where each span lies (decided once; tests hold it):
//   string          only its characters, between the delimiters, as written
//                   (escapes not decoded); for a multi-line string, from just
//                   after the newline that is trimmed after the opening quotes
//   integer, float,
//   boolean         the literal as written, sign included
//   array           "[" through "]"
//   inline table    "{" through "}"
//   [t]             the whole header, "[" through "]", so an empty table still
//                   locates at its header
//   [[t]] element   the element's whole header "[[" through "]]"; the array of
//                   tables itself takes the header of its first element
//   root table      the whole text [0, size)
//   implicit table  a table that only exists because a header or a dotted key
//                   passes through it ([a.b] makes a; a.b = 1 makes a) takes
//                   the span of the key segment that first named it; a header
//                   [a] defining it later moves its span to that header (its
//                   key keeps the span of the segment that first named it)
//   key             a bare key: its characters; a quoted key: the key as
//                   written, quotes included (a key is never widened later, and
//                   "" must still have a place); for a dotted key each segment
//                   has its own span
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesnar::platform::toml {

// Half-open byte range [start, end) into the parsed text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

// One-based line and column of a byte offset. Lines end at a line feed;
// columns count Unicode code points from the start of the line, so a
// carriage return before a line feed is the last column of its line. An
// offset past the end is taken as the end.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::size_t offset);

class SpannedValue;
struct SpannedMember;

// Tables are ordered by key name, bytewise (std::string compares bytes as
// unsigned chars), and looked up by name.
using SpannedTable = std::map<std::string, SpannedMember, std::less<>>;
using SpannedArray = std::vector<SpannedValue>;

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Array, Table };

// Name of a kind as used in messages: "string", "integer", "float",
// "boolean", "array", "table".
std::string_view kind_name(Kind kind);

// A value with the span of its text. The tree owns all its texts; nothing
// refers back into the parsed document.
class SpannedValue {
 public:
  using Data = std::variant<std::string, std::int64_t, double, bool, SpannedArray, SpannedTable>;

  SpannedValue() : data_(SpannedTable{}) {}
  SpannedValue(Span span, Data data) : span_(span), data_(std::move(data)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  Span span() const noexcept { return span_; }
  const Data& data() const noexcept { return data_; }

  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_integer() const noexcept { return kind() == Kind::Integer; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_boolean() const noexcept { return kind() == Kind::Boolean; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_table() const noexcept { return kind() == Kind::Table; }

  // Checked views: nullptr when the value is of another kind.
  const std::string* as_string() const noexcept;
  const std::int64_t* as_integer() const noexcept;
  const double* as_float() const noexcept;
  const bool* as_boolean() const noexcept;
  const SpannedArray* as_array() const noexcept;
  const SpannedTable* as_table() const noexcept;

  // Member of a table by key name; nullptr when absent or not a table.
  const SpannedMember* find(std::string_view key) const;

 private:
  friend struct ParserAccess;
  Span span_;
  Data data_;
  std::uint8_t origin_ = 0;  // how the parser made a table; meaningless after parsing
};

// A table member: the key's span and the value. The key's name is the map key.
struct SpannedMember {
  Span key_span;
  SpannedValue value;
};

// Defined here, where SpannedMember is complete.
inline const std::string* SpannedValue::as_string() const noexcept { return std::get_if<std::string>(&data_); }
inline const std::int64_t* SpannedValue::as_integer() const noexcept { return std::get_if<std::int64_t>(&data_); }
inline const double* SpannedValue::as_float() const noexcept { return std::get_if<double>(&data_); }
inline const bool* SpannedValue::as_boolean() const noexcept { return std::get_if<bool>(&data_); }
inline const SpannedArray* SpannedValue::as_array() const noexcept { return std::get_if<SpannedArray>(&data_); }
inline const SpannedTable* SpannedValue::as_table() const noexcept { return std::get_if<SpannedTable>(&data_); }

}  // namespace vesnar::platform::toml
