// The shared clean package: every rule family runs over it and none finds
// anything. A family that reports here has a false positive.
#include <gtest/gtest.h>

#include "lint_run.h"

namespace {

TEST(CleanPackage, LintsWithoutAnyDiagnostic) {
  const auto root = std::filesystem::path(VESNAR_SOURCE_DIR) / "tests/fixtures/lint/clean";
  EXPECT_EQ(vesnar::testing::builtins::lines_of(vesnar::testing::builtins::lint_to_policy(root)), "");
}

}  // namespace
