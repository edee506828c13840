// What variables' expressions read: their roots and lists, the context
// paths against the context schemas, and the contexts their rule conditions
// share. Whole lint runs over the fixture package
// tests/fixtures/lint/context_paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint/builtins/evaluation_context.h"
#include "lint/stages.h"
#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
namespace json = vesnar::platform::json;
namespace nodes = vesnar::lint::index::nodes;

// Names the file of the variable "broken". Cases that write several files use it as a key, and the
// expected locations point into it.
const std::string& kPath = vesnar::testing::builtins::kBrokenVariable;

// The diagnostic with one related location added.
LintDiagnostic related_to(LintDiagnostic diagnostic, vesnar::diagnostics::DiagnosticLocation location,
                          std::string message) {
  // The diagnostic comes in by value, so an expected finding built inside a case can be wrapped
  // where it stands. The location is appended, so nested calls would keep their order.
  diagnostic.related.push_back({std::move(location), std::move(message)});
  return diagnostic;
}

// Graph-stage findings about the variable "broken" or one of its rules.
LintDiagnostic graph_on_rule(VesnarRuleId rule, std::size_t index, DiagnosticLocation location, std::string message) {
  // No field is named. For the context path rules the location is the whole "[[resolve.rule]]"
  // header, not the condition: with one rule that is at(kPath, 4, 0, 16), as the header is 16
  // characters long and lines count from zero.
  return rule_finding(rule, "broken", index, std::nullopt, std::move(location), std::move(message), LintStage::Graph);
}
LintDiagnostic graph_on_variable(VesnarRuleId rule, DiagnosticLocation location, std::string message) {
  // Serves both findings on a query key, which are located at the key's value, and context
  // conflicts, which cover the whole file. Neither belongs to a rule, so no rule index is passed.
  return broken_finding(rule, std::nullopt, std::move(location), std::move(message), LintStage::Graph);
}

// The context-path messages, by kind word.
std::string undeclared(const std::string& kind, const std::string& path) {
  // `path` is given without its "context." root, which is added here. The kind words in use are
  // "rule", "query" and "allocation".
  return kind + " references undeclared context path: context." + path;
}
std::string uses(const std::string& kind, const std::string& path, const std::string& label) {
  // `label` is one text even when a path is used in several ways. The condition that compares a
  // path with 'a' and then with 3 expects "number or string", so the label does not follow the
  // order of the uses.
  return kind + " uses context path context." + path + " as " + label +
         ", which no evaluation context declares with a matching type";
}
std::string tests(const std::string& kind, const std::string& path, const std::string& label) {
  // Wording for `context.x in lists.y`, where the label is the member type of the list and not a
  // type the expression spells out.
  return kind + " tests context path context." + path + " against list members of type " + label +
         ", which no evaluation context declares with a matching type";
}

// A bool variable whose one rule has the condition `when`.
std::string with_rule(const std::string& when) {
  return "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = false\n[[resolve.rule]]\nwhen = \"" + when +
         "\"\nvalue = true\n";
}

// A catalog variable querying plans with the given filter and sort lines.
std::string with_query(const std::string& keys) {
  return "schema_version = 1\ntype = \"catalog=plans\"\n[resolve]\nmethod = \"query\"\nfrom = \"plans\"\n" + keys;
}

// The baseline for the other cases over this fixture: no file is added and no finding expected. If
// this fails, look at the fixture first, because its own findings would show up in those cases
// too.
TEST(ExpressionRootRules, FixtureLintsClean) { expect_broken_packages("context_paths", {{"the valid base", {}, {}}}); }

// These findings come from the project stage and sit on the value of the condition or query key,
// quotes included, while the context path findings further down sit on the rule's header. The end
// column is exclusive: the first condition has 36 characters, so with its quotes it spans columns
// 7 to 45.
TEST(ExpressionRootRules, RootsListsAndEnv) {
  // Findings are per expression and name, not in the order of the text. The retired root is used
  // twice in the first case and reported once. In the third, foo stands before bar in the
  // condition but bar is listed first, and lists.countries draws nothing because only ghost is
  // unknown. The condition that does not parse yields shape findings only, with no word about its
  // unknown identifier foo.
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
              "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = false\nfilter = \"'x' in lists.ghost\"\nsort "
              "= \"env.resolving.variable\"\n",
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

// A variable of method "allocation" on the given allocation.
std::string on_allocation(const std::string& allocation) {
  return "schema_version = 1\ntype = \"string\"\n[resolve]\nmethod = \"allocation\"\nallocation = \"" + allocation +
         "\"\ndefault = \"a\"\n[[resolve.assign]]\narm = \"on\"\nvalue = \"b\"\n[[resolve.assign]]\narm = "
         "\"off\"\nvalue = \"c\"\n";
}

// A bool variable with one rule per condition.
std::string with_rules(const std::vector<std::string>& conditions) {
  std::string text = "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = false\n";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    // As in with_rule, the condition is not escaped and must not contain a double quote.
    text += "[[resolve.rule]]\nwhen = \"" + conditions[i] + "\"\nvalue = true\n";
  }
  return text;
}

// A path counts as declared only when a context schema spells it out in full. user.tier is
// declared, yet user.tier.level is not, and user.id in the same condition draws no finding.
TEST(ContextPathRules, DeclaredPaths) {
  // One finding is expected for each undeclared path in an expression, ordered by path:
  // account.plan, hidden, user.tier.level, although the condition reads them in another order. Two
  // query keys reading the same path get one finding each. In the second case rule 0 compares an
  // integer with a string, but only the undeclared path of rule 1 is reported. In the layer case
  // the unit is reported under both variables that use the allocation, and nothing is expected in
  // the layer's own file.
  expect_broken_packages(
      "context_paths",
      {
          broken_variable("a prefix declares no longer path; neither do allOf branches nor $ref targets",
                          with_rule("context.user.tier.level == 1 || context.hidden == 'x' || context.account.plan == "
                                    "'x' || context.user.id == 'x'"),
                          {graph_on_rule(VesnarRuleId::VariableRuleUndeclaredContextPath, 0, at(kPath, 4, 0, 16),
                                         undeclared("rule", "account.plan")),
                           graph_on_rule(VesnarRuleId::VariableRuleUndeclaredContextPath, 0, at(kPath, 4, 0, 16),
                                         undeclared("rule", "hidden")),
                           graph_on_rule(VesnarRuleId::VariableRuleUndeclaredContextPath, 0, at(kPath, 4, 0, 16),
                                         undeclared("rule", "user.tier.level"))}),
          broken_variable("an undeclared path silences the type findings of the whole variable",
                          with_rules({"context.user.score == 'high'", "context.nowhere"}),
                          {graph_on_rule(VesnarRuleId::VariableRuleUndeclaredContextPath, 1, at(kPath, 7, 0, 16),
                                         undeclared("rule", "nowhere"))}),
          broken_variable("query keys, at their values",
                          with_query("filter = \"context.region == entry.name\"\nsort = \"context.region\"\n"),
                          {graph_on_variable(VesnarRuleId::VariableRuleUndeclaredContextPath, at(kPath, 5, 9, 39),
                                             undeclared("query", "region")),
                           graph_on_variable(VesnarRuleId::VariableRuleUndeclaredContextPath, at(kPath, 6, 7, 23),
                                             undeclared("query", "region"))}),
          {"a layer's unit, once for every variable on its allocations, at their resolve tables",
           {{"layers/promo.toml",
             "schema_version = 1\nunit = \"context.account.id\"\nbuckets = 2\n[[allocation]]\nid = "
             "\"promo\"\neligibility = \"context.user.beta\"\n[[allocation.arm]]\nname = \"on\"\nbuckets = "
             "\"0\"\n[[allocation.arm]]\nname = \"off\"\nbuckets = \"1\"\n"},
            {"variables/promo/a.toml", on_allocation("promo")},
            {"variables/promo/b.toml", on_allocation("promo")}},
           {variable_finding(VesnarRuleId::VariableRuleUndeclaredContextPath, "promo/a", std::nullopt,
                             at("variables/promo/a.toml", 2, 0, 9), undeclared("allocation", "account.id"),
                             LintStage::Graph),
            variable_finding(VesnarRuleId::VariableRuleUndeclaredContextPath, "promo/b", std::nullopt,
                             at("variables/promo/b.toml", 2, 0, 9), undeclared("allocation", "account.id"),
                             LintStage::Graph)}},
      });
}

// A use is judged by the type the expression needs: the literal compared with, the argument of a
// function such as cidr, or the member type of a list. A path that is declared without a type does
// not match a string.
TEST(ContextPathRules, PathTypes) {
  // An integer satisfies `> 3`, but the same path compared with 'a' and 3 is reported once, with
  // both types in the label. A rule repeated word for word is also shadowed, which is only a
  // warning, so both rules keep their type findings. A rule value of the wrong type is an error
  // from the value stage, and the type finding disappears. In the last case the sort adds 'x' to
  // an integer path and draws nothing: only the filter and the eligibility are reported.
  expect_broken_packages(
      "context_paths",
      {
          broken_variable("declared, but with another type", with_rule("context.user.score == 'high'"),
                          {graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 0, at(kPath, 4, 0, 16),
                                         uses("rule", "user.score", "string"))}),
          broken_variable("two uses, one label", with_rule("context.user.score == 'a' || context.user.score == 3"),
                          {graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 0, at(kPath, 4, 0, 16),
                                         uses("rule", "user.score", "number or string"))}),
          broken_variable("declared without type information", with_rule("context.user.note == 'x'"),
                          {graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 0, at(kPath, 4, 0, 16),
                                         uses("rule", "user.note", "string"))}),
          // (One context fitting is enough: the fixture's gold reads user.tier,
          // a string in web and mobile and an integer in kiosk.)
          broken_variable("integer is a number", with_rule("context.user.score > 3"), {}),
          broken_variable("formats: ipv6 is an IP address, a string without format is neither",
                          with_rules({"cidr(context.device.ip, ['::1/128'])", "cidr(context.user.id, ['10.0.0.0/8'])",
                                      "timeAfter(context.user.since, '2024-01-01T00:00:00Z')"}),
                          {graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 1, at(kPath, 7, 0, 16),
                                         uses("rule", "user.id", "an IP address")),
                           graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 2, at(kPath, 10, 0, 16),
                                         uses("rule", "user.since", "a timestamp"))}),
          broken_variable("a path tested against list members",
                          with_rule("context.user.score in lists.countries && context.user.tier in lists.levels"),
                          {graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 0, at(kPath, 4, 0, 16),
                                         tests("rule", "user.score", "string"))}),
          broken_variable(
              "one finding per path and expression; a warning does not silence them",
              with_rules({"context.user.score == 'a'", "context.user.score == 'a'"}),
              {graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 0, at(kPath, 4, 0, 16),
                             uses("rule", "user.score", "string")),
               graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 1, at(kPath, 7, 0, 16),
                             uses("rule", "user.score", "string")),
               related_to(rule_finding(VesnarRuleId::VariableRuleShadowed, "broken", 1, Field::VariableRuleWhen,
                                       at(kPath, 8, 7, 34),
                                       "rule is shadowed by an earlier rule with condition: context.user.score == 'a'",
                                       LintStage::Graph),
                          at(kPath, 5, 7, 34), "first rule using condition: context.user.score == 'a'")}),
          broken_variable(
              "an error on a rule silences them",
              "schema_version = 1\ntype = \"int\"\n[resolve]\ndefault = 1\n[[resolve.rule]]\nwhen = "
              "\"context.user.score == 'a'\"\nvalue = \"x\"\n",
              {rule_finding(VesnarRuleId::VariableValueTypeMismatch, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 11), "rule value does not match type int: \"x\"", LintStage::Value)}),
          {"lists of unknown or unusable member types contribute no type",
           {{kPath, with_rule("context.user.score in lists.odd")},
            {"lists/odd.toml", "schema_version = 1\ntype = \"float\"\nmembers = [1.5]\n"}},
           {finding_on(VesnarRuleId::ListShape, LintStage::Project, SemanticEntity::list("odd"), std::nullopt,
                       at("lists/odd.toml", 1, 7, 14), "list declares unsupported member type: float")}},
          {"query and allocation words",
           {{kPath, with_query("filter = \"context.user.note == 'x'\"\nsort = \"context.user.score + 'x'\"\n")},
            {"layers/promo.toml",
             "schema_version = 1\nunit = \"context.user.id\"\nbuckets = 2\n[[allocation]]\nid = \"promo\"\neligibility "
             "= \"context.user.score == 'x'\"\n[[allocation.arm]]\nname = \"on\"\nbuckets = "
             "\"0\"\n[[allocation.arm]]\nname = \"off\"\nbuckets = \"1\"\n"},
            {"variables/promo.toml", on_allocation("promo")}},
           {graph_on_variable(VesnarRuleId::VariableRuleContextPathTypeMismatch, at(kPath, 5, 9, 35),
                              uses("query", "user.note", "string")),
            variable_finding(VesnarRuleId::VariableRuleContextPathTypeMismatch, "promo", std::nullopt,
                             at("variables/promo.toml", 2, 0, 9), uses("allocation", "user.score", "string"),
                             LintStage::Graph)}},
      });
}

// A presence test guards a path without using it: only what the rest of
// the condition does with the path is judged (user.id is a string, user.score
// an integer).
TEST(ContextPathRules, PresenceTests) {
  // Each row becomes one package with a single rule, whose findings are built from the labels in
  // the loop below.
  struct Case {
    // Used twice: as the condition of the rule and as the name of the case, so a failure shows the
    // expression itself.
    const char* when;
    std::vector<std::string> labels;  // the findings' labels for user.id
  };
  // A bare path as an operand of && or || is a use as boolean, and a guard in front of it does not
  // change that. The last row has two uses of one path but a single label, because they are merged
  // into one finding. The result of has() may itself be compared or tested with `in` without
  // counting as a use of the path.
  const Case cases[] = {
      {"has(context.user.id) && context.user.id == 'x'", {}},
      {"has(context.user.score) || has(context.user.id)", {}},
      {"!has(context.user.id)", {}},
      {"has(context.user.id) == true && !(has(context.user.id) in [false])", {}},
      {"context.user.id && true", {"boolean"}},
      {"has(context.user.id) && context.user.id", {"boolean"}},
      {"has(context.user.id) && (context.user.id || context.user.id == 'x')", {"boolean or string"}},
  };
  // The packages are collected first and checked in one call, like the literal lists of the other
  // tests.
  std::vector<BrokenPackage> packages;
  for (const auto& c : cases) {
    std::vector<LintDiagnostic> expected;
    for (const auto& label : c.labels) {
      // The path is fixed to user.id, so a row that expects a finding about another path would
      // need a new field in Case.
      expected.push_back(graph_on_rule(VesnarRuleId::VariableRuleContextPathTypeMismatch, 0, at(kPath, 4, 0, 16),
                                       uses("rule", "user.id", label)));
    }
    packages.push_back(broken_variable(c.when, with_rule(c.when), std::move(expected)));
  }
  expect_broken_packages("context_paths", packages);
}

// Each condition is served by a set of contexts, and a variable needs at least one context common
// to the sets of its conditions. An empty intersection is reported once, on the whole file, with
// no rule named.
TEST(ContextCompatibilityRules, SharedContexts) {
  // In the first case each path is declared somewhere, so there is no undeclared finding, but no
  // context offers both. The third case reports the reader and not the query variable, which has
  // no rule conditions of its own. In the fifth, "last" carries the error: "middle" reads it
  // directly and is skipped, while "broken" reads only "middle" and is still reported.
  expect_broken_packages(
      "context_paths",
      {
          broken_variable(
              "conditions served by different contexts",
              with_rules({"context.user.age >= 18", "context.device.os == 'ios'"}),
              {graph_on_variable(VesnarRuleId::VariableEvaluationContextConflict, whole(kPath),
                                 "variable broken has no evaluation context shared by all rule conditions")}),
          broken_variable("one context serves both",
                          with_rules({"context.user.tier == 'a'", "context.device.os == 'ios'"}), {}),
          {"a query that no context serves empties the set of the variables reading it",
           {{kPath, with_rule("variables.query")},
            {"variables/query.toml", with_query("filter = \"context.user.age > 1 && context.device.os == 'x'\"\n")}},
           {graph_on_variable(VesnarRuleId::VariableEvaluationContextConflict, whole(kPath),
                              "variable broken has no evaluation context shared by all rule conditions")}},
          broken_variable(
              "the only counting rule reads a variable that reads no context",
              with_rules({"variables.always", "1 < 2"}),
              {graph_on_variable(VesnarRuleId::VariableEvaluationContextConflict, whole(kPath),
                                 "variable broken has no evaluation context shared by all rule conditions")}),
          {"only the direct readers of a variable in error are left alone",
           {{kPath, with_rule("variables.middle")},
            {"variables/middle.toml", with_rule("variables.last")},
            {"variables/last.toml", with_rule("context.nowhere")}},
           {graph_on_variable(VesnarRuleId::VariableEvaluationContextConflict, whole(kPath),
                              "variable broken has no evaluation context shared by all rule conditions"),
            rule_finding(VesnarRuleId::VariableRuleUndeclaredContextPath, "last", 0, std::nullopt,
                         at("variables/last.toml", 4, 0, 16), undeclared("rule", "nowhere"), LintStage::Graph)}},
          {"a condition reading a variable with an error is left alone",
           {{kPath, with_rule("variables.other")},
            {"variables/other.toml", "type = \"bool\"\n[resolve]\ndefault = true\n"}},
           {variable_finding(VesnarRuleId::VariableSchemaVersion, "other", Field::SchemaVersion,
                             whole("variables/other.toml"), "variable must declare schema_version = 1",
                             LintStage::Project)}},
      });
}

TEST(ContextCompatibilityRules, PackageWithoutContexts) {
  // Every path read is undeclared, so no type is ever judged; a variable
  // reading one that carries such an error is left alone, one reading only
  // context-free variables is not.
  vesnar::testing::PackageDir pkg;
  // The package is written from nothing, not copied from the fixture, because the fixture brings
  // its own evaluation contexts.
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  // with_query names the catalog plans both as type and as source, so the schema and one entry
  // must exist, or the query variable would get findings unrelated to contexts.
  pkg.write("model/catalogs/plans.schema.json", R"({"type": "object"})");
  pkg.write("data/catalogs/plans/gold.toml", "name = \"gold\"\n");
  // This layer has no eligibility, so its unit is the only context path the allocation reads and
  // exactly one finding is expected for the variable "split".
  pkg.write("layers/split.toml",
            "schema_version = 1\nunit = \"context.unit\"\nbuckets = 2\n[[allocation]]\nid = "
            "\"split\"\n[[allocation.arm]]\nname = \"on\"\nbuckets = \"0\"\n[[allocation.arm]]\nname = "
            "\"off\"\nbuckets = \"1\"\n");
  // The comparison with a number would ask for a type, but only the undeclared path is expected.
  pkg.write("variables/typed.toml", with_rule("context.age > 1"));
  pkg.write("variables/query.toml", with_query("filter = \"context.plan == entry.name\"\n"));
  pkg.write("variables/split.toml", on_allocation("split"));
  // Reads a variable that gets an undeclared path error, so it must not appear among the expected
  // findings.
  pkg.write("variables/reader.toml", with_rule("variables.typed"));
  pkg.write("variables/plain.toml", "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = true\n");
  // Reads "plain", which has no rules and reads no context. With no context in the package the
  // shared set is empty, and nothing in error excuses the variable, so the conflict is expected
  // here.
  pkg.write("variables/free.toml", with_rule("variables.plain"));
  // For findings that belong to a query or an allocation, which have no rule index; the one on
  // "typed" is built with rule_finding instead.
  const auto undeclared_in = [](const std::string& id, DiagnosticLocation location, const std::string& message) {
    return variable_finding(VesnarRuleId::VariableRuleUndeclaredContextPath, id, std::nullopt, std::move(location),
                            message, LintStage::Graph);
  };
  // Four findings for six variables, ordered by file. "plain" has no condition to judge and
  // "reader" is silenced; "typed", "query" and "split" report their undeclared path and no
  // conflict on top.
  EXPECT_EQ(
      lines_of(vesnar::testing::builtins::lint_to_policy(pkg.root)),
      lines_of({variable_finding(
                    VesnarRuleId::VariableEvaluationContextConflict, "free", std::nullopt, whole("variables/free.toml"),
                    "variable free has no evaluation context shared by all rule conditions", LintStage::Graph),
                undeclared_in("query", at("variables/query.toml", 5, 9, 37), undeclared("query", "plan")),
                undeclared_in("split", at("variables/split.toml", 2, 0, 9), undeclared("allocation", "unit")),
                rule_finding(VesnarRuleId::VariableRuleUndeclaredContextPath, "typed", 0, std::nullopt,
                             at("variables/typed.toml", 4, 0, 16), undeclared("rule", "age"), LintStage::Graph)}));
}

TEST(ContextCompatibilityRules, EveryEarlierErrorSilencesAVariable) {
  // The errors a cycle or a bad id would leave, made by hand: the rules that
  // make them run in the graph stage too, or not at all over this package.
  vesnar::testing::PackageDir pkg;
  // The fixture supplies the contexts that declare user.score as an integer and user.note without
  // a type. Without them the first two variables would be undeclared, not mismatched.
  copy_fixture(pkg, "context_paths");
  // Each of these four variables would be reported if nothing silenced it: two type mismatches,
  // one undeclared path, and a reader of a path that no context serves.
  pkg.write("variables/cycled.toml", with_rule("context.user.score == 'x'"));
  pkg.write("variables/warned.toml", with_rule("context.user.note == 'x'"));
  pkg.write("variables/valued.toml", with_rule("context.nowhere"));
  pkg.write("variables/reader.toml", with_rule("variables.valued"));
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{pkg.root, {}});
  // Runs the stages up to the value stage only. The graph stage holds the rules under test, which
  // are called by hand below.
  ASSERT_TRUE(vesnar::testing::run_context(context, LintStage::Value).has_value());
  // Must be empty before the list is replaced, so that no real finding is lost and only the three
  // made by hand can silence a variable.
  ASSERT_EQ(lines_of(context.diagnostics), "");
  // No file of this name is written in the test, so a variable can be silenced only through the
  // entity of a diagnostic and not through its location.
  const auto here = whole("variables/x.toml");
  // The three entities are a variable, a rule and an inline value, each carrying the variable's
  // id. The second is a warning and must not silence "warned"; the first and third are errors and
  // must silence "cycled" and "valued".
  context.diagnostics = {
      LintDiagnostic::vesnar(VesnarRuleId::VariableReferenceCycle, LintStage::Graph, SemanticEntity::variable("cycled"),
                             here, "cycle"),
      LintDiagnostic::vesnar(VesnarRuleId::VariableRuleShadowed, LintStage::Graph, SemanticEntity::rule("warned", 0),
                             here, "a warning"),
      LintDiagnostic::vesnar(VesnarRuleId::IdNotSnakeCase, LintStage::Project,
                             SemanticEntity::inline_value("valued", "k"), here, "bad id"),
  };
  namespace rules = vesnar::lint::builtins::evaluation_context;
  // The order matters: each rule looks at the diagnostics already in the context, and an
  // undeclared path found first has to silence the type findings of the same variable.
  rules::lint_undeclared_context_paths(context);
  rules::lint_context_path_types(context);
  rules::lint_evaluation_context_compatibility(context);
  // Drops the three diagnostics made by hand, which stay at the front because the rules append
  // theirs. The 3 must change together with the list above.
  context.diagnostics.erase(context.diagnostics.begin(), context.diagnostics.begin() + 3);
  // Only the variable with the warning is left. "reader" is silent too, because the variable it
  // reads carries an error.
  EXPECT_EQ(lines_of(context.diagnostics),
            lines_of({rule_finding(VesnarRuleId::VariableRuleContextPathTypeMismatch, "warned", 0, std::nullopt,
                                   at("variables/warned.toml", 4, 0, 16), uses("rule", "user.note", "string"),
                                   LintStage::Graph)}));
}

TEST(ContextCompatibilityRules, LongChainsOfVariables) {
  // v0 reads v1, ..., v99999 reads the context. Built in memory: the rules
  // walk the chain without native recursion.
  constexpr int kLength = 100'000;
  // The root does not exist and no stage is run, so whatever the rules see comes from the index
  // filled in below.
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{"/nonexistent", {}});
  auto& index = context.index;
  // The only context. It declares `on` as boolean, which fits the bare use of context.on as a
  // condition, so the end of the chain gives neither an undeclared path nor a type mismatch.
  nodes::EvaluationContextNode web;
  web.id = "web";
  web.schema = *json::read(R"({"properties": {"on": {"type": "boolean"}}})");
  index.evaluation_contexts.emplace("web", std::move(web));
  // Parsed once and copied for each variable; the name "next" is a placeholder that the loop
  // replaces.
  const auto reads_next = *vesnar::expression::Expression::parse("variables.next");
  const auto reads_context = *vesnar::expression::Expression::parse("context.on");
  const auto here = whole("variables/v.toml");
  // The last index, 99999, takes the context expression; the others read the variable after them,
  // so v0 reads v1 and v99998 reads v99999.
  for (int i = 0; i < kLength; ++i) {
    auto when = i + 1 < kLength ? reads_next : reads_context;
    if (i + 1 < kLength) {
      // reads_next retargeted, as parsing every text would slow the test down
      auto references = *reads_next.references;
      // Works on a copy of the references, so the shared expression still says "next" for the
      // following rounds. Only the collected ids change and not the parsed text, which is enough
      // as long as the rules follow variables through the references.
      references.variable_ids = {"v" + std::to_string(i + 1)};
      // Replaces the pointer in this copy of the expression only; the references are held as const
      // and are not edited in place.
      when.references = std::make_shared<const vesnar::expression::ExpressionReferences>(std::move(references));
    }
    nodes::VariableRuleNode rule;
    rule.location = here;
    rule.when = nodes::ProjectField<vesnar::expression::Expression>::present(std::move(when), here);
    // The value true and the default false both fit the type bool set below, which keeps each
    // variable well formed.
    rule.value = nodes::ProjectField<json::Value>::present(true, here);
    // No method is given, as in the variables made by with_rule: a default and a list of one rule.
    nodes::ResolveNode::Present resolve{.location = here,
                                        .method = std::nullopt,
                                        .query = std::nullopt,
                                        .assignments = std::nullopt,
                                        .default_value = nodes::ProjectField<json::Value>::present(false, here),
                                        .rules = {nodes::RuleCollection::Rules{{std::move(rule)}}}};
    nodes::VariableNode variable;
    variable.id = "v" + std::to_string(i);
    variable.location = here;
    variable.schema_version = nodes::ProjectField<std::int64_t>::present(1, here);
    variable.type_source = {nodes::TypeSourceNode::Type{{"bool", here}}};
    variable.resolve = {std::move(resolve)};
    // The key has to equal the id, because the references above name variables as "v1", "v2" and
    // so on.
    index.variables.emplace(variable.id, std::move(variable));
  }
  // Built only after the loop, since it reads the finished index. Nothing was loaded, so the links
  // between variables can come only from the references set by hand.
  context.references = vesnar::lint::references::ReferenceIndex::build(index, context.sources, context.syntax);
  namespace rules = vesnar::lint::builtins::evaluation_context;
  rules::lint_undeclared_context_paths(context);
  rules::lint_context_path_types(context);
  rules::lint_evaluation_context_compatibility(context);
  // The set {web} found at v99999 has to pass through all readers back to v0. If the walk stopped
  // early with an empty set, the variables before that point would report a conflict.
  EXPECT_EQ(lines_of(context.diagnostics), "");
}

}  // namespace
