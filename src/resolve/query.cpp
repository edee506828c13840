// Catalog queries: hydrate, filter, sort, limit, then build the result from
// the raw entries.
#include "resolve/query.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "resolve/hydrate.h"

namespace vesnar::resolve {

namespace {

struct Match {
  const std::string* key;
  JsonValue hydrated;
  JsonValue sort_key;
};

// Strings compare bytewise (a proper prefix first), numbers as doubles. The
// keys are known to be all strings or all numbers.
bool sort_key_less(const JsonValue& a, const JsonValue& b) {
  if (a.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  return a.get<double>() < b.get<double>();
}

bool same_sort_kind(const JsonValue& a, const JsonValue& b) {
  return (a.is_string() && b.is_string()) || (a.is_number() && b.is_number());
}

}  // namespace

error::Result<model::VariableResolutionTrace> resolve_catalog_query(const RuntimePackage& package,
                                                                    ResolutionState& state,
                                                                    std::string_view variable_id,
                                                                    const lint::runtime::RuntimeQuery& query) {
  const auto catalog = package.catalog_entries.find(query.from);
  if (catalog == package.catalog_entries.end()) return error::failf("catalog has no entries: {}", query.from);
  const lint::runtime::CatalogEntries& entries = catalog->second;

  std::vector<Match> kept;
  for (const auto& [key, value] : entries) {
    hydrate::VisitedSet visited;
    JsonValue hydrated = hydrate::hydrate_catalog_entry(package, query.from, key, value, visited);
    if (query.filter) {
      auto keep = query.filter->evaluate_bool(state.context, &hydrated, state.now, state);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
    }
    kept.push_back(Match{&key, std::move(hydrated), nullptr});
  }

  if (query.sort) {
    for (auto& match : kept) {
      auto sort_key = expression::eval::cel_evaluate(query.sort->program, query.sort->references, state.context,
                                                     &match.hydrated, state.now, nullptr, state);
      if (!sort_key) return std::unexpected(std::move(sort_key.error()));
      match.sort_key = std::move(*sort_key);
    }
    for (std::size_t i = 1; i < kept.size(); ++i) {
      const auto& first = kept[i - 1].sort_key;
      const auto& second = kept[i].sort_key;
      if (!same_sort_kind(first, second)) {
        return error::failf("query sort keys are not comparable for variable {}: {} and {}", variable_id,
                            platform::json::write_compact(first), platform::json::write_compact(second));
      }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Match& a, const Match& b) { return sort_key_less(a.sort_key, b.sort_key); });
    if (query.descending) std::reverse(kept.begin(), kept.end());
  }

  if (query.limit && *query.limit < kept.size()) kept.resize(*query.limit);

  model::VariableResolutionTrace trace;
  if (query.default_value) {
    trace.default_value = query.default_value->value();
    trace.default_source = selected_value_source(*query.default_value);
  }

  const std::size_t n = kept.size();
  if (query.single) {
    if (n >= 2 && !query.sort) {
      return error::failf("query matched {} entries for variable {}; add sort or narrow the filter", n, variable_id);
    }
    if (n >= 1) {
      const std::string& key = *kept.front().key;
      trace.resolution = model::VariableResolution{std::string(variable_id), raw_entry_with_id(entries, key),
                                                   model::VariableResolutionSource::catalog(query.from, key)};
      return trace;
    }
    if (!query.default_value) {
      return error::failf("query matched no entries for variable {} and no default is declared", variable_id);
    }
  }
  if (n == 0 && query.default_value) {
    trace.resolution = model::VariableResolution{std::string(variable_id), query.default_value->value(),
                                                 selected_value_source(*query.default_value)};
    return trace;
  }

  JsonValue values = JsonValue::array();
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const auto& match : kept) {
    values.push_back(raw_entry_with_id(entries, *match.key));
    keys.push_back(*match.key);
  }
  trace.resolution = model::VariableResolution{std::string(variable_id), std::move(values),
                                               model::VariableResolutionSource::catalog_array(query.from, std::move(keys))};
  return trace;
}

}  // namespace vesnar::resolve
