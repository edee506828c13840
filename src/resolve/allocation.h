// resolve: bucketed allocations, the "allocation" method of the resolution
// core.
//
// A running allocation enrolls a unit when its eligibility (if any) holds,
// evaluates the layer's unit expression, and puts the unit in bucket
// stable_unit_hash(layer id, unit) % buckets; the first arm whose inclusive
// range holds the bucket selects its value, otherwise the default applies.
// An allocation that is not running enrolls nobody and evaluates nothing.
//
// Cost: at most one eligibility and one unit evaluation, one hash and one
// walk of the arms. Failures are those of the two evaluations, unchanged.
#pragma once

#include <string_view>

#include "error/error.h"
#include "lint/runtime/runtime.h"
#include "model/model.h"
#include "resolve/resolve.h"

namespace vesnar::resolve {

// The resolution of an allocation variable. When `parts` is given, its trace
// parts are filled in: the default's value and source and the allocation
// trace; no rules.
error::Result<model::VariableResolution> resolve_allocation(const RuntimePackage& package, ResolutionState& state,
                                                            std::string_view variable_id,
                                                            const lint::runtime::RuntimeAllocation& allocation,
                                                            model::VariableResolutionTrace* parts);

}  // namespace vesnar::resolve
