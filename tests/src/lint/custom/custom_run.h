// Lint runs over custom lint fixture packages: where they are, and the
// pieces to spell out what the runs report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../builtins/lint_run.h"

namespace vesnar::testing::custom {

using builtins::fixture_path;

// Every diagnostic of a whole lint run of the fixture package `name`, one
// JSON record per line, sorted as the run sorted them.
inline std::string fixture_lines(const std::string& name) {
  return builtins::lines_of(builtins::lint_to_policy(fixture_path(name)));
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
