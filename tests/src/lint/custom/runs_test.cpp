// Handler runs in the pipeline: failures on one target, runaway handlers,
// and runs stopped before the policy stage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engine/package_dir.h"
#include "custom_run.h"

namespace {

using namespace vesnar::testing;
using vesnar::diagnostics::LintStage;

// fragile.lua (a warning rule over three variables) fails on "two";
// loop.lua never returns from its package= handler: it ends by the
// instruction budget, the suite's runs reading a clock that stands still
// (manual_clock.cpp).
TEST(CustomLintRuns, FailuresAreErrorsOnTheirTargetAndOtherTargetsStillRun) {
  EXPECT_EQ(custom::fixture_lines("custom_runs"),
            custom::joined_lines(R"json(
{"help":"Sometimes fails.","location":{"path":"variables/one.toml"},"message":"judged one","related":[],"rule":"acme/fragile","severity":"warning","stage":"policy","target":{"entity":{"id":"one","kind":"variable"}}}
{"help":"Sometimes fails.","location":{"path":"variables/three.toml"},"message":"judged three","related":[],"rule":"acme/fragile","severity":"warning","stage":"policy","target":{"entity":{"id":"three","kind":"variable"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"variables/two.toml"},"message":"custom lint handler failed in lint/fragile.lua: custom lint failed: runtime error: lint/fragile.lua:5: cannot judge two","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"id":"two","kind":"variable"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"vesnar-package.toml"},"message":"custom lint handler failed in lint/loop.lua: custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
)json"));
}

// What one run may return is bounded: a finding's text past 64 KiB fails
// the run; findings past the run's limit (here its floor of 1 MiB: the
// package holds no entity) are left out, and the rule says so itself, at
// its own severity, where its findings on the target go.
TEST(CustomLintRuns, FindingsPastTheirBounds) {
  std::string lines = custom::fixture_lines("custom_findings_too_large");
  const std::string help(600000, 'h');
  for (std::size_t at = lines.find(help); at != std::string::npos; at = lines.find(help)) {
    lines.replace(at, help.size(), "<600,000 h>");
  }
  EXPECT_EQ(lines, custom::joined_lines(R"json(
{"help":"<600,000 h>","location":{"path":"vesnar-package.toml"},"message":"1 more finding(s) left out: they would take the run's findings past the limit of 1,048,576 bytes (1,048,576 plus 1,024 per entity of the package, shared by the rule's 1 target(s))","related":[],"rule":"acme/wordy","severity":"warning","stage":"policy","target":{"entity":{"kind":"package"}}}
{"help":"<600,000 h>","location":{"path":"vesnar-package.toml"},"message":"a","related":[],"rule":"acme/wordy","severity":"warning","stage":"policy","target":{"entity":{"kind":"package"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"vesnar-package.toml"},"message":"custom lint handler failed in lint/long.lua: custom lint message is too long: 65,537 bytes, over the limit of 65,536","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
)json"));
}

// A rule's findings grow with the package: 1,500 variables allow a run
// 1 MiB and 1,500 KiB, shared by the rule's targets. A package= rule with
// one finding per variable of about 900 bytes (the help counts for each)
// passes the floor and delivers them all; one with three per variable keeps
// what fits and says how many it left out; neither fails.
TEST(CustomLintRuns, FindingsAreLimitedInProportionToThePackage) {
  constexpr int kVariables = 1500;
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  for (int i = 0; i < kVariables; ++i) {
    pkg.write("variables/v" + std::to_string(i) + ".toml",
              "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"x\"\n");
  }
  pkg.write("lint/all.lua", R"(
local function findings(package, per_variable)
  local out = {}
  for id in pairs(package.variables) do
    for i = 1, per_variable do
      out[#out + 1] = {message = "needs a description", path = "/variables/" .. id .. "/description"}
    end
  end
  return out
end
function once(package) return findings(package, 1) end
function thrice(package) return findings(package, 3) end
function register(lint)
  local help = string.rep("Give every variable a description. ", 17)
  lint:rule({id = "acme/once", title = "Once", help = help, severity = "warning", handler = "once"})
  lint:rule({id = "acme/thrice", title = "Thrice", help = help, severity = "warning", handler = "thrice"})
end
)");
  std::size_t once = 0;
  std::size_t thrice = 0;
  std::vector<std::string> notes;
  for (const auto& d : builtins::lint_to_policy(pkg.root)) {
    if (d.stage != LintStage::Policy) continue;
    const std::string rule = d.rule.as_string();
    ASSERT_NE(rule, "vesnar/custom-lint-failed") << d.message;
    EXPECT_EQ(d.severity, vesnar::diagnostics::Severity::Warning) << d.message;
    if (d.message == "needs a description") {
      ++(rule == "acme/once" ? once : thrice);
    } else {
      notes.push_back(rule + ": " + d.message);
    }
  }
  EXPECT_EQ(once, static_cast<std::size_t>(kVariables));
  ASSERT_EQ(notes.size(), 1u);
  const std::string note_end =
      " more finding(s) left out: they would take the run's findings past the limit of 2,584,576 bytes (1,048,576 "
      "plus 1,024 per entity of the package, shared by the rule's 1 target(s))";
  ASSERT_TRUE(notes[0].starts_with("acme/thrice: ") && notes[0].ends_with(note_end)) << notes[0];
  // The count is written for people: "1,630".
  std::string count = notes[0].substr(0, notes[0].size() - note_end.size()).substr(std::string("acme/thrice: ").size());
  std::erase(count, ',');
  const std::size_t left_out = std::stoul(count);
  EXPECT_GT(thrice, static_cast<std::size_t>(kVariables));
  EXPECT_EQ(thrice + left_out, static_cast<std::size_t>(3 * kVariables));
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
