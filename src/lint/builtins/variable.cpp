#include "lint/builtins/variable.h"

#include <fmt/format.h>

namespace vesnar::lint::builtins::variable {

using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::VesnarRuleId;
using references::ReferenceSource;
using references::ReferenceTarget;

void lint_variable_references(engine::LintContext& context) {
  const auto& catalogs = context.index.catalogs;
  for (const auto& edge : context.references.edges) {
    if (edge.target_location) continue;
    auto report = [&](VesnarRuleId rule, std::string message) {
      context.diagnostics.push_back(
          LintDiagnostic::vesnar(rule, LintStage::Reference, edge.referrer, edge.location, std::move(message)));
    };
    const auto& target = edge.target;
    switch (edge.source.kind) {
      case ReferenceSource::Kind::TypeCatalog:
        if (target.kind == ReferenceTarget::Kind::Catalog) {
          report(VesnarRuleId::VariableUnknownCatalog, fmt::format("variable references unknown catalog: {}", target.first));
        }
        break;
      case ReferenceSource::Kind::ResolveDefault:
      case ReferenceSource::Kind::RuleValue:
        // An unknown catalog is the type edge's finding; a value is only
        // judged against a catalog that exists. The edge was made only for
        // a variable typed directly as that catalog.
        if (target.kind == ReferenceTarget::Kind::CatalogEntry && catalogs.contains(target.first)) {
          const char* what = edge.source.kind == ReferenceSource::Kind::ResolveDefault ? "resolve default" : "rule";
          report(VesnarRuleId::VariableUnknownValue,
                 fmt::format("{} references unknown catalog value: {}", what, target.second));
        }
        break;
      case ReferenceSource::Kind::RuleWhenVariable:
      case ReferenceSource::Kind::QueryVariable:
        if (target.kind == ReferenceTarget::Kind::Variable) {
          const char* what = edge.source.kind == ReferenceSource::Kind::RuleWhenVariable ? "rule" : "query";
          report(VesnarRuleId::VariableRuleUnknownVariable,
                 fmt::format("{} references unknown variable: {}", what, target.first));
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace vesnar::lint::builtins::variable
