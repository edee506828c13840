#include "platform/text/digits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesnar::platform::text {
namespace {

// A separator goes before every third digit from the right, never first.
TEST(Digits, GroupsOfThreeFromTheRight) {
  struct Case {
    std::uint64_t n;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {16384, "16,384"},
      {100000, "100,000"},
      {999999, "999,999"},
      {8000000, "8,000,000"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) EXPECT_EQ(group_digits(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace vesnar::platform::text
