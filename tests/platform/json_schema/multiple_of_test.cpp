// "multipleOf" decided on the numbers as written: integers exactly, floats by
// their shortest round-trip text, whatever the size of the quotient.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json_schema/decimal.h"
#include "platform/json_schema/json_schema.h"

namespace js = vesnar::platform::json_schema;
using js::Value;

namespace {

struct Case {
  const char* divisor;
  const char* instance;
  bool valid;
};

bool valid_under(const char* divisor, const char* instance) {
  auto v = js::Validator::build(Value::parse(std::string(R"({"multipleOf": )") + divisor + "}"), {});
  EXPECT_TRUE(v.has_value()) << divisor;
  return v && (*v)->is_valid(Value::parse(instance));
}

TEST(MultipleOf, DecidesOnTheNumbersAsWritten) {
  const Case cases[] = {
      // Small decimals whose binary doubles are not exact multiples.
      {"0.0001", "0.0075", true},
      {"0.0001", "0.00751", false},
      {"1e-08", "-0.25", true},
      {"1.5", "4.5", true},
      {"1.5", "-4.5", true},
      {"1.5", "35", false},
      {"0.1", "0.3", true},
      {"0.01", "19.99", true},
      {"0.01", "19.999", false},
      {"1e-8", "12391239123", true},
      {"0.123456789", "1e308", false},
      // Zero is a multiple of anything.
      {"1.5", "0", true},
      {"3", "-0.0", true},
      // Quotients past a double's precision: a non-multiple stays one.
      {"0.5", "1000000000000000.8", false},
      {"0.5", "600000000000000.3", false},
      {"0.5", "2251799813685248.5", true},
      {"1.5", "2251799813685248.5", false},
      {"0.7", "123456789012345.6", true},
      {"0.7", "123456789012345.7", false},
      // 64-bit integers exactly, against integer and float divisors.
      {"2.0", "9007199254740993", false},
      {"0.5", "9007199254740993", true},
      {"3", "18446744073709551615", true},
      {"1e-5", "18446744073709551615", true},
      {"0.7", "18446744073709551615", false},
      {"3", "-9223372036854775808", false},
      {"1.6", "-9223372036854775808", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "9223372036854775808", false},
      // Exponents at the ends of the double range.
      {"1e-308", "1e308", true},
      {"1e308", "1e-308", false},
      {"2", "1.7976931348623157e308", true},
      {"5e-324", "5e-324", true},
      {"5e-324", "1e-323", true},
      {"1e-300", "0.1", true},
      {"0.5", "1e308", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_under(c.divisor, c.instance), c.valid) << c.instance << " of " << c.divisor;
  }
}

// The plain way: both coefficients brought to the smaller exponent, then
// one remainder. Only for cases where that fits in 128 bits.
bool reference_multiple(std::uint64_t value, int value_exp, std::uint64_t divisor, int divisor_exp) {
  const int low = std::min(value_exp, divisor_exp);
  unsigned __int128 x = value;
  unsigned __int128 m = divisor;
  for (int i = low; i < value_exp; ++i) x *= 10;
  for (int i = low; i < divisor_exp; ++i) m *= 10;
  return x % m == 0;
}

std::string written(std::uint64_t coefficient, int exponent, bool negative) {
  std::string text = negative ? "-" : "";
  text += std::to_string(coefficient);
  if (exponent != 0) text += fmt::format("e{}", exponent);
  return text;
}

// Random numbers of at most 15 significant digits (so a double's shortest
// text is the number as written), half of them built as multiples or as a
// multiple plus or minus one unit of the last digit, with quotients up to
// 10^37; each against the exact remainder of the scaled integers.
TEST(MultipleOf, AgreesWithExactArithmeticOnRandomNumbers) {
  std::mt19937_64 random(20240611);
  auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  int multiples = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::uint64_t divisor = 1 + below(round % 2 ? 1000 : 1000000);
    const int divisor_exp = between(-12, 4);
    std::uint64_t value;
    int value_exp;
    if (round % 4 < 2) {
      value = divisor * (1 + below(100000000));
      if (round % 4 == 1) value = below(2) ? value + 1 : value - 1;
      value_exp = divisor_exp + between(-2, 14);
    } else {
      value = below(1000000000000000);
      value_exp = between(-14, divisor_exp + 22);  // the scaled value stays below 10^38
    }
    const bool expected = reference_multiple(value, value_exp, divisor, divisor_exp);
    multiples += expected;
    const std::string value_text = written(value, value_exp, below(2));
    const std::string divisor_text = written(divisor, divisor_exp, false);
    const auto x = js::decimal_of(Value::parse(value_text));
    const auto m = js::decimal_of(Value::parse(divisor_text));
    ASSERT_TRUE(x && m) << value_text << " of " << divisor_text;
    EXPECT_EQ(js::is_multiple_of(*x, *m), expected) << value_text << " of " << divisor_text;
  }
  // Both answers are well represented.
  EXPECT_GT(multiples, 500);
  EXPECT_LT(multiples, 3500);
}

}  // namespace
