// The diagnostic model: custom rule ids, the two constructors and the JSON
// form of a diagnostic with every part.
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "platform/json/json.h"

namespace {

using namespace vesnar::diagnostics;
namespace json = vesnar::platform::json;

std::string compact(const json::Value& v) { return json::write_compact(v); }

// --- Custom rule ids: checks run in a fixed order, first failure wins.

TEST(CustomRuleId, ParseTable) {
  const std::string no_slash = "custom rule id must use <authority>/<rule-id>";
  const std::string two_slashes = "custom rule id must contain exactly one slash";
  const std::string segments = "rule id segments must use lowercase ASCII letters, digits, and hyphen";
  const std::string reserved = "vesnar is reserved for built-in diagnostic rules";
  const struct {
    const char* text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"team/max-length", ""},
      {"a1-b/c-2", ""},
      {"team", no_slash},
      {"", no_slash},
      {"team/a/b", two_slashes},
      {"/a/b", two_slashes},  // two slashes beats the empty authority
      {"vesnar/a/b", two_slashes},
      {"vesnar/x", reserved},
      {"vesnar/", reserved},  // reserved authority is tested before the name
      {"Vesnar/x", segments},
      {"/x", segments},
      {"team/", segments},
      {"team/Max", segments},
      {"te_am/x", segments},
      {"team/max_length", segments},
      {" team/x", segments},
      {"team/x ", segments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = CustomRuleId::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(id->text(), c.text);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message, c.error);
      EXPECT_EQ(id.error().display(), c.error);
    }
  }
}

TEST(CustomRuleId, ComparesAsText) {
  const auto a = CustomRuleId::parse("a/z").value();
  const auto b = CustomRuleId::parse("b/a").value();
  EXPECT_LT(a, b);
  EXPECT_EQ(a, CustomRuleId::parse("a/z").value());
}

// --- Constructors

TEST(LintDiagnostic, BuiltInTakesSeverityAndHelpFromTheTable) {
  const auto d = LintDiagnostic::vesnar(VesnarRuleId::GovernanceUnscopedUpdate, LintStage::Project,
                                        SemanticEntity::governance(), DiagnosticLocation::for_path("governance.toml"),
                                        "anything at all");
  EXPECT_EQ(d.severity, Severity::Warning);
  EXPECT_EQ(d.help, meta(VesnarRuleId::GovernanceUnscopedUpdate).help);
  EXPECT_EQ(d.rule.as_string(), "vesnar/governance-unscoped-update");
  EXPECT_FALSE(d.target.field.has_value());
  EXPECT_TRUE(d.related.empty());
}

TEST(LintDiagnostic, CustomTakesSeverityAndHelpFromItsDefinition) {
  const CustomRuleDefinition def{CustomRuleId::parse("team/max-length").value(), "Title", "Custom help",
                                 Severity::Warning};
  const auto d = LintDiagnostic::custom(def, LintStage::Policy,
                                        SemanticTarget(SemanticEntity::variable("a"), SemanticField::Kind::Value),
                                        DiagnosticLocation::for_path("variables/a.toml"), "too long");
  EXPECT_EQ(d.severity, Severity::Warning);
  EXPECT_EQ(d.help, "Custom help");
  const auto j = to_json(d);
  EXPECT_EQ(j["rule"], "team/max-length");
  EXPECT_EQ(j["severity"], "warning");
  EXPECT_EQ(j["stage"], "policy");
}

// --- JSON forms

TEST(DiagnosticJson, FullDiagnosticWithSortedMembers) {
  auto d = LintDiagnostic::vesnar(
      VesnarRuleId::VariableRuleShadowed, LintStage::Graph, SemanticEntity::rule("checkout/theme", 0),
      DiagnosticLocation::for_span("variables/checkout/theme.toml", SourceSpan{10, 15, 3},
                                   SourceRange{{1, 2}, {1, 7}}),
      "rule repeats an earlier condition");
  d.related.push_back(RelatedLocation{DiagnosticLocation::for_document("variables/checkout/theme.toml", 3),
                                      "first matching registration"});
  const std::string expected =
      R"({"help":"Remove the later duplicate qualifier rule or reorder the resolve rules.",)"
      R"("location":{"path":"variables/checkout/theme.toml","range":{"end":{"character":7,"line":1},)"
      R"("start":{"character":2,"line":1}}},"message":"rule repeats an earlier condition",)"
      R"("related":[{"location":{"path":"variables/checkout/theme.toml"},"message":"first matching registration"}],)"
      R"("rule":"vesnar/variable-rule-shadowed","severity":"warning","stage":"graph",)"
      R"("target":{"entity":{"index":0,"kind":"rule","variable":"checkout/theme"}}})";
  EXPECT_EQ(compact(to_json(d)), expected);
  EXPECT_TRUE(to_json(d)["target"]["entity"]["index"].is_number_unsigned());
}

TEST(DiagnosticJson, EmptyRelatedAndBarePath) {
  const auto d = LintDiagnostic::vesnar(VesnarRuleId::PackageNotFound, LintStage::Discover,
                                        SemanticEntity::package(), DiagnosticLocation::for_path("/no/such"),
                                        "package not found");
  const auto j = to_json(d);
  EXPECT_EQ(compact(j["related"]), "[]");
  EXPECT_EQ(compact(j["location"]), R"({"path":"/no/such"})");
  EXPECT_EQ(compact(j["target"]), R"({"entity":{"kind":"package"}})");
}

TEST(DiagnosticJson, Entities) {
  const struct {
    SemanticEntity entity;
    const char* json;
  } cases[] = {
      {SemanticEntity::package(), R"({"kind":"package"})"},
      {SemanticEntity::manifest(), R"({"kind":"manifest"})"},
      {SemanticEntity::variable("a/b"), R"({"id":"a/b","kind":"variable"})"},
      {SemanticEntity::list("l"), R"({"id":"l","kind":"list"})"},
      {SemanticEntity::layer("y"), R"({"id":"y","kind":"layer"})"},
      {SemanticEntity::governance(), R"({"kind":"governance"})"},
      {SemanticEntity::catalog("c"), R"({"id":"c","kind":"catalog"})"},
      {SemanticEntity::catalog_entry("c", "k"), R"({"catalog":"c","key":"k","kind":"catalog_entry"})"},
      {SemanticEntity::evaluation_context("e"), R"({"id":"e","kind":"evaluation_context"})"},
      {SemanticEntity::evaluation_context_sample("e", "s"),
       R"({"evaluation_context":"e","key":"s","kind":"evaluation_context_sample"})"},
      {SemanticEntity::inline_value("v", "k"), R"({"key":"k","kind":"value","variable":"v"})"},
      {SemanticEntity::rule("v", 3), R"({"index":3,"kind":"rule","variable":"v"})"},
      {SemanticEntity::custom_lint("lint/a.lua"), R"({"kind":"custom_lint","path":"lint/a.lua"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(to_json(c.entity)), c.json);
  }
}

TEST(DiagnosticJson, Fields) {
  using K = SemanticField::Kind;
  const struct {
    SemanticField field;
    const char* json;
  } cases[] = {
      {K::PackageExtends, R"({"kind":"package_extends"})"},
      {K::SchemaVersion, R"({"kind":"schema_version"})"},
      {K::Description, R"({"kind":"description"})"},
      {K::VariableType, R"({"kind":"variable_type"})"},
      {K::VariableSchema, R"({"kind":"variable_schema"})"},
      {K::VariableValues, R"({"kind":"variable_values"})"},
      {K::VariableResolve, R"({"kind":"variable_resolve"})"},
      {K::VariableResolveDefault, R"({"kind":"variable_resolve_default"})"},
      {K::VariableRuleWhen, R"({"kind":"variable_rule_when"})"},
      {K::VariableRuleValue, R"({"kind":"variable_rule_value"})"},
      {K::VariableQueryFilter, R"({"kind":"variable_query_filter"})"},
      {K::VariableQuerySort, R"({"kind":"variable_query_sort"})"},
      {K::VariableAllocation, R"({"kind":"variable_allocation"})"},
      {K::VariableAssignValue, R"({"kind":"variable_assign_value"})"},
      {K::Value, R"({"kind":"value"})"},
      {SemanticField::value_json_path({}), R"({"kind":"value_json_path","path":[]})"},
      {K::SchemaJson, R"({"kind":"schema_json"})"},
      {SemanticField::schema_json_path({"properties", "0"}),
       R"({"kind":"schema_json_path","path":["properties","0"]})"},
      {K::EvaluationContextSample, R"({"kind":"evaluation_context_sample"})"},
      {K::CatalogEntry, R"({"kind":"catalog_entry"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(to_json(c.field)), c.json);
  }
  const SemanticTarget target(SemanticEntity::catalog("c"), SemanticField::value_json_path({"a", "1"}));
  EXPECT_EQ(compact(to_json(target)),
            R"({"entity":{"id":"c","kind":"catalog"},"field":{"kind":"value_json_path","path":["a","1"]}})");
}

TEST(DiagnosticJson, EnumerationTexts) {
  const char* stages[] = {"discover", "parse", "project", "register", "reference", "value", "graph", "policy"};
  for (std::size_t i = 0; i < kLintStageCount; ++i) {
    EXPECT_EQ(to_json(static_cast<LintStage>(i)), stages[i]);
  }
  EXPECT_EQ(to_json(Severity::Error), "error");
  EXPECT_EQ(to_json(Severity::Warning), "warning");
}

TEST(DiagnosticLocation, AnchorKinds) {
  const auto path = DiagnosticLocation::for_path("p");
  EXPECT_EQ(path.anchor.kind, LocationAnchor::Path);
  EXPECT_FALSE(path.anchor.document.has_value());
  const auto doc = DiagnosticLocation::for_document("p", 4);
  EXPECT_EQ(doc.anchor.kind, LocationAnchor::Document);
  EXPECT_EQ(doc.anchor.document, DocId{4});
  EXPECT_FALSE(doc.range.has_value());
  const auto span = DiagnosticLocation::for_span("p", SourceSpan{1, 2, 5}, SourceRange{});
  EXPECT_EQ(span.anchor.kind, LocationAnchor::Span);
  EXPECT_EQ(span.anchor.document, DocId{5});
  EXPECT_TRUE(span.range.has_value());
}

}  // namespace
