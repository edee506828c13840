// platform/cel: dynamic values and evaluation errors.
//
// A Value is one of null, bool, int (signed 64-bit), uint (unsigned 64-bit),
// double, string (UTF-8), bytes, list, map, timestamp, duration, type, or an
// error. Errors are values: an evaluation step that fails yields an error
// value, and it travels on until something decides the result without it
// (`false && error` is false) or it becomes the result.
//
// Strings, bytes, lists, maps and errors are immutable and shared by
// reference count, so copying a Value never copies its contents and never
// allocates. Values are safe to read from several threads at once. A
// borrowed string (Value::borrowed_string) is not counted at all: it refers
// to text its creator keeps alive.
//
// Numbers: int, uint and double compare by numeric value in equality,
// ordering and `in` (1 == 1u == 1.0). int against uint is exact; an int or
// uint against a double compares as doubles once the double lies within the
// integer's range (so integers beyond 2^53 round, as in CEL's reference
// implementations). A map finds a key of any numeric kind by that value.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cel/ast.h"

namespace vesnar::platform::cel {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Timestamp,
  Duration,
  Type,
  Error,
};

// Name of a kind as CEL's type() reports it ("int", "google.protobuf.Timestamp",
// "null_type", ...); Error gives "error".
std::string_view kind_name(Kind kind);

// Seconds and nanoseconds since 1970-01-01T00:00:00Z; nanos in [0, 1e9).
// Valid range: years 0001 to 9999.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A signed span of time; seconds and nanos have the same sign (or are zero),
// |nanos| < 1e9, |seconds| <= 315576000000 (about 10000 years).
struct Duration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// A type value: the kind it denotes (type(1) is the type `int`).
struct TypeValue {
  Kind kind = Kind::Null;
  friend bool operator==(const TypeValue&, const TypeValue&) = default;
};

// What went wrong. The code lets callers tell errors apart; text() is the
// message shown to people.
enum class ErrorCode : std::uint8_t {
  NoSuchOverload,       // no implementation for these argument kinds
  ArgumentCount,        // a function called with the wrong number of arguments
  MissingKey,           // a map read with a key it lacks; Error::key names it
  UnboundIdentifier,    // a name bound to nothing
  UnknownFunction,      // a function name the environment does not define
  Overflow,             // integer arithmetic out of range
  DivideByZero,
  ModulusByZero,
  Range,                // a conversion or time value out of range
  InvalidArgument,      // index out of bounds, bad text for a conversion, ...
  DuplicateKey,         // a map literal repeating a key
  Function,             // a registered function's own failure; Error::function names it
  Limit,                // an evaluation limit was reached
};

struct Error {
  ErrorCode code = ErrorCode::InvalidArgument;
  std::string message;   // what failed, without the function name
  std::string function;  // the function that raised it, when one did
  std::string key;       // MissingKey: the key, as text
  NodeId node = 0;       // the syntax-tree node being evaluated, when known

  // The display text:
  //   Function:        "{function}: {message}"
  //   MissingKey:      "no such key: {key}"
  //   everything else: message
  std::string text() const;
};

class Value;
using List = std::vector<Value>;
class Map;

class Value {
 public:
  Value() = default;  // null

  static Value null() { return Value(); }
  static Value boolean(bool v) { return Value(Rep(std::in_place_index<1>, v)); }
  static Value integer(std::int64_t v) { return Value(Rep(std::in_place_index<2>, v)); }
  static Value uinteger(std::uint64_t v) { return Value(Rep(std::in_place_index<3>, v)); }
  static Value dbl(double v) { return Value(Rep(std::in_place_index<4>, v)); }
  static Value string(std::string v);
  // A string value that refers to `text` instead of copying it. The caller
  // keeps `text` alive and unchanged for as long as this value or any copy
  // of it (in a list, a map, a result) is in use.
  static Value borrowed_string(const std::string& text);
  static Value bytes(std::string v);
  static Value list(List items);
  static Value list(std::shared_ptr<const List> items);
  static Value map(Map m);
  static Value map(std::shared_ptr<const Map> m);
  static Value timestamp(Timestamp t) { return Value(Rep(std::in_place_index<9>, t)); }
  static Value duration(Duration d) { return Value(Rep(std::in_place_index<10>, d)); }
  static Value type(Kind k) { return Value(Rep(std::in_place_index<11>, TypeValue{k})); }
  static Value error(Error e);
  static Value error(ErrorCode code, std::string message);

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_error() const { return kind() == Kind::Error; }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors: each requires the matching kind; a wrong kind is a caller
  // bug and throws std::bad_variant_access.
  bool as_bool() const { return std::get<1>(rep_); }
  std::int64_t as_int() const { return std::get<2>(rep_); }
  std::uint64_t as_uint() const { return std::get<3>(rep_); }
  double as_double() const { return std::get<4>(rep_); }
  const std::string& as_string() const { return *std::get<5>(rep_).text; }
  const std::string& as_bytes() const { return *std::get<6>(rep_).text; }
  const List& as_list() const { return *std::get<7>(rep_); }
  const Map& as_map() const { return *std::get<8>(rep_); }
  Timestamp as_timestamp() const { return std::get<9>(rep_); }
  Duration as_duration() const { return std::get<10>(rep_); }
  Kind as_type() const { return std::get<11>(rep_).kind; }
  const Error& as_error() const { return *std::get<12>(rep_); }

  // Shared handles, to build derived values without copying contents.
  const std::shared_ptr<const List>& list_ptr() const { return std::get<7>(rep_); }
  const std::shared_ptr<const Map>& map_ptr() const { return std::get<8>(rep_); }

 private:
  struct Text {
    std::shared_ptr<const std::string> text;
  };
  using Rep = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Text, Text,
                           std::shared_ptr<const List>, std::shared_ptr<const Map>, Timestamp, Duration,
                           TypeValue, std::shared_ptr<const Error>>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

// CEL equality (`==`): numbers by numeric value across int, uint and double
// (NaN equals nothing), lists element-wise, maps by key set and values, other
// kinds by content; values of different kinds are unequal. Neither operand
// may be an error (asserted); comparing with an error is the caller's case.
bool equals(const Value& a, const Value& b);

// CEL ordering for `<` and friends: numbers across kinds, strings and bytes
// bytewise, bools (false < true), timestamps, durations. Returns nullopt when
// the two kinds have no ordering (lists, maps, null, mixed kinds) and
// std::partial_ordering::unordered for NaN.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b);

// An immutable map. Keys are bool, int, uint or string; numeric keys find
// each other by value (a uint key 1 is found by int 1 and double 1.0).
// Iteration follows insertion order. Lookup is linear for small maps and
// hashed beyond kIndexThreshold entries.
class Map {
 public:
  static constexpr std::size_t kIndexThreshold = 8;

  Map() = default;
  // Fails (returns the key's text) when a key repeats or is not of a key kind.
  static std::optional<Map> from_entries(std::vector<std::pair<Value, Value>> entries, std::string* bad_key);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // nullptr when absent.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Value, Value>> entries_;
  // Hash of key -> entry positions, only for maps above the threshold.
  std::vector<std::uint32_t> buckets_;
  std::vector<std::uint32_t> chain_;
};

// A key's display text: a string as is, numbers in decimal, bools as
// true/false.
std::string key_text(const Value& key);

// Text of a value for messages (strings quoted, lists and maps spelled out).
std::string debug_string(const Value& value);

}  // namespace vesnar::platform::cel
