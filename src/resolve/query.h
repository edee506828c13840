// resolve: catalog queries, the "query" method of the resolution core.
//
// Each entry of the queried catalog is hydrated (hydrate.h), filtered by a
// CEL condition that sees it as `entry`, ordered by an optional CEL sort key
// with a stable sort ("desc" reverses the whole sorted list), cut to the
// limit, and returned as one entry or an array of entries. Returned entries
// are the raw stored values with "id" set to their key: hydrated values
// only feed the filter and the sort key.
//
// Failure messages:
//   "catalog has no entries: {}"
//   "query sort keys are not comparable for variable {}: {} and {}"
//   "query matched {} entries for variable {}; add sort or narrow the filter"
//   "query matched no entries for variable {} and no default is declared"
// and evaluation failures of the filter and the sort key, unchanged
// (hydration itself never fails: what the views make is charged to the
// evaluation budget, whose Limit error ends the evaluation that spent it).
//
// Cost: per call, at most one filter and one sort-key evaluation per entry,
// each over a view of its entry made as far as it reads (hydrate.h), or,
// for an expression that reads its entry through member paths alone, over
// the values at those paths read off the catalog's table without the view
// (hydrate::EntryPaths; `entry.tier == 'gold'` is then a comparison, not a
// run of the program). Returned entries are copied from the table. A
// catalog whose schema marks no reference that could be followed is read
// from the model's cache instead: its entries converted once, for every
// call; one such path compared with a literal is read off the table as
// written, charged as the program's selection in the entry is. Then an O(n log n) stable sort. Sort keys are held as the
// evaluation gave them; only the two named in the "not comparable" error
// are converted to JSON, charged to the call's budget (running out there,
// reading views included, fails as an evaluation does).
#pragma once

#include <string_view>

#include "error/error.h"
#include "lint/runtime/runtime.h"
#include "model/model.h"
#include "resolve/resolve.h"

namespace vesnar::resolve {

// The resolution of a query variable. When `parts` is given, its trace parts
// are filled in: the default's value and source (null and "literal" without
// a default); no rules, no allocation.
error::Result<model::VariableResolution> resolve_catalog_query(const RuntimePackage& package, ResolutionState& state,
                                                               std::string_view variable_id,
                                                               const lint::runtime::RuntimeQuery& query,
                                                               model::VariableResolutionTrace* parts);

}  // namespace vesnar::resolve
