// The manifest and trace-policy rules, through whole lint runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// Relative to the package root; it serves both for writing the manifest and for the expected
// locations.
const std::string kPath = "vesnar-package.toml";

// The fixture package "manifest" with its manifest replaced.
void write_package(const PackageDir& pkg, const char* manifest) {
  // The copy has to come first. In the other order the fixture's own manifest would overwrite the
  // one under test.
  copy_fixture(pkg, "manifest");
  pkg.write(kPath, manifest);
}

// Trace policies have no entity of their own here: their findings belong to the manifest too, and
// the policy is identified by location and, in some messages, by its index.
LintDiagnostic finding(VesnarRuleId rule, DiagnosticLocation location, std::string message) {
  return LintDiagnostic::vesnar(rule, LintStage::Project, SemanticEntity::manifest(), std::move(location),
                                std::move(message));
}

// Manifest schema faults are located at the whole document even when a particular value is wrong,
// such as schema_version = 2.
LintDiagnostic schema(std::string message) {
  return finding(VesnarRuleId::PackageManifestSchemaFailed, whole(kPath), std::move(message));
}

// The index is zero-based and appears in the message. One wording covers a policy that is not a
// table, a condition that is not a string and a condition that does not parse.
LintDiagnostic shape(DiagnosticLocation location, std::size_t index) {
  return finding(VesnarRuleId::TraceWhenShape, std::move(location),
                 "trace policy " + std::to_string(index) + " when expression is invalid");
}

// For conditions that parse but name something unknown or retired. The message says which name it
// is, since the range covers the whole condition.
LintDiagnostic reference(DiagnosticLocation location, std::string message) {
  return finding(VesnarRuleId::TraceWhenInvalidReference, std::move(location), std::move(message));
}

// Shows that the fixture's lists and other files are silent, so findings in the table below come
// from the replaced manifest.
TEST(ManifestRules, ValidManifestDrawsNothing) {
  PackageDir pkg;
  copy_fixture(pkg, "manifest");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// One row: a manifest and the complete findings of the run.
struct BrokenManifest {
  const char* name;
  const char* text;  // the whole manifest
  std::vector<LintDiagnostic> expected;
};

// Expected both for an absent version and for one written as a string. An integer other than 1
// gets the "unsupported" message with its number instead.
const std::string kVersionMissing = "package manifest must declare schema_version = 1";

// The schema checks stop at their first fault, so schema_version = 2 hides extends = 5, but trace
// policies are examined regardless, as the last row shows. Columns are zero-based with an
// exclusive end: in when = "1 +" the value runs from 7 to 12. Findings that share a condition
// share its range and are listed in alphabetical order of their messages, so alpha stands before
// zeta although the expression names zeta first.
std::vector<BrokenManifest> broken_manifests() {
  return {
      {"schema_version 2", "schema_version = 2\n", {schema("unsupported package schema_version: 2")}},
      {"schema_version as a string", "schema_version = \"1\"\n", {schema(kVersionMissing)}},
      {"schema_version missing", "extends = []\n", {schema(kVersionMissing)}},
      {"only the first manifest problem", "schema_version = 2\nextends = 5\n",
       {schema("unsupported package schema_version: 2")}},
      {"extends a string", "schema_version = 1\nextends = \"base\"\n",
       {schema("package extends must be an array of sources")}},
      {"extends item an integer", "schema_version = 1\nextends = [1]\n",
       {schema("package extends sources must be strings")}},
      {"extends item blank", "schema_version = 1\nextends = [\"  \"]\n",
       {schema("package extends source must not be blank")}},
      {"extends item with a leading space", "schema_version = 1\nextends = [\" base\"]\n",
       {schema("package extends source must not contain surrounding whitespace")}},
      {"the first bad item decides", "schema_version = 1\nextends = [\"base\", \"\", 1]\n",
       {schema("package extends source must not be blank")}},
      {"trace as a single table", "schema_version = 1\ntrace = { when = \"true\" }\n",
       {shape(at(kPath, 1, 8, 25), 0)}},
      {"trace element not a table", "schema_version = 1\ntrace = [{ when = \"true\" }, 3]\n",
       {shape(at(kPath, 1, 28, 29), 1)}},
      {"second of three policies lacks when",
       "schema_version = 1\n[[trace]]\nwhen = \"true\"\n[[trace]]\nname = \"x\"\n[[trace]]\nwhen = \"false\"\n",
       {finding(VesnarRuleId::TraceWhenMissing, at(kPath, 3, 0, 9), "trace policy 1 must declare when")}},
      {"when an integer", "schema_version = 1\n[[trace]]\nwhen = 5\n", {shape(at(kPath, 2, 7, 8), 0)}},
      {"when with a syntax error", "schema_version = 1\n[[trace]]\nwhen = \"1 +\"\n", {shape(at(kPath, 2, 7, 12), 0)}},
      {"two undeclared lists in id order",
       "schema_version = 1\n[[trace]]\nwhen = \"context.a in lists.zeta || context.b in lists.alpha\"\n",
       {reference(at(kPath, 2, 7, 60), "expression references unknown list: alpha"),
        reference(at(kPath, 2, 7, 60), "expression references unknown list: zeta")}},
      {"unknown identifier and env member, behind a non-BMP character",
       "schema_version = 1\n[[trace]]\nwhen = \"'\xF0\x9F\x98\x80' == foo.bar || env.bogus == 1\"\n",
       // The emoji is two UTF-16 units, so the value ends at 42, not 44.
       {reference(at(kPath, 2, 7, 42), "expression references unknown env member: env.bogus"),
        reference(at(kPath, 2, 7, 42), "expression references unknown identifier: foo")}},
      {"retired root and unknown list on one condition",
       "schema_version = 1\n[[trace]]\nwhen = \"qualifier.beta && context.x in lists.nope\"\n",
       {reference(at(kPath, 2, 7, 50), "expression references unknown list: nope"),
        reference(at(kPath, 2, 7, 50),
                  "expression uses the retired qualifier root; qualifiers dissolved into bool variables, referenced "
                  "as variables[\"<id>\"]")}},
      {"manifest and trace problems together", "schema_version = 3\ntrace = 1\n",
       {schema("unsupported package schema_version: 3"), shape(at(kPath, 1, 8, 9), 0)}},
  };
}

// Replaces the manifest in a new package for each row and compares the whole output, which also
// catches a fault reported twice.
TEST(ManifestRules, BrokenManifests) {
  for (const auto& item : broken_manifests()) {
    PackageDir pkg;
    write_package(pkg, item.text);
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

// The trace header lacks a closing bracket, so the document does not parse. The version 2 and the
// integer condition would each draw a finding if these rules worked on a partly read manifest.
TEST(ManifestRules, UnparsedManifestDrawsNothingFromTheseRules) {
  PackageDir pkg;
  write_package(pkg, "schema_version = 2\n[[trace]\nwhen = 5\n");
  const auto found = lint_to_policy(pkg.root);
  // Without this check an empty result would pass, because the loop below would have nothing to
  // examine.
  EXPECT_FALSE(found.empty());  // the parse stage's report
  for (const auto& d : found) {
    const auto* rule = d.rule.vesnar();
    // Fatal on purpose: the pointer is dereferenced in the next lines, so a finding without such a
    // rule id has to end the test here.
    ASSERT_NE(rule, nullptr);
    // These four ids are the ones the helpers and the table above expect. A further manifest or
    // trace rule would need its own line here to be covered.
    EXPECT_NE(*rule, VesnarRuleId::PackageManifestSchemaFailed);
    EXPECT_NE(*rule, VesnarRuleId::TraceWhenShape);
    EXPECT_NE(*rule, VesnarRuleId::TraceWhenMissing);
    EXPECT_NE(*rule, VesnarRuleId::TraceWhenInvalidReference);
  }
}

}  // namespace
