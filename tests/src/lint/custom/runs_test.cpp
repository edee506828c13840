// Handler runs in the pipeline: failures on one target, runaway handlers,
// and runs stopped before the policy stage.
#include <gtest/gtest.h>

#include "../engine/package_dir.h"
#include "custom_run.h"

namespace {

using namespace vesnar::testing;
using vesnar::diagnostics::LintStage;

// fragile.lua (a warning rule over three variables) fails on "two";
// loop.lua never returns from its package= handler.
TEST(CustomLintRuns, FailuresAreErrorsOnTheirTargetAndOtherTargetsStillRun) {
  EXPECT_EQ(custom::fixture_lines("custom_runs"),
            custom::joined_lines(R"json(
{"help":"Sometimes fails.","location":{"path":"variables/one.toml"},"message":"judged one","related":[],"rule":"acme/fragile","severity":"warning","stage":"policy","target":{"entity":{"id":"one","kind":"variable"}}}
{"help":"Sometimes fails.","location":{"path":"variables/three.toml"},"message":"judged three","related":[],"rule":"acme/fragile","severity":"warning","stage":"policy","target":{"entity":{"id":"three","kind":"variable"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"variables/two.toml"},"message":"custom lint handler failed in lint/fragile.lua: custom lint failed: runtime error: lint/fragile.lua:5: cannot judge two","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"id":"two","kind":"variable"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"vesnar-package.toml"},"message":"custom lint handler failed in lint/loop.lua: custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
)json"));
}

// What one run may return is bounded: a finding's texts, and all its
// findings with the help each carries.
TEST(CustomLintRuns, FindingsPastTheirBoundsFailTheRun) {
  EXPECT_EQ(custom::fixture_lines("custom_findings_too_large"),
            custom::joined_lines(R"json(
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"vesnar-package.toml"},"message":"custom lint handler failed in lint/long.lua: custom lint message is too long: 65537 bytes, at most 65536","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"vesnar-package.toml"},"message":"custom lint handler failed in lint/wordy.lua: custom lint findings are too large: more than 1048576 bytes, counting each finding's message, path and help and 256 bytes per finding","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
)json"));
}

TEST(CustomLintRuns, RunStoppedBeforePolicyRunsNoHandler) {
  for (const LintStage until : {LintStage::Register, LintStage::Graph}) {
    auto snapshot = lint_dir(custom::fixture_path("custom_runs"), until);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->index.custom_lints.registrations.size(), 2u);
    for (const auto& d : snapshot->lint.diagnostics) {
      EXPECT_NE(d.stage, LintStage::Policy) << d.message;
      EXPECT_NE(d.stage, LintStage::Graph) << d.message;
    }
  }
}

}  // namespace
