// platform/toml value: the plain TOML value model of the reader and writer.
//
// Seven kinds: string, integer, float, boolean, date-time, array, table.
// Unlike the spanned tree (spans.h) this model keeps date-times: the four
// TOML forms (offset date-time, local date-time, local date, local time) are
// kept as the literal text they were read from, so writing a document back
// reproduces each one exactly as it stood. Tables are ordered by key name,
// bytewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesnar::platform::toml {

class SpannedValue;

enum class DateTimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// A date-time literal. `text` is the literal as read (for example
// "1979-05-27 07:32:00z"); the parser has checked it, so it is always valid
// TOML of its kind.
struct DateTime {
  DateTimeKind kind = DateTimeKind::LocalDate;
  std::string text;

  // RFC 3339 spelling: "T" between date and time, upper-case "Z", and the
  // fraction of a second without trailing zeros (".600" -> ".6", ".0" -> "").
  // Two date-times are equal when kind and canonical text are equal.
  std::string canonical() const;

  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.kind == b.kind && a.canonical() == b.canonical();
  }
};

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Data = std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table>;
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

  Value() : data_(Table{}) {}
  Value(Data data) : data_(std::move(data)) {}  // NOLINT: implicit on purpose
  Value(const char* text) : data_(std::string(text)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  Data& data() noexcept { return data_; }

  bool is_table() const noexcept { return kind() == Kind::Table; }
  bool is_array() const noexcept { return kind() == Kind::Array; }

  // Checked views: nullptr when the value is of another kind.
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  const std::int64_t* as_integer() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const double* as_float() const noexcept { return std::get_if<double>(&data_); }
  const bool* as_boolean() const noexcept { return std::get_if<bool>(&data_); }
  const DateTime* as_date_time() const noexcept { return std::get_if<DateTime>(&data_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  const Table* as_table() const noexcept { return std::get_if<Table>(&data_); }
  Table* as_table() noexcept { return std::get_if<Table>(&data_); }

  // Member of a table by key name; nullptr when absent or not a table.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // TOML value equality: same kind and equal value; an integer never equals a
  // float; floats compare numerically (so nan != nan and -0.0 == 0.0);
  // arrays element by element, tables key by key.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct ParserAccess;
  Data data_;
  std::uint8_t origin_ = 0;  // how the parser made a table; ignored by ==
};

// A hash that agrees with ==: equal values hash alike (-0.0 and 0.0, two
// spellings of one date-time), so values can be looked up in hashed sets.
// Texts and numbers go through the process's keyed hash (platform/hash),
// so a package cannot choose values that share a bucket; the result
// differs from process to process.
// Recursion follows the value's nesting, bounded by the parser's cap for
// any parsed document.
std::size_t hash_value(const Value& value);

// Whether the value holds a nan, alone or anywhere inside it: such a value
// equals nothing, itself included, so a hashed set need neither keep it
// nor look for it (every copy of it hashes alike, so kept, they would all
// share one bucket and each lookup would compare with every one).
bool equals_nothing(const Value& value);

// The plain value of a spanned value: spans dropped, everything else kept.
// Recursion is bounded by the parser's nesting cap, which every spanned tree
// already satisfies.
Value to_plain(const SpannedValue& value);

}  // namespace vesnar::platform::toml
