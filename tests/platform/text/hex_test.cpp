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

}  // namespace
}  // namespace vesnar::platform::text
