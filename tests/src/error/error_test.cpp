#include "error/error.h"

#include <gtest/gtest.h>

namespace vesnar::error {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return failf("value must be positive: {}", v);
  return v;
}

TEST(VesnarError, DisplayIsTheMessage) {
  auto r = parse_positive(-3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "value must be positive: -3");
  EXPECT_EQ(*parse_positive(4), 4);
}

}  // namespace
}  // namespace vesnar::error
