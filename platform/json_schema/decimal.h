// platform/json_schema: JSON numbers read as exact decimals, for "multipleOf".
//
// A number is taken as the decimal it was written as: an integer (i64 or
// u64) as its exact value, a float by the shortest text that reads back as
// the same double, so 1000000000000000.8 is 10000000000000008 x 10^-1 and
// not the binary fraction the double holds. Divisibility is then decided
// exactly, however large the quotient: no tolerance ever turns a
// non-multiple into a multiple.
//
// Cost: a few dozen integer operations, whatever the exponents (1e308 of
// 1e-308 builds no 617-digit number). Pure, thread-safe, no allocation.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/json/json.h"

namespace vesnar::platform::json_schema {

// The magnitude of a number: coefficient x 10^exponent, the coefficient
// without trailing zeros (0 for zero, with exponent 0). A double has at
// most 17 significant digits and a 64-bit integer at most 20, so the
// coefficient always fits.
struct Decimal {
  std::uint64_t coefficient = 0;
  int exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The decimal of a JSON number (the sign is dropped: it does not change
// whether one number is a multiple of another). Nothing for a value that
// is not a number, or for a double that is not finite.
//   decimal_of(Value(-0.0075))           == Decimal{75, -4}
//   decimal_of(Value(1e308))             == Decimal{1, 308}
//   decimal_of(Value(18446744073709551615u)) == Decimal{18446744073709551615u, 0}
std::optional<Decimal> decimal_of(const json::Value& number);

// Whether `value` is an integer multiple of `divisor` (value / divisor has
// no fractional part). Zero is a multiple of every non-zero divisor; no
// number is a multiple of zero.
//   is_multiple_of({45, -1}, {15, -1})  == true    4.5 of 1.5
//   is_multiple_of({75, -4}, {1, -4})   == true    0.0075 of 0.0001
//   is_multiple_of({10000000000000008, -1}, {5, -1}) == false
bool is_multiple_of(const Decimal& value, const Decimal& divisor);

}  // namespace vesnar::platform::json_schema
