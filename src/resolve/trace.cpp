// The traced entry point: the resolution, then the package's trace policies
// evaluated for it with the same state.
#include <utility>

#include <fmt/format.h>

#include "resolve/resolve.h"

namespace vesnar::resolve {

error::Result<TracedResolution> resolve_variable_traced_unchecked(const RuntimePackage& package,
                                                                  std::string_view variable_id,
                                                                  const JsonValue& context, bool force) {
  ResolutionState state(std::nullopt, package, context);
  auto trace = resolve_variable_trace_with_state(package, state, variable_id);
  if (!trace) return std::unexpected(std::move(trace.error()));

  std::vector<std::size_t> matched;
  if (!package.trace_policies.empty()) {
    const expression::ResolvingTarget target{std::string(variable_id)};
    for (std::size_t position = 0; position < package.trace_policies.size(); ++position) {
      const expression::Expression& when = package.trace_policies[position].when;
      auto holds = when.evaluate_bool_traced(state.context, state.now_for(when), target, state);
      if (!holds) {
        return std::unexpected(
            state.place_limit(std::move(holds.error()), fmt::format("evaluating trace policy {}", position)));
      }
      if (*holds) matched.push_back(position);
    }
  }

  TracedResolution out{trace->resolution, std::nullopt};
  if (force || !matched.empty()) out.trace = PolicyTrace{std::move(*trace), std::move(matched)};
  return out;
}

}  // namespace vesnar::resolve
