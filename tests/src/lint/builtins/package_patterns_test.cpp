// A package's literal patterns past what they may cost in all: each
// expression holding one is reported under its field's shape rule, at the
// expression, with the pattern named; a schema holding one does not
// compile. The allowance is made small here;
// the package's real one takes dozens of patterns near RE2's limit to pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../project/fixture.h"
#include "lint/builtins/catalog.h"
#include "lint/builtins/evaluation_context.h"
#include "lint/builtins/layers.h"
#include "lint/builtins/package.h"
#include "lint/builtins/variable.h"
#include "lint/engine.h"
#include "lint_run.h"
#include "platform/cel/env.h"
#include "platform/text/digits.h"
#include "platform/text/regex_size.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::testing::builtins::prelude;
namespace lint = vesnar::lint;
namespace cel = vesnar::platform::cel;
namespace text = vesnar::platform::text;
using lint::source::DocumentKind;

// Places one costly pattern in four kinds of expression: a trace condition, a rule condition, a
// query filter and a layer unit. Each must be refused under its own rule, while the variable whose
// pattern fits stays silent.
TEST(PackagePatterns, ExpressionsPastTheAllowanceAreReportedWhereTheyStand) {
  // The document texts below spell these two patterns out again, so a change here has to be made
  // there as well.
  const std::string fits = "a.{200}b";
  const std::string passes = "c.{300}d";
  ProjectFixture f;
  // The condition is the bare matches call, so the reported range is the whole quoted string.
  f.add(DocumentKind::manifest(), "vesnar-package.toml",
        "schema_version = 1\n\n[[trace]]\nwhen = \"matches(context.s, 'c.{300}d')\"\n");
  // The control: its pattern is the one the limit is computed from, so it must be accepted even
  // though other documents are refused.
  f.add(DocumentKind::variable("fits"), "variables/fits.toml",
        "schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n\n"
        "[[resolve.rule]]\nwhen = \"matches(context.s, 'a.{200}b')\"\nvalue = true\n");
  // The pattern is one operand of a larger condition. The expected range covers the whole
  // expression, not just the matches call.
  f.add(DocumentKind::variable("passes"), "variables/passes.toml",
        "schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n\n"
        "[[resolve.rule]]\nwhen = \"matches(context.s, 'c.{300}d') || context.s == 'x'\"\nvalue = true\n");
  // This variable resolves by query and has no rules, so its pattern is reached through the
  // filter, and the finding names that field instead of a rule index.
  f.add(DocumentKind::variable("query"), "variables/query.toml",
        "schema_version = 1\ntype = \"array<catalog=plans>\"\n\n[resolve]\nmethod = \"query\"\nfrom = \"plans\"\n"
        "filter = \"matches(entry.name, 'c.{300}d')\"\n");
  // Here the pattern sits in the condition of a ternary, which shows that a unit expression is
  // searched below its top level.
  f.add(DocumentKind::layer("checkout"), "layers/checkout.toml",
        "schema_version = 1\nunit = \"matches(context.s, 'c.{300}d') ? 'a' : 'b'\"\nbuckets = 10\n");
  // Derived from the estimate instead of written as a number, so it follows changes to the
  // estimator. The 100 spare instructions leave room for the first pattern but must stay too few
  // for the 300-fold one.
  const std::uint64_t limit =
      text::re2_program_estimate(fits, cel::kMaxRegexProgram, text::Captures::kKept) + 100;

  // The rules read the project from the index assigned next, which comes from the fixture's
  // memory, so the root is a path that need not exist.
  lint::engine::LintContext context(lint::input::LintInput{"/nonexistent/vesnar/projection-package", {}});
  // Must come after the last add, so that the projection includes the documents, and before the
  // rule calls, which receive nothing but the context.
  context.index = f.project({limit, 128});
  // Calls the rules directly instead of through a whole run, since the small limit is handed over
  // in the projection. They append to the same diagnostics list, and the expected findings below
  // follow the order of these calls.
  lint::builtins::package::lint_trace_policies(context);
  lint::builtins::variable::lint_variable_expression_roots(context);
  lint::builtins::layers::lint_layer_shapes(context);
  std::vector<LintDiagnostic> found;
  for (const auto& d : context.diagnostics) {
    // Keeps the findings about the allowance and drops others these reduced documents may draw.
    // The phrase must remain part of the message, or nothing is collected and the comparison
    // fails.
    if (d.message.find("would compile") != std::string::npos) found.push_back(d);
  }

  const std::string message = "pattern \"" + passes +
                              "\" would compile the package's patterns to more than the limit of " +
                              text::group_digits(limit) +
                              " instructions in all (a count writes its atom out that many times)";
  // No entry exists for the variable "fits", so a refusal of its pattern would fail the test. The
  // searched snippets include the TOML quotes, because a location covers the value as written.
  const std::vector<LintDiagnostic> expected = {
      LintDiagnostic::vesnar(VesnarRuleId::TraceWhenShape, LintStage::Project, SemanticEntity::manifest(),
                             f.at("vesnar-package.toml", "\"matches(context.s, 'c.{300}d')\""), message),
      rule_finding(VesnarRuleId::VariableRuleShape, "passes", 0, Field::VariableRuleWhen,
                   f.at("variables/passes.toml", "\"matches(context.s, 'c.{300}d') || context.s == 'x'\""), message,
                   LintStage::Project),
      variable_finding(VesnarRuleId::VariableQueryShape, "query", Field::VariableQueryFilter,
                       f.at("variables/query.toml", "\"matches(entry.name, 'c.{300}d')\""), message,
                       LintStage::Project),
      LintDiagnostic::vesnar(VesnarRuleId::LayerShape, LintStage::Project, SemanticEntity::layer("checkout"),
                             f.at("layers/checkout.toml", "\"matches(context.s, 'c.{300}d') ? 'a' : 'b'\""), message),
  };
  EXPECT_EQ(lines_of(found), lines_of(expected));
}

// The patterns of a list literal an expression walks count too, and so do
// the "pattern"s of the package's context and catalog schemas, in the order
// the documents are projected (catalog schemas last): a schema holding one
// past what is left does not compile, and says why.
TEST(PackagePatterns, ListedAndSchemaPatternsShareTheAllowance) {
  // Uses a different pattern in the schemas than in the expressions, so the text of a refusal
  // shows which source it came from.
  ProjectFixture f;
  f.add(DocumentKind::variable("fits"), "variables/fits.toml",
        "schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n\n"
        "[[resolve.rule]]\nwhen = \"matches(context.s, 'a.{200}b')\"\nvalue = true\n");
  // The patterns reach matches through the variable p, so they have to be found in the list
  // literal. The list repeats the accepted pattern beside the costly one, and the single finding
  // expected for this rule names the costly one.
  f.add(DocumentKind::variable("listed"), "variables/listed.toml",
        "schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n\n"
        "[[resolve.rule]]\nwhen = \"['a.{200}b', 'c.{300}d'].exists(p, matches(context.s, p))\"\nvalue = true\n");
  // One schema text serves both documents, with its pattern one level down under properties, so
  // the refusal must carry the path to it.
  const std::string schema = R"({"type": "object", "properties": {"s": {"type": "string", "pattern": "e.{300}f"}}})";
  f.add(DocumentKind::evaluation_context("form"), "model/context/form.schema.json", schema);
  f.add(DocumentKind::catalog_schema("plans"), "model/catalogs/plans.schema.json", schema);
  const std::uint64_t limit =
      text::re2_program_estimate("a.{200}b", cel::kMaxRegexProgram, text::Captures::kKept) + 100;

  // As in the test above, the root is a placeholder path and the project is supplied through the
  // index.
  lint::engine::LintContext context(lint::input::LintInput{"/nonexistent/vesnar/projection-package", {}});
  context.index = f.project({limit, 128});
  // The order of the three calls decides the order of the findings: variable, context schema,
  // catalog schema.
  lint::builtins::variable::lint_variable_expression_roots(context);
  lint::builtins::evaluation_context::lint_evaluation_context_schemas(context);
  lint::builtins::catalog::lint_catalog_shapes(context);
  std::vector<LintDiagnostic> found;
  for (const auto& d : context.diagnostics) {
    if (d.message.find("would compile") != std::string::npos) found.push_back(d);
  }

  // Builds the shared part of the message. Expressions use it as it stands, and schema_refusal
  // embeds it after its own prefix.
  const auto refusal = [&](const std::string& pattern) {
    return "pattern \"" + pattern + "\" would compile the package's patterns to more than the limit of " +
           text::group_digits(limit) + " instructions in all (a count writes its atom out that many times)";
  };
  // The argument is what stands before the "#" of the schema location. With "" the text starts
  // "invalid schema at #/properties/s", as for the context schema; the catalog schema puts its own
  // URI there.
  const auto schema_refusal = [&](const std::string& at) {
    return "invalid schema at " + at + "#/properties/s: \"pattern\" \"e.{300}f\" cannot be used: " +
           refusal("e.{300}f");
  };
  // The rule's finding points at the expression, but the schema findings point at the whole
  // document, with the place inside it given by the message alone. Both schemas are refused, so
  // the first refusal does not stand in for the second.
  const std::vector<LintDiagnostic> expected = {
      rule_finding(VesnarRuleId::VariableRuleShape, "listed", 0, Field::VariableRuleWhen,
                   f.at("variables/listed.toml", "\"['a.{200}b', 'c.{300}d'].exists(p, matches(context.s, p))\""),
                   refusal("c.{300}d"), LintStage::Project),
      LintDiagnostic::vesnar(VesnarRuleId::EvaluationContextSchemaInvalid, LintStage::Project,
                             SemanticTarget(SemanticEntity::evaluation_context("form"), Field::SchemaJson),
                             f.whole("model/context/form.schema.json"),
                             "evaluation context schema is invalid: " + schema_refusal("")),
      LintDiagnostic::vesnar(VesnarRuleId::CatalogSchemaInvalid, LintStage::Project,
                             SemanticTarget(SemanticEntity::catalog("plans"), Field::SchemaJson),
                             f.whole("model/catalogs/plans.schema.json"),
                             "catalog schema is invalid: " + schema_refusal("vesnar://catalogs/plans.schema.json")),
  };
  EXPECT_EQ(lines_of(found), lines_of(expected));
}

}  // namespace
