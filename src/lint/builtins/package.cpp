/*
 * Checks the package manifest in two independent passes. lint_manifest_shape validates the
 * manifest's document as a whole and reports at most one fault, while lint_trace_policies goes
 * through the trace policies and can report several for each. Both do nothing when the index has
 * no manifest.
 */
#include "lint/builtins/package.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "expression/pattern_refusal.h"
#include "package/package.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::package {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;

namespace {

// Ties each finding of these rules to the manifest entity, so callers choose only the rule, the
// place and the text.
LintDiagnostic manifest_diagnostic(VesnarRuleId rule, DiagnosticLocation location, std::string message) {
  return LintDiagnostic::vesnar(rule, LintStage::Project, SemanticEntity::manifest(), std::move(location),
                                std::move(message));
}

}  // namespace

void lint_manifest_shape(engine::LintContext& context) {
  const auto& manifest = context.index.manifest;
  if (!manifest) return;
  // A manifest that did not parse was reported by the parse stage.
  const auto parsed = context.syntax.toml_documents.find(manifest->doc);
  if (parsed == context.syntax.toml_documents.end()) return;
  // The validator takes plain TOML, so the spans are stripped first; the fault is therefore placed
  // at the manifest as a whole. The name is written in full because a bare package:: would mean
  // this namespace.
  const auto checked =
      ::vesnar::package::validate_package_manifest(syntax::plain_toml_from_span_value(parsed->second.root));
  if (checked) return;
  context.diagnostics.push_back(
      manifest_diagnostic(VesnarRuleId::PackageManifestSchemaFailed, manifest->location, checked.error()));
}

void lint_trace_policies(engine::LintContext& context) {
  const auto& manifest = context.index.manifest;
  if (!manifest) return;
  std::vector<LintDiagnostic> found;
  for (const auto& policy : manifest->traces) {
    // Invalid and missing conditions each end the policy's checks, which is what lets
    // present_value() be dereferenced below.
    if (policy.when.is_invalid()) {
      found.push_back(manifest_diagnostic(VesnarRuleId::TraceWhenShape, policy.when.location(),
                                          fmt::format("trace policy {} when expression is invalid", policy.index)));
      continue;
    }
    if (policy.when.is_missing()) {
      found.push_back(manifest_diagnostic(VesnarRuleId::TraceWhenMissing, policy.when.location(),
                                          fmt::format("trace policy {} must declare when", policy.index)));
      continue;
    }
    const auto& when = *policy.when.present_value();
    // A refused pattern does not end the checks: the same condition can also be reported for its
    // roots and lists.
    if (const auto refusal = expression::eval::pattern_refusal(when.value.program); !refusal.empty()) {
      found.push_back(manifest_diagnostic(VesnarRuleId::TraceWhenShape, when.location, std::string(refusal)));
    }
    const auto& references = *when.value.references;
    for (const auto& issue : references.root_issues) {
      found.push_back(manifest_diagnostic(VesnarRuleId::TraceWhenInvalidReference, when.location, issue.describe()));
    }
    for (const auto& list : references.list_ids) {
      if (context.index.lists.contains(list)) continue;
      found.push_back(manifest_diagnostic(VesnarRuleId::TraceWhenInvalidReference, when.location,
                                          fmt::format("expression references unknown list: {}",
                                                      platform::text::escaped_for_message(list))));
    }
  }
  // Handed over once, after all policies, so the findings of the whole pass arrive together.
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::package
