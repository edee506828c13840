// platform/json_schema: exact decimals of JSON numbers (see decimal.h).
#include "platform/json_schema/decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vesnar::platform::json_schema {
namespace {

Decimal normalized(std::uint64_t coefficient, int exponent) {
  if (coefficient == 0) return {};
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  return {coefficient, exponent};
}

// The shortest round-trip digits of a finite double: "d.ddde+XX" read
// back as digits and exponent.
Decimal decimal_of_double(double number) {
  char buffer[40];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(number), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::uint64_t coefficient = 0;
  int fraction_digits = 0;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    coefficient = coefficient * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (after_point) ++fraction_digits;
  }
  int exponent = 0;
  const char* e = text.data() + i + 1;
  if (*e == '+') ++e;
  std::from_chars(e, text.data() + text.size(), exponent);
  return normalized(coefficient, exponent - fraction_digits);
}

struct Factored {
  int twos = 0;
  int fives = 0;
  std::uint64_t rest = 1;  // the part prime to 10
};

Factored factor_ten(std::uint64_t n) {
  Factored f;
  while (n % 2 == 0) {
    n /= 2;
    ++f.twos;
  }
  while (n % 5 == 0) {
    n /= 5;
    ++f.fives;
  }
  f.rest = n;
  return f;
}

}  // namespace

std::optional<Decimal> decimal_of(const json::Value& number) {
  if (number.is_number_unsigned()) return normalized(number.get<std::uint64_t>(), 0);
  if (number.is_number_integer()) {
    const std::int64_t i = number.get<std::int64_t>();
    // Through unsigned: the magnitude of INT64_MIN is no int64.
    const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return normalized(magnitude, 0);
  }
  if (!number.is_number_float()) return std::nullopt;
  const double d = number.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return decimal_of_double(d);
}

bool is_multiple_of(const Decimal& value, const Decimal& divisor) {
  if (divisor.coefficient == 0) return false;
  if (value.coefficient == 0) return true;
  const int shift = value.exponent - divisor.exponent;
  if (shift >= 0) {
    // Does the divisor's coefficient divide value.coefficient x 10^shift?
    // The power of ten supplies only twos and fives, so the rest of the
    // divisor must divide the value's coefficient, and each of its twos and
    // fives must come from one or the other: no huge power is ever built.
    const Factored d = factor_ten(divisor.coefficient);
    if (value.coefficient % d.rest != 0) return false;
    const Factored v = factor_ten(value.coefficient);
    return d.twos <= v.twos + shift && d.fives <= v.fives + shift;
  }
  // The divisor's coefficient x 10^-shift must divide the value's; past it
  // (at most 20 steps up, whatever the exponents) it cannot.
  unsigned __int128 scaled = divisor.coefficient;
  for (int i = 0; i < -shift; ++i) {
    scaled *= 10;
    if (scaled > value.coefficient) return false;
  }
  return value.coefficient % scaled == 0;
}

}  // namespace vesnar::platform::json_schema
