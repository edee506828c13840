// Lint runs over custom lint fixture packages, keeping what the custom
// lints report: the diagnostics of the register and policy stages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../builtins/lint_run.h"

namespace vesnar::testing::custom {

using builtins::fixture_path;

inline bool from_custom_lints(const diagnostics::LintDiagnostic& d) {
  return d.stage == diagnostics::LintStage::Register || d.stage == diagnostics::LintStage::Policy;
}

// One JSON record per line, sorted as the run sorted them.
inline std::string custom_lines(const std::vector<diagnostics::LintDiagnostic>& all) {
  std::vector<diagnostics::LintDiagnostic> kept;
  for (const auto& d : all) {
    if (from_custom_lints(d)) kept.push_back(d);
  }
  return builtins::lines_of(kept);
}

// Expected lines written one per line inside a raw string that starts and
// ends with a line break.
inline std::string joined_lines(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  return std::string(text);
}

// The ids of an entity, joined with ":" ("package" for the package).
inline std::string entity_ids(const diagnostics::SemanticEntity& entity) {
  using E = diagnostics::SemanticEntity;
  if (entity.get_if<E::Package>()) return "package";
  if (const auto* e = entity.get_if<E::Variable>()) return e->id;
  if (const auto* e = entity.get_if<E::Catalog>()) return e->id;
  if (const auto* e = entity.get_if<E::CatalogEntry>()) return e->catalog + ":" + e->key;
  if (const auto* e = entity.get_if<E::EvaluationContext>()) return e->id;
  if (const auto* e = entity.get_if<E::EvaluationContextSample>()) return e->evaluation_context + ":" + e->key;
  return std::string(entity.kind());
}

}  // namespace vesnar::testing::custom
