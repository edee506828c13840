// What variables' expressions read: their roots and lists, the context
// paths against the context schemas, and the contexts their rule conditions
// share. Whole lint runs over the fixture package
// tests/fixtures/lint/context_paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint_run.h"

namespace {

using vesnar::diagnostics::LintDiagnostic;
using vesnar::diagnostics::LintStage;
using vesnar::diagnostics::VesnarRuleId;
using vesnar::testing::builtins::at;
using vesnar::testing::builtins::between;
using vesnar::testing::builtins::broken_finding;
using vesnar::testing::builtins::broken_variable;
using vesnar::testing::builtins::BrokenPackage;
using vesnar::testing::builtins::expect_broken_packages;
using vesnar::testing::builtins::rule_finding;
using vesnar::testing::builtins::variable_finding;
using vesnar::testing::builtins::whole;
using Field = vesnar::diagnostics::SemanticField::Kind;

const std::string& kPath = vesnar::testing::builtins::kBrokenVariable;

// A bool variable whose one rule has the condition `when`.
std::string with_rule(const std::string& when) {
  return "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = false\n[[resolve.rule]]\nwhen = \"" + when +
         "\"\nvalue = true\n";
}

// A catalog variable querying plans with the given filter and sort lines.
std::string with_query(const std::string& keys) {
  return "schema_version = 1\ntype = \"catalog=plans\"\n[resolve]\nmethod = \"query\"\nfrom = \"plans\"\n" + keys;
}

TEST(ExpressionRootRules, FixtureLintsClean) { expect_broken_packages("context_paths", {{"the valid base", {}, {}}}); }

TEST(ExpressionRootRules, RootsListsAndEnv) {
  expect_broken_packages(
      "context_paths",
      {
          broken_variable("the retired qualifier root, either way", with_rule("qualifier.beta || env.qualifier.beta"),
                          {rule_finding(VesnarRuleId::VariableRuleInvalidReference, "broken", 0,
                                        Field::VariableRuleWhen, at(kPath, 5, 7, 45),
                                        "expression uses the retired qualifier root; qualifiers dissolved into bool "
                                        "variables, referenced as variables[\"<id>\"]",
                                        LintStage::Project)}),
          broken_variable(
              "unknown roots and env members", with_rule("foo.bar == 1 || env.foo"),
              {rule_finding(VesnarRuleId::VariableRuleInvalidReference, "broken", 0, Field::VariableRuleWhen,
                            at(kPath, 5, 7, 32), "expression references unknown env member: env.foo",
                            LintStage::Project),
               rule_finding(VesnarRuleId::VariableRuleInvalidReference, "broken", 0, Field::VariableRuleWhen,
                            at(kPath, 5, 7, 32), "expression references unknown identifier: foo", LintStage::Project)}),
          broken_variable(
              "two root issues and an unknown list: the list sorts first",
              with_rule("foo.a || bar.b || 'x' in lists.ghost || 'y' in lists.countries"),
              {rule_finding(VesnarRuleId::ExpressionUnknownList, "broken", 0, Field::VariableRuleWhen,
                            at(kPath, 5, 7, 71), "expression references unknown list: ghost", LintStage::Project),
               rule_finding(VesnarRuleId::VariableRuleInvalidReference, "broken", 0, Field::VariableRuleWhen,
                            at(kPath, 5, 7, 71), "expression references unknown identifier: bar", LintStage::Project),
               rule_finding(VesnarRuleId::VariableRuleInvalidReference, "broken", 0, Field::VariableRuleWhen,
                            at(kPath, 5, 7, 71), "expression references unknown identifier: foo", LintStage::Project)}),
          broken_variable(
              "query keys, under any method",
              "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = false\nfilter = \"'x' in lists.ghost\"\n"
              "sort = \"env.resolving.variable\"\n",
              {broken_finding(
                   VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                   "query parameters (from, filter, sort, order, limit) are only valid with method = \"query\""),
               broken_finding(VesnarRuleId::ExpressionUnknownList, Field::VariableQueryFilter, at(kPath, 4, 9, 29),
                              "expression references unknown list: ghost"),
               broken_finding(VesnarRuleId::VariableRuleInvalidReference, Field::VariableQuerySort, at(kPath, 5, 7, 31),
                              "env.resolving is only available in [[trace]] policies")}),
          broken_variable(
              "env.resolving in a query sort", with_query("sort = \"env.resolving.variable\"\n"),
              {broken_finding(VesnarRuleId::VariableRuleInvalidReference, Field::VariableQuerySort, at(kPath, 5, 7, 31),
                              "env.resolving is only available in [[trace]] policies")}),
          broken_variable("no resolve block", "schema_version = 1\ntype = \"bool\"\n",
                          {broken_finding(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolve,
                                          whole(kPath), "variable must contain [resolve]")}),
          broken_variable("a resolve that is no table", "schema_version = 1\ntype = \"bool\"\nresolve = 3\n",
                          {broken_finding(VesnarRuleId::VariableResolveShape, Field::VariableResolve,
                                          at(kPath, 2, 10, 11), "resolve must be a table")}),
          broken_variable("a condition that does not parse is the shape rule's", with_rule("foo.bar ((("),
                          {rule_finding(VesnarRuleId::VariableRuleShape, "broken", 0, Field::VariableRuleWhen,
                                        at(kPath, 4, 0, 16), "rule must declare when", LintStage::Project),
                           rule_finding(VesnarRuleId::VariableRuleShape, "broken", 0, Field::VariableRuleWhen,
                                        at(kPath, 5, 7, 20), "rule when expression is invalid", LintStage::Project)}),
      });
}

}  // namespace
