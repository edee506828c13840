// lint::custom::runner: handler runs and their findings as diagnostics.
#include "lint/custom/runner.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/custom/targets/data.h"
#include "lint/custom/targets/locations.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/pipeline.h"
#include "platform/text/digits.h"
#include "platform/text/utf8.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint::custom::runner {

namespace {

using diagnostics::LintDiagnostic;

template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The entities of the package a finding may be about: variables, lists,
// layers, catalogs and their entries, evaluation contexts and their samples.
std::size_t package_entities(const index::SemanticIndex& index) {
  std::size_t count = index.variables.size() + index.lists.size() + index.layers.size() + index.catalogs.size() +
                      index.evaluation_contexts.size();
  for (const auto& [catalog, entries] : index.catalog_entries) count += entries.size();
  for (const auto& [context, samples] : index.evaluation_context_samples) count += samples.size();
  return count;
}

// What each of a registration's `targets` runs may return, in bytes: the
// floor, and the allowance of every entity of the package shared by them.
std::size_t findings_limit(std::size_t entities, std::size_t targets) {
  return lua_lint::kFindingsFloor + (lua_lint::kFindingsPerEntity * entities + targets - 1) / targets;
}

}  // namespace

asio::awaitable<void> run_registered_custom_lints(engine::LintContext& context, diagnostics::LintStage stage) {
  std::vector<index::nodes::CustomLintRegistration> selected;
  for (const auto& registration : context.index.custom_lints.registrations) {
    if (registration.stage == stage) selected.push_back(registration);
  }

  for (const auto& registration : selected) {
    auto instances = targets::data::registered_lint_targets(context, registration.target);
    const auto& registry = context.index.custom_lints;
    const auto* file = find_in(registry.files, registration.path);
    const auto* document = file ? context.sources.document(file->doc) : nullptr;
    const auto* rule = find_in(registry.rules, registration.rule_id);
    if (!document || !rule || instances.empty()) continue;
    const diagnostics::CustomRuleDefinition definition = rule->definition();
    // One package object per registration, shared read-only by its runs.
    const auto package = std::make_shared<const lua_lint::JsonImage>(targets::data::registered_lint_package(context));
    const std::size_t limit = findings_limit(package_entities(context.index), instances.size());

    for (auto& instance : instances) {
      auto run = lua_lint::lint_registered_target(context.lua_worker, lua_lint::RegisteredLintInput{
          .path = registration.path,
          .source = document->text(),
          .handler = registration.handler,
          .package = package,
          .context = std::move(instance.data),
          .help_size = definition.help.str().size(),
          .findings_limit = limit,
      });
      auto outputs = co_await std::move(run);
      if (!outputs) {
        context.diagnostics.push_back(LintDiagnostic::vesnar(
            diagnostics::VesnarRuleId::CustomLintFailed, stage, instance.target, instance.location,
            fmt::format("custom lint handler failed in {}: {}", platform::text::escaped_for_message(registration.path),
                        outputs.error().message)));
        continue;
      }
      for (auto& output : outputs->findings) {
        auto anchor = targets::locations::registered_lint_output_anchor(context, instance, output.path);
        context.diagnostics.push_back(LintDiagnostic::custom(definition, stage, std::move(anchor.target),
                                                             std::move(anchor.location), std::move(output.message)));
      }
      if (outputs->left_out > 0) {
        // Said by the rule itself, where its findings on the target go.
        using platform::text::group_digits;
        context.diagnostics.push_back(LintDiagnostic::custom(
            definition, stage, instance.target, instance.location,
            fmt::format("{} more finding(s) left out: they would take the run's findings past the limit of {} bytes "
                        "({} plus {} per entity of the package, shared by the rule's {} target(s))",
                        group_digits(outputs->left_out), group_digits(limit),
                        group_digits(lua_lint::kFindingsFloor), group_digits(lua_lint::kFindingsPerEntity),
                        group_digits(instances.size()))));
      }
    }
  }
}

}  // namespace vesnar::lint::custom::runner
