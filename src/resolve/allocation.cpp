// Bucketed allocations: enrollment, the unit's bucket, the arm holding it.
#include "resolve/allocation.h"

#include <utility>

#include "resolve/unit_hash.h"

namespace vesnar::resolve {

error::Result<model::VariableResolutionTrace> resolve_allocation(const RuntimePackage& /*package*/,
                                                                 ResolutionState& state,
                                                                 std::string_view variable_id,
                                                                 const lint::runtime::RuntimeAllocation& allocation) {
  model::VariableAllocationTrace step{allocation.layer, allocation.allocation, false, std::nullopt, std::nullopt};
  const lint::runtime::RuntimeSelectedValue* selection = &allocation.default_value;

  bool eligible = allocation.running;
  if (eligible && allocation.eligibility) {
    auto holds = allocation.eligibility->evaluate_bool(state.context, nullptr, state.now, state);
    if (!holds) return std::unexpected(std::move(holds.error()));
    eligible = *holds;
  }
  if (eligible) {
    step.enrolled = true;
    auto unit = expression::eval::cel_evaluate(allocation.unit.program, allocation.unit.references, state.context,
                                               nullptr, state.now, nullptr, state);
    if (!unit) return std::unexpected(std::move(unit.error()));
    const auto bucket = static_cast<std::uint32_t>(stable_unit_hash(allocation.layer, *unit) % allocation.buckets);
    step.bucket = bucket;
    for (const auto& arm : allocation.arms) {
      if (arm.start <= bucket && bucket <= arm.end) {
        selection = &arm.value;
        step.arm = arm.name;
        break;
      }
    }
  }

  model::VariableResolutionTrace trace;
  trace.resolution = model::VariableResolution{std::string(variable_id), selection->value(),
                                               selected_value_source(*selection)};
  trace.default_value = allocation.default_value.value();
  trace.default_source = selected_value_source(allocation.default_value);
  trace.allocation = std::move(step);
  return trace;
}

}  // namespace vesnar::resolve
