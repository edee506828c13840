// The resolution core: entry points, the resolver of one call, the rules
// method, and the small conversions shared by every method.
#include "resolve/resolve.h"

#include <utility>

#include <fmt/format.h>

#include "predicate/predicate.h"
#include "resolve/allocation.h"
#include "resolve/query.h"

namespace vesnar::resolve {

namespace {

using lint::runtime::RuntimeResolution;
using lint::runtime::RuntimeSelectedValue;

// Removes an id from the in-progress set however the nested resolution ends.
class InProgressGuard {
 public:
  // The iterator must point to an id the caller has just inserted. variable_value makes sure of
  // this by refusing an id already in the set, so the guard cannot remove the mark of an outer
  // resolution.
  InProgressGuard(ResolutionState& state, platform::hash::TextSet::iterator it)
      : state_(state), it_(it) {}
  ~InProgressGuard() { state_.in_progress.erase(it_); }
  // A copy would erase the same element a second time.
  InProgressGuard(const InProgressGuard&) = delete;
  InProgressGuard& operator=(const InProgressGuard&) = delete;

 private:
  ResolutionState& state_;
  platform::hash::TextSet::iterator it_;
};

// The rules method; rule traces and default parts go to `parts` when given.
error::Result<model::VariableResolution> resolve_rules(ResolutionState& state, std::string_view variable_id,
                                                       const RuntimeResolution::Rules& rules,
                                                       model::VariableResolutionTrace* parts) {
  // Starting from the default covers both an empty rule list and one where no condition holds.
  const RuntimeSelectedValue* selection = &rules.default_value;
  if (parts != nullptr) parts->rules.reserve(rules.rules.size());
  for (const auto& rule : rules.rules) {
    // The state is passed as the resolver, so a condition that refers to another variable comes
    // back through variable_value and spends from the same budget. A condition that fails ends the
    // whole resolution; it does not count as unmatched.
    auto matched = rule.when.evaluate_bool(state.context, nullptr, state.now_for(rule.when), state);
    if (!matched) return std::unexpected(std::move(matched.error()));
    // Recorded before the loop can stop, so the winning rule is in the trace too. With three rules
    // of which the second matches, the trace holds two records, false then true, and the third
    // condition is never evaluated.
    if (parts != nullptr) {
      parts->rules.push_back(model::VariableRuleResolutionTrace{
          .index = rule.index,
          .condition = rule.when.source,
          .value = rule.value.value(),
          .source = selected_value_source(rule.value),
          .matched = *matched,
      });
    }
    if (*matched) {
      selection = &rule.value;
      break;
    }
  }
  // The default is recorded even when a rule won.
  if (parts != nullptr) {
    parts->default_value = rules.default_value.value();
    parts->default_source = selected_value_source(rules.default_value);
  }
  return model::VariableResolution{std::string(variable_id), selection->value(), selected_value_source(*selection)};
}

// The resolution core. The plain road passes no `parts`: it takes exactly
// the steps of the traced road and only skips recording them.
error::Result<model::VariableResolution> resolve_core(const RuntimePackage& package, ResolutionState& state,
                                                      std::string_view variable_id,
                                                      model::VariableResolutionTrace* parts) {
  const auto it = package.variables.find(variable_id);
  if (it == package.variables.end()) return error::failf("variable not found: variable://{}", variable_id);
  const RuntimeResolution& resolution = it->second.resolution;
  // The three methods return through one lambda so that an error from whichever ran passes the
  // single place_limit call below. Allocation is what remains when the other two are absent, and
  // its pointer is dereferenced unchecked: a further method would need its own branch before it.
  auto resolved = [&] {
    if (const auto* rules = resolution.rules()) return resolve_rules(state, variable_id, *rules, parts);
    if (const auto* query = resolution.query()) return resolve_catalog_query(package, state, variable_id, *query, parts);
    return resolve_allocation(package, state, variable_id, *resolution.allocation(), parts);
  }();
  // Nested variables pass through here as well, innermost first, so the variable whose expression
  // spent the budget is named before the error reaches those that read it.
  if (!resolved) {
    return std::unexpected(
        state.place_limit(std::move(resolved.error()), fmt::format("resolving variable://{}", variable_id)));
  }
  return resolved;
}

}  // namespace

error::Result<JsonValue> ResolutionState::variable_value(std::string_view variable_id) {
  if (const auto it = memo.find(variable_id); it != memo.end()) return it->second;
  // Only variables entered through this function are in the set, not the one a caller resolves
  // directly. If a reads b and b reads a, resolving a directly enters b, then a, and the cycle is
  // reported at b.
  if (in_progress.contains(variable_id)) {
    return error::failf("variable reference cycle detected at variable://{}", variable_id);
  }
  // With 256 variables under way the next one is refused before it is inserted.
  if (in_progress.size() >= kMaxVariableReferenceDepth) {
    return error::failf("variable reference chain is deeper than the limit of {} variables at variable://{}",
                        kMaxVariableReferenceDepth, variable_id);
  }
  auto resolution = [&]() -> error::Result<model::VariableResolution> {
    // The guard lives only inside the lambda, so the id leaves the set before the result is looked
    // at, on success and failure alike.
    const InProgressGuard guard(*this, in_progress.emplace(variable_id).first);
    return resolve_variable_with_state(runtime_package, *this, variable_id);
  }();
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  JsonValue value = std::move(resolution->value).take_json();
  // The memo's size is also a signal: resolve_catalog_query compares it around each filter
  // evaluation, and gives back the bytes charged only when no variable was added.
  memo.emplace(std::string(variable_id), value);
  return value;
}

error::VesnarError ResolutionState::place_limit(error::VesnarError error, std::string_view place) {
  // The message is tested by its ending because evaluation errors put their own prefix before the
  // budget's text. The flag lets only one place be added per state.
  if (limit_placed_ || budget.exhausted.empty() || !error.message.ends_with(budget.exhausted)) return error;
  limit_placed_ = true;
  error.message += fmt::format(" while {}", place);
  return error;
}

// The returned view points into now_, which is not changed once set, so it stays valid as long as
// the state does.
std::string_view ResolutionState::now_for(const expression::Expression& expression) {
  if (!expression::eval::reads_env(expression.program)) return {};
  if (!now_) now_ = predicate::now_rfc3339();
  return *now_;
}

error::Result<JsonValue> ResolutionState::list_members(std::string_view list_id) {
  const auto it = runtime_package.lists.find(list_id);
  if (it == runtime_package.lists.end()) return error::failf("expression references unknown list: {}", list_id);
  JsonValue members = JsonValue::array();
  for (const auto& member : it->second.members) members.push_back(member);
  return members;
}

error::Result<model::VariableResolution> resolve_variable_unchecked(const RuntimePackage& package,
                                                                    std::string_view variable_id,
                                                                    const JsonValue& context) {
  // The state ends with this call, but a query's result may still refer to entries stored in the
  // package, which must therefore outlive the result.
  ResolutionState state(std::nullopt, package, context);
  return resolve_variable_with_state(package, state, variable_id);
}

error::Result<model::VariableResolution> resolve_variable_with_state(const RuntimePackage& package,
                                                                     ResolutionState& state,
                                                                     std::string_view variable_id) {
  return resolve_core(package, state, variable_id, nullptr);
}

error::Result<model::VariableResolutionTrace> resolve_variable_trace_with_state(const RuntimePackage& package,
                                                                                ResolutionState& state,
                                                                                std::string_view variable_id) {
  // Only the requested variable is traced: those it reads are resolved without parts. On failure
  // whatever was already recorded is dropped with the local trace.
  model::VariableResolutionTrace trace;
  auto resolution = resolve_core(package, state, variable_id, &trace);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  trace.resolution = std::move(*resolution);
  return trace;
}

model::VariableResolutionSource selected_value_source(const RuntimeSelectedValue& selected) {
  if (const auto* catalog = selected.catalog()) {
    return model::VariableResolutionSource::catalog(catalog->entry->catalog, catalog->entry->key);
  }
  if (const auto* array = selected.catalog_array()) {
    // Keys keep the order of the entries, so each position names the entry at that position.
    std::vector<std::string> keys;
    keys.reserve(array->entries.size());
    for (const auto& entry : array->entries) keys.push_back(entry->key);
    return model::VariableResolutionSource::catalog_array(array->catalog, std::move(keys));
  }
  return model::VariableResolutionSource::literal();
}

JsonValue raw_entry_with_id(const lint::runtime::CatalogEntries& entries, std::string_view key) {
  const auto it = entries.find(key);
  // The null pointer becomes a JSON null, so a caller cannot tell an absent key from an entry
  // stored as null.
  if (it == entries.end()) return nullptr;
  return model::entry_with_id(it->second, key);
}

}  // namespace vesnar::resolve
