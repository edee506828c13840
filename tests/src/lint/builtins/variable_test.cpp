// Variable declarations and resolve blocks, through whole lint runs over the
// fixture package tests/fixtures/lint/declarations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint/builtins/variable.h"
#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// Expected findings below are located through this path, and the case that writes several files
// also uses it as the key for the variable under test. Text and expectation therefore name the
// same file. Rule findings, in contrast, name the variable by its id, "broken".
const std::string& kPath = vesnar::testing::builtins::kBrokenVariable;

// A case carries a name, the files to write over the fixture, and the findings expected. Here both
// lists are empty, so the fixture is linted as it stands. The other tests on "declarations" lean
// on this result: if the base had findings of its own, they would show up beside those a case
// provokes.
TEST(VariableDeclarationRules, FixtureLintsClean) {
  // With no files given, the run covers the unchanged fixture, and the empty third list means that
  // a single finding fails the case.
  expect_broken_packages("declarations", {{"the valid base", {}, {}}});
}

// Three checks are covered: the schema version, where the type comes from, and the banned values
// table. They are independent, as the last case shows by breaking all three and expecting one
// finding from each. A key that is absent has no text to point at, so its finding covers the whole
// file, while a key with a bad value is located at that value.
TEST(VariableDeclarationRules, Declarations) {
  // The leading newline ends the line before it, since most cases pass their last key without one.
  // Case text that already ends in a newline just gains a blank line, which moves the block down
  // by one. The default of 1 fits type int, so cases that declare int get no value finding on top
  // of the declaration finding.
  const std::string resolve = "\n[resolve]\ndefault = 1\n";
  // Positions are a zero-based line and a half-open column range. In `schema_version = "1"` the
  // key and ` = ` take 17 columns and the quoted value 3, hence 0, 17, 20. For the type source,
  // having both keys outranks a wrong kind: `schema = 3` with `type = 1` gives just "must declare
  // type", placed at the schema value. A lone schema string is reported as retired, a lone schema
  // number as a type that is no string. The version must be the integer 1, so 1.0 fails too.
  expect_broken_packages(
      "declarations",
      {
          broken_variable("schema_version missing", "type = \"int\"" + resolve,
                          {broken_finding(VesnarRuleId::VariableSchemaVersion, Field::SchemaVersion, whole(kPath),
                                          "variable must declare schema_version = 1")}),
          broken_variable("schema_version as a string", "schema_version = \"1\"\ntype = \"int\"" + resolve,
                          {broken_finding(VesnarRuleId::VariableSchemaVersion, Field::SchemaVersion,
                                          at(kPath, 0, 17, 20), "variable must declare schema_version = 1")}),
          broken_variable("schema_version 2", "schema_version = 2\ntype = \"int\"" + resolve,
                          {broken_finding(VesnarRuleId::VariableSchemaVersion, Field::SchemaVersion,
                                          at(kPath, 0, 17, 18), "variable must declare schema_version = 1")}),
          broken_variable("schema_version 1.0", "schema_version = 1.0\ntype = \"int\"" + resolve,
                          {broken_finding(VesnarRuleId::VariableSchemaVersion, Field::SchemaVersion,
                                          at(kPath, 0, 17, 20), "variable must declare schema_version = 1")}),
          broken_variable("retired schema", "schema_version = 1\nschema = \"int\"" + resolve,
                          {broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableSchema, at(kPath, 1, 9, 14),
                                          "variable schemas are no longer supported; declare type instead")}),
          broken_variable("no type", "schema_version = 1" + resolve,
                          {broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableType, whole(kPath),
                                          "variable must declare type")}),
          broken_variable("type and schema", "schema_version = 1\ntype = \"int\"\nschema = \"int\"" + resolve,
                          {broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableType, at(kPath, 2, 9, 14),
                                          "variable must declare type")}),
          broken_variable("type not a string", "schema_version = 1\ntype = 3" + resolve,
                          {broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableType, at(kPath, 1, 7, 8),
                                          "variable type must be a string")}),
          broken_variable("schema not a string", "schema_version = 1\nschema = 3" + resolve,
                          {broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableType, at(kPath, 1, 9, 10),
                                          "variable type must be a string")}),
          broken_variable(
              "empty catalog id passes the declaration check", "schema_version = 1\ntype = \"catalog=\"" + resolve,
              {broken_finding(VesnarRuleId::VariableUnknownCatalog, Field::VariableType, at(kPath, 1, 7, 17),
                              "variable references unknown catalog: ", LintStage::Reference),
               broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                              at(kPath, 3, 10, 11), "resolve default for catalog-backed variable must be a string",
                              LintStage::Value)}),
          broken_variable(
              "values not a table", "schema_version = 1\ntype = \"int\"\nvalues = 3" + resolve,
              {broken_finding(VesnarRuleId::VariableValuesDisallowed, Field::VariableValues, at(kPath, 2, 9, 10),
                              "variables must not contain [values]; put literal values directly under [resolve]")}),
          broken_variable(
              "values with an entry", "schema_version = 1\ntype = \"int\"\n[values]\na = 1\n" + resolve,
              {broken_finding(VesnarRuleId::VariableValuesDisallowed, Field::VariableValues, at(kPath, 2, 0, 8),
                              "variables must not contain [values]; put literal values directly under [resolve]")}),
          broken_variable(
              "every declaration problem at once", "schema = 3\ntype = 1\nvalues = []\n" + resolve,
              {broken_finding(VesnarRuleId::VariableSchemaVersion, Field::SchemaVersion, whole(kPath),
                              "variable must declare schema_version = 1"),
               broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableType, at(kPath, 0, 9, 10),
                              "variable must declare type"),
               broken_finding(VesnarRuleId::VariableValuesDisallowed, Field::VariableValues, at(kPath, 2, 9, 11),
                              "variables must not contain [values]; put literal values directly under [resolve]")}),
      });
}

// These are the problems that end the resolve checks early. Each case expects exactly one finding
// although its text would break later rules as well, so a follow-up finding here means that the
// check no longer stops where it should.
TEST(VariableResolveRules, Stops) {
  // The "Rules" case shows the stop: it has a `from` key outside the query method and no default,
  // yet neither is reported, because an unknown method leaves no rule set to judge them by. Method
  // names are matched by case, so "Rules" is not "rules". A method that is no string gets the same
  // message. With no resolve block at all there is nothing to point at and the finding covers the
  // file; `resolve = 3` is located at the 3, columns 10 to 11.
  expect_broken_packages(
      "declarations",
      {
          broken_variable("no resolve", "schema_version = 1\ntype = \"int\"\n",
                          {broken_finding(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolve,
                                          whole(kPath), "variable must contain [resolve]")}),
          broken_variable("resolve not a table", "schema_version = 1\ntype = \"int\"\nresolve = 3\n",
                          {broken_finding(VesnarRuleId::VariableResolveShape, Field::VariableResolve,
                                          at(kPath, 2, 10, 11), "resolve must be a table")}),
          broken_variable(
              "method with a capital letter",
              "schema_version = 1\ntype = \"int\"\n[resolve]\nmethod = \"Rules\"\nfrom = \"x\"\n",
              {broken_finding(VesnarRuleId::VariableResolveShape, Field::VariableResolve, at(kPath, 3, 9, 16),
                              "resolve method must be \"rules\", \"query\", or \"allocation\"")}),
          broken_variable(
              "method not a string", "schema_version = 1\ntype = \"int\"\n[resolve]\nmethod = 3\n",
              {broken_finding(VesnarRuleId::VariableResolveShape, Field::VariableResolve, at(kPath, 3, 9, 10),
                              "resolve method must be \"rules\", \"query\", or \"allocation\"")}),
      });
}

// Covers the checks that apply when a resolve block names no method, which is treated as the rules
// method. Keys that belong to the query or allocation method are reported once, on the block
// header, and do not stop the rules checks: the first case expects the missing default as well.
TEST(VariableResolveRules, RulesMethod) {
  const std::string head = "schema_version = 1\ntype = \"int\"\n[resolve]\n";
  expect_broken_packages(
      "declarations",
      {
          broken_variable(
              "query keys under rules, then the rules checks", head + "from = \"plans\"\n",
              {broken_finding(
                   VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                   "query parameters (from, filter, sort, order, limit) are only valid with method = \"query\""),
               broken_finding(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolveDefault,
                              at(kPath, 2, 0, 9), "resolve must reference a default value")}),
          broken_variable(
              "allocation keys under rules", head + "default = 1\nassign = []\n",
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                              "allocation parameters (allocation, [[resolve.assign]]) are only valid with method = "
                              "\"allocation\"")}),
          broken_variable("a bad when gives two findings; a missing value one",
                          head +
                              "default = 1\n[[resolve.rule]]\nwhen = 5\n[[resolve.rule]]\nwhen = \"(((\"\nvalue = 2\n"
                              "[[resolve.rule]]\nvalue = 3\n",
                          {rule_finding(VesnarRuleId::VariableRuleShape, "broken", 0, Field::VariableRuleWhen,
                                        at(kPath, 4, 0, 16), "rule must declare when", LintStage::Project),
                           rule_finding(VesnarRuleId::VariableRuleShape, "broken", 0, Field::VariableRuleValue,
                                        at(kPath, 4, 0, 16), "rule must reference a value", LintStage::Project),
                           rule_finding(VesnarRuleId::VariableRuleShape, "broken", 0, Field::VariableRuleWhen,
                                        at(kPath, 5, 7, 8), "rule when expression is invalid", LintStage::Project),
                           rule_finding(VesnarRuleId::VariableRuleShape, "broken", 1, Field::VariableRuleWhen,
                                        at(kPath, 6, 0, 16), "rule must declare when", LintStage::Project),
                           rule_finding(VesnarRuleId::VariableRuleShape, "broken", 1, Field::VariableRuleWhen,
                                        at(kPath, 7, 7, 12), "rule when expression is invalid", LintStage::Project),
                           rule_finding(VesnarRuleId::VariableRuleShape, "broken", 2, Field::VariableRuleWhen,
                                        at(kPath, 9, 0, 16), "rule must declare when", LintStage::Project)}),
          broken_variable("a rule that is no table", head + "default = 1\nrule = [{ when = \"true\", value = 2 }, 3]\n",
                          {rule_finding(VesnarRuleId::VariableRuleShape, "broken", 1, std::nullopt,
                                        at(kPath, 4, 38, 39), "rule must be a table", LintStage::Project)}),
          broken_variable("rule not an array", head + "default = 1\nrule = \"x\"\n",
                          {broken_finding(VesnarRuleId::VariableRuleShape, Field::VariableResolve, at(kPath, 4, 7, 10),
                                          "rule must use [[resolve.rule]] tables")}),
      });
}

// Covers `method = "query"`, which needs a catalog type, or an array of one, and a `from` naming
// that same catalog. Unlike the other two methods it demands no default: the cases here have none
// and expect no finding for it. Rule tables are refused, but the remaining checks still run over
// them.
TEST(VariableResolveRules, QueryMethod) {
  const std::string plans = "schema_version = 1\ntype = \"catalog=plans\"\n[resolve]\nmethod = \"query\"\n";
  // An unknown `from` is reported as such and not also as a mismatch with the type. An empty
  // string counts as an id that is not found, whereas a number counts as no `from` at all. A sort
  // that does not parse counts as no sort: with `sort = "((("` the valid word "desc" still draws
  // "requires a sort expression". An order of the wrong kind gets the asc or desc message instead,
  // even with no sort present. Order words are matched exactly, so "ASC" and " asc" fail, and the
  // limit rejects 0, -1 and the string "1".
  expect_broken_packages(
      "declarations",
      {
          broken_variable("from names another catalog", plans + "from = \"regions\"\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 4, 7, 16),
                                          "query from (regions) must match the variable's catalog type (plans)")}),
          broken_variable("from names an unknown catalog", plans + "from = \"ghost\"\n",
                          {broken_finding(VesnarRuleId::VariableUnknownCatalog, Field::VariableResolve,
                                          at(kPath, 4, 7, 14), "query from references unknown catalog: ghost")}),
          broken_variable("from empty", plans + "from = \"\"\n",
                          {broken_finding(VesnarRuleId::VariableUnknownCatalog, Field::VariableResolve,
                                          at(kPath, 4, 7, 9), "query from references unknown catalog: ")}),
          broken_variable(
              "no query keys: the rule and type checks, then the missing from",
              "schema_version = 1\ntype = \"array<array<catalog=plans>>\"\n[resolve]\nmethod = \"query\"\n"
              "[[resolve.rule]]\nwhen = \"true\"\nvalue = []\n[[resolve.rule]]\nwhen = \"false\"\nvalue = []\n",
              {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableType, at(kPath, 1, 7, 36),
                              "method = \"query\" requires a catalog=<id> or array<catalog=<id>> type"),
               broken_finding(VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 36),
                              "nested array variable types are not supported", LintStage::Value),
               broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                              "method = \"query\" must declare from = \"<catalog-id>\""),
               broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 4, 0, 16),
                              "method = \"query\" must not declare [[resolve.rule]] tables")}),
          broken_variable("a primitive type, from invalid",
                          "schema_version = 1\ntype = \"string\"\n[resolve]\nmethod = \"query\"\nfrom = 3\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableType, at(kPath, 1, 7, 15),
                                          "method = \"query\" requires a catalog=<id> or array<catalog=<id>> type"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 4, 7, 8),
                                          "method = \"query\" must declare from = \"<catalog-id>\"")}),
          broken_variable("no type, from missing",
                          "schema_version = 1\n[resolve]\nmethod = \"query\"\nfilter = \"true\"\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableType, whole(kPath),
                                          "method = \"query\" requires a catalog=<id> or array<catalog=<id>> type"),
                           broken_finding(VesnarRuleId::VariableTypeSource, Field::VariableType, whole(kPath),
                                          "variable must declare type"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 1, 0, 9),
                                          "method = \"query\" must declare from = \"<catalog-id>\"")}),
          broken_variable("rule not an array under query", plans + "from = \"plans\"\nrule = 3\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 5, 7, 8),
                                          "method = \"query\" must not declare [[resolve.rule]] tables")}),
          broken_variable("filter, sort, order and limit",
                          plans + "from = \"plans\"\nfilter = 3\nsort = \"(((\"\norder = \"desc\"\nlimit = 0\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableQueryFilter,
                                          at(kPath, 5, 9, 10), "query filter must be a CEL expression string"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableQuerySort,
                                          at(kPath, 6, 7, 12), "query sort must be a CEL expression string"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 7, 8, 14),
                                          "query order requires a sort expression"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 8, 8, 9),
                                          "query limit must be a positive integer")}),
          broken_variable("order words",
                          plans + "from = \"plans\"\nsort = \"entry.name\"\norder = \"ASC\"\nlimit = \"1\"\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 6, 8, 13),
                                          "query order must be asc or desc, not ASC"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 7, 8, 11),
                                          "query limit must be a positive integer")}),
          broken_variable("order with a blank",
                          plans + "from = \"plans\"\nsort = \"entry.name\"\norder = \" asc\"\nlimit = -1\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 6, 8, 14),
                                          "query order must be asc or desc, not  asc"),
                           broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 7, 8, 10),
                                          "query limit must be a positive integer")}),
          broken_variable("order not a string", plans + "from = \"plans\"\norder = 1\n",
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 5, 8, 9),
                                          "query order must be asc or desc")}),
          broken_variable(
              "allocation keys under query", plans + "from = \"plans\"\nallocation = \"checkout_test\"\n",
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                              "allocation parameters (allocation, [[resolve.assign]]) are only valid with method = "
                              "\"allocation\"")}),
      });
}

// A layer with one allocation of two arms.
std::string layer_with(const std::string& allocation, const std::string& first, const std::string& second) {
  return "schema_version = 1\nunit = \"context.user.id\"\nbuckets = 2\n[[allocation]]\nid = \"" + allocation +
         "\"\n[[allocation.arm]]\nname = \"" + first + "\"\nbuckets = \"0\"\n[[allocation.arm]]\nname = \"" + second +
         "\"\nbuckets = \"1\"\n";
}

// Covers `method = "allocation"`, where the assigns are matched against the arms that the named
// allocation declares in a layer. An arm left out, an arm assigned twice and an arm the allocation
// does not know are three separate findings. A default is still required, for units that fall in
// no arm.
TEST(VariableResolveRules, AllocationMethod) {
  const std::string head = "schema_version = 1\ntype = \"string\"\n[resolve]\nmethod = \"allocation\"\n";
  const std::string assign = "[[resolve.assign]]\narm = \"{}\"\nvalue = \"x\"\n";
  // Without a known allocation the arms cannot be compared, so the "ghost" case expects no
  // undeclared or missing arm, yet a repeated arm and an absent value are still found. An empty
  // `rule = []` passes; one real rule table does not. In the case with two layers, alpha wins over
  // beta by id although beta is listed first. That is why the assigns for x and y fit: had beta
  // won, p and q would be missing and x and y undeclared. The loser, beta, carries the duplicate
  // finding.
  expect_broken_packages(
      "declarations",
      {
          broken_variable(
              "a repeated arm, an undeclared arm and a missing arm",
              head + "allocation = \"checkout_test\"\ndefault = \"x\"\n"
                     "[[resolve.assign]]\narm = \"control\"\nvalue = \"a\"\n"
                     "[[resolve.assign]]\narm = \"control\"\nvalue = \"b\"\n"
                     "[[resolve.assign]]\narm = \"ghost\"\nvalue = \"c\"\n",
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                              "assign is missing for arm: treatment"),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 10, 6, 15),
                              "arm is assigned more than once: control"),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 13, 6, 13),
                              "assign names an arm the allocation does not declare: ghost")}),
          broken_variable("an unknown allocation: assigns checked, not against arms",
                          head + "allocation = \"ghost\"\ndefault = \"x\"\n"
                                 "[[resolve.assign]]\narm = \"a\"\nvalue = \"a\"\n"
                                 "[[resolve.assign]]\narm = \"a\"\n",
                          {broken_finding(VesnarRuleId::VariableUnknownAllocation, Field::VariableAllocation,
                                          at(kPath, 4, 13, 20), "variable references unknown allocation: ghost"),
                           broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableAssignValue,
                                          at(kPath, 9, 0, 18), "assign must declare a value"),
                           broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve,
                                          at(kPath, 10, 6, 9), "arm is assigned more than once: a")}),
          broken_variable(
              "no allocation keys, no default", head,
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                              "method = \"allocation\" must declare allocation = \"<allocation-id>\""),
               broken_finding(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolveDefault,
                              at(kPath, 2, 0, 9),
                              "method = \"allocation\" must declare a default for units in no arm")}),
          broken_variable(
              "assigns without an allocation id", head + "default = \"x\"\nassign = 3\nfrom = \"plans\"\n",
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                              "assign must use [[resolve.assign]] tables"),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableAllocation, at(kPath, 2, 0, 9),
                              "method = \"allocation\" must declare allocation = \"<allocation-id>\""),
               broken_finding(
                   VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 2, 0, 9),
                   "query parameters (from, filter, sort, order, limit) are only valid with method = \"query\"")}),
          broken_variable(
              "allocation not a string; assigns that are no tables or lack keys",
              head + "default = \"x\"\nallocation = 3\nassign = [3, { value = \"a\" }, { arm = 4 }]\n",
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableAllocation, at(kPath, 5, 13, 14),
                              "method = \"allocation\" must declare allocation = \"<allocation-id>\""),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 6, 10, 11),
                              "assign must be a table"),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 6, 13, 28),
                              "assign must declare arm"),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableAssignValue, at(kPath, 6, 30, 41),
                              "assign must declare a value"),
               broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 6, 38, 39),
                              "assign must declare arm")}),
          broken_variable("rules under allocation",
                          head + "default = \"x\"\nallocation = \"checkout_test\"\nrule = []\n"
                                 "[[resolve.assign]]\narm = \"control\"\nvalue = \"a\"\n"
                                 "[[resolve.assign]]\narm = \"treatment\"\nvalue = \"b\"\n",
                          {}),
          {"an id two layers declare: the first layer by id wins",
           {{"layers/beta.toml", layer_with("dup", "p", "q")},
            {"layers/alpha.toml", layer_with("dup", "x", "y")},
            {kPath, head + "allocation = \"dup\"\ndefault = \"x\"\n"
                           "[[resolve.assign]]\narm = \"x\"\nvalue = \"a\"\n"
                           "[[resolve.assign]]\narm = \"y\"\nvalue = \"b\"\n"}},
           {finding_on(VesnarRuleId::LayerShape, LintStage::Project, SemanticEntity::layer("beta"), std::nullopt,
                       at("layers/beta.toml", 4, 5, 10), "allocation id is already declared in layer alpha: dup")}},
          broken_variable(
              "a rule under allocation",
              head + "default = \"x\"\nallocation = \"checkout_test\"\n"
                     "[[resolve.assign]]\narm = \"control\"\nvalue = \"a\"\n"
                     "[[resolve.assign]]\narm = \"treatment\"\nvalue = \"b\"\n"
                     "[[resolve.rule]]\nwhen = \"true\"\nvalue = \"c\"\n",
              {broken_finding(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, at(kPath, 12, 0, 16),
                              "method = \"allocation\" must not declare [[resolve.rule]] tables")}),
      });
}

// The same baseline for the second fixture package, "values", which the tests below build on. It
// has to lint without findings, or the cases that replace the variable would report problems they
// did not cause.
TEST(VariableValueRules, FixtureLintsClean) { expect_broken_packages("values", {{"the valid base", {}, {}}}); }

// Covers how the type string is read and what happens when it cannot be resolved. When the type is
// unknown, nested or based on an unusable list, the value checks are skipped, so one bad type does
// not also produce a string of mismatches.
TEST(VariableValueRules, Types) {
  // The default of 1 would not fit several of the types tried here, such as a list or an array.
  // That makes it a probe: a mismatch finding beside the type finding would show that values were
  // checked against a type that has no meaning.
  const std::string resolve = "\n[resolve]\ndefault = 1\n";
  auto typed = [&](const std::string& type) { return "schema_version = 1\ntype = \"" + type + "\"" + resolve; };
  // The binder hint needs the word `list` or `catalog`, a colon and an id after it, so "region:eu"
  // and "list:" get the plain message. Inside an array the message names the inner type,
  // "catalog:plans", while the range still spans the whole string, 7 to 29. The type is checked
  // even when the resolve block is absent, which gives two findings for the first "ghost" case. A
  // list with malformed members exists, so the variable is not told that it is unknown; the one
  // finding belongs to the list file.
  expect_broken_packages(
      "values",
      {
          broken_variable("a capital letter: no known type, no value checks", typed("Bool"),
                          {broken_finding(VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 13),
                                          "variable declares unknown type: Bool", LintStage::Value)}),
          broken_variable(
              "the binder hint for a list", typed("list:regions"),
              {broken_finding(VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 21),
                              "variable declares unknown type: list:regions; the binder is `=` now, write list=regions",
                              LintStage::Value)}),
          broken_variable(
              "the binder hint for a catalog, inside an array", typed("array<catalog:plans>"),
              {broken_finding(
                  VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 29),
                  "variable declares unknown type: catalog:plans; the binder is `=` now, write catalog=plans",
                  LintStage::Value)}),
          broken_variable("no hint for another class word or an empty id", typed("region:eu"),
                          {broken_finding(VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 18),
                                          "variable declares unknown type: region:eu", LintStage::Value)}),
          broken_variable("no hint without an id", typed("list:"),
                          {broken_finding(VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 14),
                                          "variable declares unknown type: list:", LintStage::Value)}),
          broken_variable("an undeclared list, also without a resolve block",
                          "schema_version = 1\ntype = \"list=ghost\"\n",
                          {broken_finding(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolve,
                                          whole(kPath), "variable must contain [resolve]"),
                           broken_finding(VesnarRuleId::VariableUnknownList, Field::VariableType, at(kPath, 1, 7, 19),
                                          "variable references unknown list: ghost", LintStage::Value)}),
          broken_variable("an undeclared list inside an array", typed("array<list=ghost>"),
                          {broken_finding(VesnarRuleId::VariableUnknownList, Field::VariableType, at(kPath, 1, 7, 26),
                                          "variable references unknown list: ghost", LintStage::Value)}),
          broken_variable("nested arrays: no value checks", typed("array<array<int>>"),
                          {broken_finding(VesnarRuleId::VariableUnknownType, Field::VariableType, at(kPath, 1, 7, 26),
                                          "nested array variable types are not supported", LintStage::Value)}),
          {"a list with malformed members: no value checks",
           {{kPath, typed("list=loose")}, {"lists/loose.toml", "schema_version = 1\ntype = \"int\"\nmembers = 1\n"}},
           {LintDiagnostic::vesnar(VesnarRuleId::ListShape, LintStage::Project, SemanticEntity::list("loose"),
                                   at("lists/loose.toml", 2, 10, 11), "list must declare members as an array")}},
      });
}

// Covers the comparison of literal values with the declared type. Defaults, rule values and assign
// values go through the same checks, and the message opens with the place the value came from. The
// type must be usable for this, so the cases here name types that the "values" fixture can
// resolve.
TEST(VariableValueRules, Values) {
  // The resolve text is passed in full, method included, so one helper serves the rules, query and
  // allocation cases. It captures nothing and adds no newline at the end, so the caller's text has
  // to bring its own.
  auto variable = [](const std::string& type, const std::string& resolve) {
    return "schema_version = 1\ntype = \"" + type + "\"\n[resolve]\n" + resolve;
  };
  // Columns count UTF-16 units, so the emoji takes two: the value after it starts at 39, where
  // code points would give 38 and bytes 41. Escapes count as written in the file, so three of six
  // characters each, two letters and two quotes span 22 columns, 10 to 32. Numbers are compared by
  // kind too: 1.0 is neither an int nor the list member 1. An array of a primitive or a catalog
  // gets one finding however many items are wrong, whereas an array of a list gets one per item
  // not found, each with the range of the whole array.
  expect_broken_packages(
      "values",
      {
          broken_variable(
              "1.0 is no int", variable("int", "default = 1.0\n"),
              {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                              at(kPath, 3, 10, 13), "resolve default does not match type int: 1.0", LintStage::Value)}),
          broken_variable(
              "a rule value of the wrong kind, with the rule's target",
              variable("string",
                       "default = \"a\"\n[[resolve.rule]]\nwhen = \"1 < 2\"\nvalue = 3\n"
                       "[[resolve.rule]]\nwhen = \"2 < 3\"\nvalue = \"x\"\n"),
              {rule_finding(VesnarRuleId::VariableValueTypeMismatch, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 9), "rule value does not match type string: 3", LintStage::Value)}),
          broken_variable("the value label escapes DEL, C1 and bidi characters",
                          variable("bool", "default = \"a\\u007F\\u0085\\u202Eb\"\n"),
                          {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                                          at(kPath, 3, 10, 32),
                                          R"(resolve default does not match type bool: "a\u{7f}\u{85}\u{202e}b")",
                                          LintStage::Value)}),
          broken_variable("a string value shows its quotes", variable("bool", "default = \"true\"\n"),
                          {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                                          at(kPath, 3, 10, 16), "resolve default does not match type bool: \"true\"",
                                          LintStage::Value)}),
          broken_variable(
              "a rule value behind a non-BMP character",
              variable("int", "default = 1\nrule = [{ when = \"'\xF0\x9F\x98\x80' != ''\", value = \"x\" }]\n"),
              {rule_finding(VesnarRuleId::VariableValueTypeMismatch, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 4, 39, 42), "rule value does not match type int: \"x\"", LintStage::Value)}),
          broken_variable(
              "catalog values must be strings", variable("catalog=plans", "default = 3\n"),
              {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                              at(kPath, 3, 10, 11), "resolve default for catalog-backed variable must be a string",
                              LintStage::Value)}),
          broken_variable(
              "list members: 1.0 is not 1", variable("list=sizes", "default = 1.0\n"),
              {broken_finding(VesnarRuleId::VariableUnknownValue, Field::VariableResolveDefault, at(kPath, 3, 10, 13),
                              "resolve default is not a member of list sizes: 1.0", LintStage::Value)}),
          broken_variable(
              "list members: strings", variable("list=regions", "default = \"mars\"\n"),
              {broken_finding(VesnarRuleId::VariableUnknownValue, Field::VariableResolveDefault, at(kPath, 3, 10, 16),
                              "resolve default is not a member of list regions: \"mars\"", LintStage::Value)}),
          broken_variable(
              "arrays of a primitive",
              variable("array<int>",
                       "default = 3\n[[resolve.rule]]\nwhen = \"1 < 2\"\n"
                       "value = [1, 1.5, \"x\"]\n"),
              {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                              at(kPath, 3, 10, 11), "resolve default does not match array<int>", LintStage::Value),
               rule_finding(VesnarRuleId::VariableValueTypeMismatch, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 21), "rule value contains values that do not match int",
                            LintStage::Value)}),
          broken_variable(
              "arrays of a catalog",
              variable("array<catalog=plans>",
                       "default = \"basic\"\n[[resolve.rule]]\n"
                       "when = \"1 < 2\"\nvalue = [\"basic\", 3, 4]\n"),
              {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                              at(kPath, 3, 10, 17), "resolve default for array<catalog> variable must be an array",
                              LintStage::Value),
               rule_finding(VesnarRuleId::VariableValueTypeMismatch, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 23), "rule value for array<catalog> variable must contain only strings",
                            LintStage::Value)}),
          broken_variable(
              "arrays of a list: one finding per item missing",
              variable("array<list=regions>",
                       "default = \"eu\"\n[[resolve.rule]]\nwhen = \"1 < 2\"\n"
                       "value = [\"eu\", \"mars\", \"us\", \"xx\"]\n"),
              {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableResolveDefault,
                              at(kPath, 3, 10, 14), "resolve default for array<list> variable must be an array",
                              LintStage::Value),
               rule_finding(VesnarRuleId::VariableUnknownValue, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 34), "rule value is not a member of list regions: \"mars\"",
                            LintStage::Value),
               rule_finding(VesnarRuleId::VariableUnknownValue, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 34), "rule value is not a member of list regions: \"xx\"",
                            LintStage::Value)}),
          broken_variable(
              "assign values",
              variable("int",
                       "method = \"allocation\"\nallocation = \"rollout\"\ndefault = 0\n"
                       "[[resolve.assign]]\narm = \"on\"\nvalue = \"x\"\n"
                       "[[resolve.assign]]\narm = \"off\"\nvalue = 2\n"),
              {broken_finding(VesnarRuleId::VariableValueTypeMismatch, Field::VariableAssignValue, at(kPath, 8, 8, 11),
                              "assign value does not match type int: \"x\"", LintStage::Value)}),
          broken_variable("a rule value under method query is checked",
                          variable("catalog=plans",
                                   "method = \"query\"\nfrom = \"plans\"\n[[resolve.rule]]\nwhen = \"1 < 2\"\n"
                                   "value = 3\n"),
                          {broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 5, 0, 16),
                                          "method = \"query\" must not declare [[resolve.rule]] tables"),
                           rule_finding(VesnarRuleId::VariableValueTypeMismatch, "broken", 0, Field::VariableRuleValue,
                                        at(kPath, 7, 8, 9), "rule value for catalog-backed variable must be a string",
                                        LintStage::Value)}),
      });
}

// Covers names that have the right form but lead nowhere: catalogs, catalog entries and variables
// used in expressions. These findings carry the reference stage, apart from the shape finding for
// a rule table under the query method.
TEST(VariableReferenceRules, UnresolvedReferences) {
  auto variable = [](const std::string& type, const std::string& resolve) {
    // The type goes between the quotes untouched, so a leading blank reaches the linter. One case
    // below depends on that.
    return "schema_version = 1\ntype = \"" + type + "\"\n[resolve]\n" + resolve;
  };
  // With an unknown catalog, its entries are not looked up, so the default and the rule value add
  // nothing to the type finding. With a leading blank in the type the entry lookup does not happen
  // either, and "ghost" passes without a finding. Variables are found in both spellings,
  // `variables.ghost` and `variables['gone']`, and the range covers the whole expression string,
  // not the name within it. In the rule condition the known `variables.plan` is passed over and
  // just "ghost" is reported. The rule is refused under the query method, but its condition is
  // still searched.
  expect_broken_packages(
      "values",
      {
          broken_variable(
              "an unknown catalog is reported once, by the type",
              variable("catalog=ghost", "default = \"basic\"\n[[resolve.rule]]\nwhen = \"1 < 2\"\nvalue = \"x\"\n"),
              {broken_finding(VesnarRuleId::VariableUnknownCatalog, Field::VariableType, at(kPath, 1, 7, 22),
                              "variable references unknown catalog: ghost", LintStage::Reference)}),
          broken_variable(
              "unknown entries of a declared catalog",
              variable("catalog=plans", "default = \"ghost\"\n[[resolve.rule]]\nwhen = \"1 < 2\"\nvalue = \"gone\"\n"),
              {broken_finding(VesnarRuleId::VariableUnknownValue, Field::VariableResolveDefault, at(kPath, 3, 10, 17),
                              "resolve default references unknown catalog value: ghost", LintStage::Reference),
               rule_finding(VesnarRuleId::VariableUnknownValue, "broken", 0, Field::VariableRuleValue,
                            at(kPath, 6, 8, 14), "rule references unknown catalog value: gone", LintStage::Reference)}),
          broken_variable("entries are judged only for a type written catalog=<id>",
                          variable(" catalog=plans", "default = \"ghost\"\n"), {}),
          broken_variable(
              "unknown variables in conditions and query keys",
              variable("catalog=plans",
                       "method = \"query\"\nfrom = \"plans\"\nfilter = \"variables.ghost\"\n"
                       "sort = \"variables['gone'] + entry.name\"\n[[resolve.rule]]\n"
                       "when = \"variables.ghost && variables.plan != ''\"\nvalue = \"basic\"\n"),
              {broken_finding(VesnarRuleId::VariableRuleUnknownVariable, Field::VariableQueryFilter,
                              at(kPath, 5, 9, 26), "query references unknown variable: ghost", LintStage::Reference),
               broken_finding(VesnarRuleId::VariableRuleUnknownVariable, Field::VariableQuerySort, at(kPath, 6, 7, 39),
                              "query references unknown variable: gone", LintStage::Reference),
               broken_finding(VesnarRuleId::VariableQueryShape, Field::VariableResolve, at(kPath, 7, 0, 16),
                              "method = \"query\" must not declare [[resolve.rule]] tables"),
               rule_finding(VesnarRuleId::VariableRuleUnknownVariable, "broken", 0, Field::VariableRuleWhen,
                            at(kPath, 8, 7, 48), "rule references unknown variable: ghost", LintStage::Reference)}),
      });
}

// Calls the reference pass directly with a prepared context, unlike the tests above, which go
// through a whole lint run. It shows that an unresolved value reference is reported with wording
// that depends on whether it came from the default or from a rule.
TEST(VariableReferenceRules, ValueTargets) {
  // No reference the index builds names an inline value yet, so the edges
  // are made by hand.
  using vesnar::lint::references::ReferenceEdge;
  using vesnar::lint::references::ReferenceSource;
  using vesnar::lint::references::ReferenceTarget;
  // The input holds an unused path and an empty second part, so the context brings no package
  // content of its own. What the pass finds comes from the edges assigned further down.
  vesnar::lint::engine::LintContext context{vesnar::lint::input::LintInput{"/nonexistent", {}}};
  // Used twice: as the referrer put into an edge and as the target of the expected finding. This
  // ties the finding to the place that makes the reference, not to the value referred to.
  const auto default_target = SemanticTarget(SemanticEntity::variable("a"), Field::VariableResolveDefault);
  // Rule indexes start at zero, so 1 means the second rule of "a". The same 1 is passed as the
  // rule number of the edge built from this target, and the two have to agree for the edge to
  // describe one rule.
  const auto rule_target = SemanticTarget(SemanticEntity::rule("a", 1), Field::VariableRuleValue);
  // Builds one edge from variable "a" to a value of "a". The rule number has a meaning for rule
  // sources; the other calls pass 0 as a filler. `declared` decides whether the edge counts as
  // resolved.
  auto edge = [](ReferenceSource::Kind kind, std::size_t rule, SemanticTarget referrer, std::string key,
                 bool declared) {
    // A target location that is absent marks the reference as unresolved; a present one says where
    // the value is declared. The location is the same for each edge, so the expected findings
    // differ in target and message alone. The designated initializers must stay in the order of
    // the struct's members, as C++ requires.
    return ReferenceEdge{.location = at("variables/a.toml", 3, 10, 16),
                         .target_location = declared ? std::optional(whole("variables/a.toml")) : std::nullopt,
                         .target = ReferenceTarget::value("a", std::move(key)),
                         .source = ReferenceSource{kind, "a", rule},
                         .referrer = std::move(referrer)};
  };
  // Two edges should be reported and two should not. "gone" and "lost" are unresolved and come
  // from a default and a rule. "kept" has a target location, so it is resolved. "other" is
  // unresolved, but its source is a query variable, a kind for which this value message does not
  // apply.
  context.references.edges = {
      edge(ReferenceSource::Kind::ResolveDefault, 0, default_target, "gone", false),
      edge(ReferenceSource::Kind::RuleValue, 1, rule_target, "lost", false),
      edge(ReferenceSource::Kind::ResolveDefault, 0, default_target, "kept", true),
      edge(ReferenceSource::Kind::QueryVariable, 0, default_target, "other", false),
  };
  // The edges must be in place before this call, since the pass reads them from the context and
  // adds its findings to `context.diagnostics`. Run earlier, it would find no edges and leave that
  // list empty.
  vesnar::lint::builtins::variable::lint_variable_references(context);
  // Builds an expected finding from the two parts that vary, the target and the message. The rule
  // id and the stage are the same for default and rule references.
  auto unknown = [](SemanticTarget target, std::string message) {
    return LintDiagnostic::vesnar(VesnarRuleId::VariableUnknownValue, LintStage::Reference, std::move(target),
                                  at("variables/a.toml", 3, 10, 16), std::move(message));
  };
  // Both sides pass through `lines_of`, so they are compared in the same form. Two expected
  // entries against four edges also check the silent ones: a finding for "kept" or "other" would
  // add a line and fail the test.
  EXPECT_EQ(
      vesnar::testing::builtins::lines_of(context.diagnostics),
      vesnar::testing::builtins::lines_of({unknown(default_target, "resolve default references unknown value: gone"),
                                           unknown(rule_target, "rule references unknown value: lost")}));
}

}  // namespace
