// The shared clean package: every rule family runs over it and none finds
// anything. A family that reports here has a false positive.
#include <gtest/gtest.h>

#include "lint_run.h"

namespace {

TEST(CleanPackage, LintsWithoutAnyDiagnostic) {
  using namespace vesnar::testing::builtins::prelude;
  EXPECT_EQ(lines_of(lint_to_policy(vesnar::testing::builtins::fixture_path("clean"))), "");
}

}  // namespace
