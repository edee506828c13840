/*
 * Checks byte-to-hex encoding, into a new string or onto the end of an existing one, and the
 * lookup of a single digit's value.
 */
#include "platform/text/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesnar::platform::text {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x0a}, "0a"},
      {{0x00, 0xff, 0x10, 0xab}, "00ff10ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_encode(c.bytes), c.text);
}

TEST(Hex, AppendsAfterExistingText) {
  std::string out = "sha256:";
  append_hex(out, std::vector<unsigned char>{0xde, 0xad});
  EXPECT_EQ(out, "sha256:dead");
}

TEST(Hex, DigitValues) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit_value(digits[i]), values[i]) << digits[i];
  // These sit just outside the valid ranges: "/" and ":" around 0 to 9, "@" and "G" around A to F,
  // "`" and "g" around a to f. \xff is negative where char is signed.
  for (char other : {'g', 'G', '/', ':', '@', '`', ' ', '\xff'}) EXPECT_EQ(hex_digit_value(other), -1) << other;
}

}  // namespace
}  // namespace vesnar::platform::text
