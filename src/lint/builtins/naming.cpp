/*
 * Holds the ids of the index against one grammar and reports those that break it. lint_id_naming
 * walks the kinds of node one after another and passes each id to a single Collector, which tests
 * it with is_snake_case_id and keeps a diagnostic for each failure. The diagnostics are moved out
 * and handed to the run together, after the last kind has been walked.
 */
#include "lint/builtins/naming.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::naming {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;

namespace {

// The package id grammar: "/"-separated segments of "_"-separated pieces,
// each piece one or more of a-z and 0-9.
bool is_snake_case_id(std::string_view id) {
  // Every separator must sit between two non-empty pieces, so the previous
  // character decides: no separator first, last, or after another one.
  bool after_piece_char = false;
  for (const char c : id) {
    // Plain ranges keep this to ASCII whatever the locale; capitals and the bytes of multi-byte
    // UTF-8 characters end in the last branch.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_piece_char = true;
    } else if (c == '_' || c == '/') {
      // Turns away "_a" at its first character and "a__b" at its third.
      if (!after_piece_char) return false;
      after_piece_char = false;
    } else {
      return false;
    }
  }
  // False for an empty id and for one that ends in a separator, such as "a_".
  return after_piece_char;
}

class Collector {
 public:
  // `marker_suffixes`: layered-package file markers that earn this kind
  // the message pointing at extends instead of the plain grammar one.
  void check(std::string_view label, std::string_view id, const SemanticEntity& entity,
             const DiagnosticLocation& location, std::initializer_list<std::string_view> marker_suffixes = {}) {
    if (is_snake_case_id(id)) return;
    bool marker = false;
    // The suffix only picks the wording. Its dot already breaks the grammar, so an id such as
    // "limit.update" is reported either way.
    for (const std::string_view suffix : marker_suffixes) marker = marker || id.ends_with(suffix);
    // Most ids are file names, which the package chose: quoted escaped.
    const std::string shown = platform::text::escaped_for_message(id);
    std::string message =
        marker ? fmt::format("{} deleted and update markers apply to a base package through extends; this package "
                             "has no base entry for them to compose with: {}",
                             label, shown)
               : fmt::format("{} id must be snake_case: {}", label, shown);
    found_.push_back(
        LintDiagnostic::vesnar(VesnarRuleId::IdNotSnakeCase, LintStage::Project, entity, location, std::move(message)));
  }

  // Callable on an rvalue only, because it empties the collector.
  std::vector<LintDiagnostic> take() && { return std::move(found_); }

 private:
  std::vector<LintDiagnostic> found_;
};

}  // namespace

void lint_id_naming(engine::LintContext& context) {
  const auto& index = context.index;
  Collector collector;

  for (const auto& [id, node] : index.variables) {
    collector.check("variable", id, SemanticEntity::variable(id), node.location, {".update"});
  }
  for (const auto& [id, node] : index.lists) {
    collector.check("list", id, SemanticEntity::list(id), node.location);
  }
  for (const auto& [id, node] : index.layers) {
    // Allocations and arms are reported under their layer's entity; the location passed with each
    // one points at the id or name itself.
    const SemanticEntity layer = SemanticEntity::layer(id);
    collector.check("layer", id, layer, node.location);
    for (const auto& allocation : node.allocations) {
      // An allocation without a readable id has nothing to test here, but its arms are still
      // walked. The layer rules report the missing id.
      if (const auto* allocation_id = allocation.id.present_value()) {
        collector.check("allocation", allocation_id->value, layer, allocation_id->location);
      }
      for (const auto& arm : allocation.arms) {
        if (const auto* name = arm.name.present_value()) {
          collector.check("arm", name->value, layer, name->location);
        }
      }
    }
  }
  for (const auto& [id, node] : index.catalogs) {
    collector.check("catalog", id, SemanticEntity::catalog(id), node.location);
  }
  for (const auto& [catalog, entries] : index.catalog_entries) {
    for (const auto& [key, node] : entries) {
      // Only the key is tested and shown; the catalog it belongs to is carried by the entity.
      collector.check("catalog entry", key, SemanticEntity::catalog_entry(catalog, key), node.location,
                      {".deleted", ".update"});
    }
  }
  for (const auto& [id, node] : index.evaluation_contexts) {
    collector.check("evaluation context", id, SemanticEntity::evaluation_context(id), node.location);
  }
  for (const auto& [context_id, samples] : index.evaluation_context_samples) {
    for (const auto& [key, node] : samples) {
      collector.check("evaluation context sample", key, SemanticEntity::evaluation_context_sample(context_id, key),
                      node.location);
    }
  }

  auto found = std::move(collector).take();
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::naming
