// The governance contract rules, through whole lint runs over the fixture
// package "governance" with its "governance.toml" replaced.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// Checks the governance rules with a table of cases: each case puts its own governance.toml into a
// fresh copy of the fixture package, lints the whole package and compares the rendered findings
// with the expected ones. Expected locations are not written as numbers; they are computed by
// searching the case's text for a needle. Editing a case's text therefore moves its expected
// locations along with it, but adding an earlier copy of a needle silently changes which place is
// meant. The unchanged fixture has to lint without findings, because a case lists everything the
// run reports.
const std::string kPath = "governance.toml";

// One expected finding: its rule, the text it is located at (the
// occurrence-th one in the document, which is ASCII) and its message.
struct Expect {
  VesnarRuleId rule;
  std::string needle;
  std::string message;
  // Counted from zero. In the field pattern case, "*" with occurrence 1 skips the one in
  // catalog.plans' allowed_fields and lands on the one under catalog.bare.
  std::size_t occurrence = 0;
};

// Shorthand for the rule most cases expect; a finding of another rule spells out the whole Expect
// and keeps occurrence 0.
Expect shape(std::string needle, std::string message, std::size_t occurrence = 0) {
  return {VesnarRuleId::GovernanceShape, std::move(needle), std::move(message), occurrence};
}

DiagnosticLocation locate(const std::string& text, const Expect& expect) {
  std::size_t offset = text.find(expect.needle);
  for (std::size_t i = 0; i < expect.occurrence && offset != std::string::npos; ++i) {
    // The search restarts one character after the previous match. In the empty lists case, "[]"
    // with occurrence 2 passes allowed_entries and denied_entries and stops at allowed_fields.
    offset = text.find(expect.needle, offset + 1);
  }
  // The function returns a value, so a fatal ASSERT cannot be used here. The failure is recorded
  // with the needle, and the early return keeps npos out of the arithmetic below.
  EXPECT_NE(offset, std::string::npos) << expect.needle;
  if (offset == std::string::npos) return {};
  // Without a newline before the needle it stands on the first line, which starts at offset 0.
  const std::size_t line_start = text.rfind('\n', offset) == std::string::npos ? 0 : text.rfind('\n', offset) + 1;
  std::size_t line = 0;
  for (std::size_t i = 0; i < offset; ++i) line += text[i] == '\n' ? 1 : 0;
  // The end is the start plus the needle's length, so a needle must not run over a line break.
  return at(kPath, line, offset - line_start, offset - line_start + expect.needle.size());
}

struct BrokenContract {
  const char* name;
  std::string text;  // the whole governance.toml
  std::vector<Expect> expected;  // in sorted order
};

const std::string kKeyed =
    "governance blocks are keyed [<kind>.<id>] with kind one of catalog, list, variable, evaluation_context, or "
    "layer, or the top-level [defaults] block: ";
// Follows the policy and list name, as in "governance update_policy allowed_entries is empty;
// ...".
const std::string kEmpty = " is empty; \"listed nothing\" reads two ways, so name targets or drop the list";

// A case also asserts silence, since any finding it does not list fails the comparison. For
// example, the field "x" draws a finding under catalog.bare but none under catalog.loose, and
// under catalog.gone only the unknown target is reported. A dead policy does not end the checks
// inside it: in the unknown target case the same update_policy is reported as dead and its empty
// allowed_entries is reported too.
std::vector<BrokenContract> broken_contracts() {
  return {
      {"unknown top-level keys and a kind holding a scalar",
       "actions = [\"add\"]\nlist = 5\n[defaults]\nallowed_operations = [\"add\"]\n",
       {shape("[\"add\"]", kKeyed + "actions"), shape("5", kKeyed + "list")}},
      {"an unknown target still goes through every step",
       "[variable.foo]\nallowed_operations = [\"add\", \"remove\"]\nupdate_policy = { allowed_entries = [] }\n"
       "colour = \"red\"\n",
       {{VesnarRuleId::GovernanceUnknownTarget, "[variable.foo]", "governance block names an unknown target: variable.foo"},
        shape("\"remove\"", "governance operations are add, update, and delete: remove"),
        shape("{ allowed_entries = [] }",
              "governance block variable.foo declares a update_policy but does not allow update; the policy is dead"),
        shape("[]", "governance update_policy allowed_entries" + kEmpty),
        shape("\"red\"", "governance block variable.foo declares an unknown key: colour")}},
      {"operation lists that are not arrays of strings",
       "[list.regions]\nallowed_operations = \"add\"\ndenied_operations = [\"add\", 1]\n"
       "[layer.checkout]\ndenied_operations = [\"Update\"]\n",
       {shape("\"add\"", "governance allowed_operations must be an array of operation names"),
        shape("[\"add\", 1]", "governance denied_operations must be an array of operation names"),
        shape("\"Update\"", "governance operations are add, update, and delete: Update")}},
      {"dead policies name their operation twice",
       "[catalog.plans]\nallowed_operations = [\"add\"]\ndenied_operations = [\"update\"]\n"
       "update_policy = { allowed_fields = [\"name\"] }\ndelete_policy = { denied_entries = [\"old\"] }\n",
       {shape("{ allowed_fields = [\"name\"] }",
              "governance block catalog.plans declares a update_policy but does not allow update; the policy is dead"),
        shape("{ denied_entries = [\"old\"] }",
              "governance block catalog.plans declares a delete_policy but does not allow delete; the policy is "
              "dead")}},
      {"update without a policy warns only on a catalog block",
       "[catalog.plans]\nallowed_operations = [\"update\"]\n[catalog.loose]\nallowed_operations = [\"update\"]\n"
       "update_policy = {}\n[variable.\"checkout/enabled\"]\nallowed_operations = [\"update\"]\n"
       "[defaults]\nallowed_operations = [\"update\"]\n",
       {{VesnarRuleId::GovernanceUnscopedUpdate, "[catalog.plans]",
         "governance block catalog.plans grants update without allowed_fields"}}},
      {"empty lists: only an allowlist is reported",
       "[catalog.plans]\nallowed_operations = [\"update\", \"delete\"]\n"
       "update_policy = { allowed_entries = [], denied_entries = [], allowed_fields = [], denied_fields = [] }\n"
       "delete_policy = { allowed_entries = [\"*\"] }\n",
       {shape("[]", "governance update_policy allowed_entries" + kEmpty, 0),
        shape("[]", "governance update_policy allowed_fields" + kEmpty, 2)}},
      {"a delete policy has no field scope, and its patterns are still checked",
       "[catalog.plans]\nallowed_operations = [\"delete\"]\n"
       "delete_policy = { allowed_fields = [\"name\", \"size\"], denied_fields = [] }\n",
       {shape("[\"name\", \"size\"]", "governance delete_policy has no field scope; allowed_fields does not apply"),
        shape("\"size\"", "governance delete_policy names a field the catalog.plans schema does not declare: size"),
        shape("[]", "governance delete_policy has no field scope; denied_fields does not apply")}},
      {"field patterns against the schema's properties",
       "[catalog.plans]\nallowed_operations = [\"update\"]\n"
       "update_policy = { allowed_fields = [\"na*\", \"*ice\", \"p*e\", \"colour\", \"n*m*e\", \"*\"], "
       "denied_fields = [\"pr*ce*\", \"nam\"] }\n"
       "[catalog.bare]\nallowed_operations = [\"update\"]\nupdate_policy = { denied_fields = [\"*\", \"x\"] }\n"
       "[catalog.loose]\nallowed_operations = [\"update\"]\nupdate_policy = { denied_fields = [\"x\"] }\n"
       "[catalog.gone]\nallowed_operations = [\"update\"]\nupdate_policy = { denied_fields = [\"x\"] }\n",
       {shape("\"colour\"", "governance update_policy names a field the catalog.plans schema does not declare: colour"),
        shape("\"nam\"", "governance update_policy names a field the catalog.plans schema does not declare: nam"),
        shape("\"*\"", "governance update_policy names a field the catalog.bare schema does not declare: *", 1),
        shape("\"x\"", "governance update_policy names a field the catalog.bare schema does not declare: x", 0),
        {VesnarRuleId::GovernanceUnknownTarget, "[catalog.gone]", "governance block names an unknown target: catalog.gone"}}},
      {"policies and blocks that are not tables",
       "[catalog]\nloose = 5\n[list.regions]\nallowed_operations = [\"update\", \"delete\"]\n"
       "update_policy = \"eu\"\ndelete_policy = { allowed_entries = \"eu\", denied_fields = [1] }\n",
       {shape("5", "governance allowed_operations must be an array of operation names"),
        shape("\"eu\"", "governance update_policy allowed_entries must be an array of strings", 0),
        shape("\"eu\"", "governance delete_policy allowed_entries must be an array of strings", 1),
        shape("[1]", "governance delete_policy denied_fields must be an array of strings")}},
      {"the defaults block is checked like any other",
       "[defaults]\nallowed_operations = [\"add\"]\ndelete_policy = { allowed_fields = [\"x\"] }\n",
       {shape("{ allowed_fields = [\"x\"] }",
              "governance block defaults declares a delete_policy but does not allow delete; the policy is dead"),
        shape("[\"x\"]", "governance delete_policy has no field scope; allowed_fields does not apply")}},
  };
}

// The baseline for the cases below: a finding from the fixture's other documents would turn up in
// their results as well.
TEST(GovernanceRules, FixtureDrawsNothing) {
  PackageDir pkg;
  copy_fixture(pkg, "governance");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

TEST(GovernanceRules, BrokenContracts) {
  for (const auto& item : broken_contracts()) {
    PackageDir pkg;
    copy_fixture(pkg, "governance");
    // Has to come after copy_fixture, so that the case's text takes the place of the fixture's own
    // contract.
    pkg.write(kPath, item.text);
    std::vector<LintDiagnostic> expected;
    for (const auto& e : item.expected) {
      // Stage and entity are the same for each expected finding, even for one about an unknown
      // target: the governance document is blamed, not the block's target.
      expected.push_back(LintDiagnostic::vesnar(e.rule, LintStage::Project, SemanticEntity::governance(),
                                                locate(item.text, e), e.message));
    }
    // The expected findings are not sorted here, so their order in the table is itself part of the
    // check.
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(expected)) << item.name;
  }
}

}  // namespace
