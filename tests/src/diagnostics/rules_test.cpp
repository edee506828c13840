// The built-in rule table, checked against an independent list of ids and
// the set of warning rules.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"

namespace {

using namespace vesnar::diagnostics;

// Rule names by number, without the "vesnar/" prefix.
const char* const kExpectedNames[] = {
      "package-not-found",  // 0
      "unrecognized-file",  // 1
      "package-manifest-missing",  // 2
      "package-manifest-parse-failed",  // 3
      "package-manifest-schema-failed",  // 4
      "trace-when-missing",  // 5
      "trace-when-shape",  // 6
      "trace-when-invalid-reference",  // 7
      "evaluation-context-schema-invalid",  // 8
      "evaluation-context-sample-schema-mismatch",  // 9
      "evaluation-context-sample-shape",  // 10
      "variable-parse-failed",  // 11
      "variable-schema-version",  // 12
      "variable-type-source",  // 13
      "variable-unknown-type",  // 14
      "variable-unknown-catalog",  // 15
      "variable-values-disallowed",  // 16
      "id-not-snake-case",  // 17
      "variable-unknown-list",  // 18
      "list-parse-failed",  // 19
      "list-schema-version",  // 20
      "list-shape",  // 21
      "variable-unknown-value",  // 22
      "variable-value-type-mismatch",  // 23
      "catalog-parse-failed",  // 24
      "catalog-entry-parse-failed",  // 25
      "catalog-id-overlap",  // 26
      "catalog-schema-invalid",  // 27
      "catalog-entry-schema-mismatch",  // 28
      "catalog-entry-unknown-reference",  // 29
      "variable-resolve-missing-default",  // 30
      "variable-resolve-shape",  // 31
      "governance-parse-failed",  // 32
      "governance-shape",  // 33
      "governance-unknown-target",  // 34
      "governance-unscoped-update",  // 35
      "layer-parse-failed",  // 36
      "layer-schema-version",  // 37
      "layer-shape",  // 38
      "layer-bucket-overlap",  // 39
      "variable-query-shape",  // 40
      "variable-allocation-shape",  // 41
      "variable-unknown-allocation",  // 42
      "variable-rule-shape",  // 43
      "variable-rule-unknown-variable",  // 44
      "expression-unknown-list",  // 45
      "variable-reference-cycle",  // 46
      "variable-rule-undeclared-context-path",  // 47
      "variable-rule-invalid-reference",  // 48
      "variable-rule-context-path-type-mismatch",  // 49
      "variable-rule-shadowed",  // 50
      "variable-rule-selects-default-value",  // 51
      "variable-evaluation-context-conflict",  // 52
      "evaluation-context-parse-failed",  // 53
      "evaluation-context-sample-parse-failed",  // 54
      "custom-lint-failed",  // 55
      "custom-lint-registration-invalid",  // 56
      "custom-lint-rule-conflict",  // 57
      "custom-lint-file-unregistered",  // 58
      "custom-lint-registration-duplicate",  // 59
      "schema-ui-unknown-widget",  // 60
      "schema-ui-widget-type-mismatch",  // 61
      "schema-ui-widget-params",  // 62
};

const std::set<std::size_t> kWarnings = {1, 35, 50, 51, 58, 59, 60, 61, 62};

TEST(RuleTable, IdsAndSeveritiesByNumber) {
  ASSERT_EQ(std::size(kExpectedNames), kVesnarRuleCount);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kVesnarRuleCount; ++i) {
    SCOPED_TRACE(i);
    const auto rule = vesnar_rule_from_number(i);
    ASSERT_TRUE(rule.has_value());
    const DiagnosticCatalogEntry& row = meta(*rule);
    EXPECT_EQ(row.id, std::string("vesnar/") + kExpectedNames[i]);
    EXPECT_EQ(row.severity, kWarnings.count(i) ? Severity::Warning : Severity::Error);
    EXPECT_TRUE(seen.insert(row.id).second) << "duplicate id " << row.id;
    // Help and title are whole sentences as written: no stray quotes or blanks.
    ASSERT_FALSE(row.help.empty());
    ASSERT_FALSE(row.title.empty());
    EXPECT_NE(row.help.front(), ' ');
    EXPECT_NE(row.help.back(), ' ');
    EXPECT_NE(row.help.front(), '"');
    EXPECT_NE(row.title.front(), '"');
  }
  EXPECT_FALSE(vesnar_rule_from_number(63).has_value());
}

TEST(RuleTable, NamedRulesMatchTheirNumbers) {
  EXPECT_EQ(meta(VesnarRuleId::PackageNotFound).id, "vesnar/package-not-found");
  EXPECT_EQ(meta(VesnarRuleId::PackageNotFound).severity, Severity::Error);
  EXPECT_EQ(meta(VesnarRuleId::SchemaUiWidgetParams).id, "vesnar/schema-ui-widget-params");
  EXPECT_EQ(meta(VesnarRuleId::SchemaUiWidgetParams).severity, Severity::Warning);
  EXPECT_EQ(static_cast<int>(VesnarRuleId::GovernanceUnscopedUpdate), 35);
  EXPECT_EQ(static_cast<int>(VesnarRuleId::EvaluationContextSampleParseFailed), 54);
}

// Help texts holding quotes, brackets and placeholders are where a
// transcription slips; these are checked byte for byte.
TEST(RuleTable, HelpTextsByteForByte) {
  const struct {
    std::size_t rule;
    const char* help;
  } cases[] = {
      {0, "Pass a path to an existing vesnar package directory."},
      {5, "Each [[trace]] policy must declare when = \"<expression>\"."},
      {7, "Trace when reads context.<path>, variables[\"<id>\"], env.now, and env.resolving.variable."},
      {17, "vesnar-recognized ids appear in TOML tables and CEL expressions, where a hyphen is the minus "
           "operator; use lowercase letters, digits, and underscores, with / for namespacing."},
      {38, "A layer declares unit (a CEL expression over context), buckets (a positive integer), and "
           "[[allocation]] tables with an id, an optional status (draft, running, or concluded), an optional "
           "eligibility expression, and [[allocation.arm]] tables with a name and a \"<start>-<end>\" bucket "
           "range."},
      {40, "method = \"query\" declares from = \"<catalog-id>\" plus optional filter, sort, order (asc or "
           "desc), limit (a positive integer), and default; it requires a catalog=<id> or "
           "array<catalog=<id>> type and no [[resolve.rule]] tables."},
      {41, "method = \"allocation\" declares allocation = \"<allocation-id>\", a default, and one "
           "[[resolve.assign]] with an arm and a value for every arm of that allocation; rules and query keys "
           "do not apply."},
      {44, "Create the referenced variable or fix the variables[\"<id>\"] reference."},
      {48, "Expressions read context.<path>, entry.<path> (in queries), variables[\"<id>\"], lists.<id>, and "
           "env.now. Reference other variables as variables[\"<id>\"]."},
      {60, "Use a widget from the x-vesnar-ui vocabulary: color, slider, textarea."},
      {62, "Fix the x-vesnar-ui object: declare a widget string, use only the widget's parameters, and give "
           "sliders bounds."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meta(*vesnar_rule_from_number(c.rule)).help, c.help) << c.rule;
  }
}

TEST(RuleTable, CategoriesOfSampleRows) {
  EXPECT_EQ(meta(VesnarRuleId::VariableRuleShadowed).category, RuleCategory::VariableRule);
  EXPECT_EQ(meta(VesnarRuleId::IdNotSnakeCase).category, RuleCategory::Package);
  EXPECT_EQ(meta(VesnarRuleId::CatalogEntryParseFailed).category, RuleCategory::CatalogEntry);
  EXPECT_EQ(meta(VesnarRuleId::GovernanceParseFailed).title, "governance.toml could not be parsed");
}

TEST(RuleTable, IdTextsSortAsTexts) {
  const DiagnosticRule overlap(VesnarRuleId::CatalogIdOverlap);
  const DiagnosticRule parse(VesnarRuleId::CatalogParseFailed);
  EXPECT_LT(overlap.as_string(), parse.as_string());
}

}  // namespace
