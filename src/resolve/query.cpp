// Catalog queries: filter and sort over hydrated views, limit, then build
// the result from the raw entries.
#include "resolve/query.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/cel/env.h"
#include "platform/cel/excerpt.h"
#include "platform/cel/json.h"
#include "resolve/hydrate.h"

namespace vesnar::resolve {

namespace {

namespace cel = platform::cel;

// The failure of a call whose budget is spent, as an evaluation that spends
// it fails.
std::unexpected<error::VesnarError> budget_failure(const cel::EvalBudget& budget) {
  return error::failf("expression evaluation failed: {}", budget.exhausted);
}

// A sort key: the sort expression's result, ordered and compared by its
// JSON form. A text or a finite number (all that sorts) is its own form; a
// bytes, time or type result is kept as the text it converts to; any other
// result (null, a bool, a list or map) is kept as it is, shared with the
// result, once it is known to have a JSON form: it never sorts, and only
// an excerpt of its form is written, to name it in the error saying so. A
// list or map result may share what it repeats, so that its form is far
// larger than itself.
class SortKey {
 public:
  SortKey() = default;

  // The key of a result; fails as a result without a JSON form does
  // ("expression result is not JSON: {}"), or with the budget's Limit error
  // when converting a text-like result spends it.
  static error::Result<SortKey> of(cel::Value value, cel::EvalBudget& budget) {
    SortKey key;
    switch (value.kind()) {
      case cel::Kind::String:
      case cel::Kind::Int:
      case cel::Kind::Uint:
      case cel::Kind::Null:
      case cel::Kind::Bool: break;
      case cel::Kind::List:
      case cel::Kind::Map: {
        auto checked = cel::check_json_form(value);
        if (!checked) return error::failf("expression result is not JSON: {}", checked.error());
        break;
      }
      default: {
        if (value.kind() == cel::Kind::Double && std::isfinite(value.as_double())) break;
        auto json = cel::to_json(value, budget);
        if (!json) return conversion_failure(budget, json.error());
        value = cel::Value::string(std::move(json->get_ref<std::string&>()));
      }
    }
    key.value_ = std::move(value);
    return key;
  }

  bool is_text() const { return value_.kind() == cel::Kind::String; }
  bool is_number() const {
    const cel::Kind kind = value_.kind();
    return kind == cel::Kind::Int || kind == cel::Kind::Uint || kind == cel::Kind::Double;
  }
  // A text key's bytes.
  std::string_view text() const { return value_.as_string(); }
  // A number key's value as a double, as JSON numbers read.
  double number() const {
    switch (value_.kind()) {
      case cel::Kind::Int: return static_cast<double>(value_.as_int());
      case cel::Kind::Uint: return static_cast<double>(value_.as_uint());
      default: return value_.as_double();
    }
  }
  // The key's JSON form in compact text as a message quotes it, a bounded
  // excerpt (cel::json_excerpt): a hydrated entry may have a form far
  // larger than the package. Writing it is charged to `budget`, and so is
  // what it reads of hydrated views (which give meaningless contents once
  // the budget is spent).
  error::Result<std::string> written(cel::EvalBudget& budget) const {
    std::string excerpt = cel::json_excerpt(value_, &budget);
    if (!budget.exhausted.empty()) return budget_failure(budget);
    return excerpt;
  }

 private:
  // A conversion that failed: on the budget, as an evaluation that spends
  // it fails; else as a result without a JSON form.
  static std::unexpected<error::VesnarError> conversion_failure(const cel::EvalBudget& budget,
                                                                const std::string& message) {
    if (!budget.exhausted.empty()) return budget_failure(budget);
    return error::failf("expression result is not JSON: {}", message);
  }

  cel::Value value_;
};

struct Match {
  const std::string* key;
  const JsonValue* entry;  // the model's
  std::size_t index;       // in entry-key order
  SortKey sort_key;
};

bool same_sort_kind(const SortKey& a, const SortKey& b) {
  return (a.is_text() && b.is_text()) || (a.is_number() && b.is_number());
}

// A stable ascending sort by key: strings bytewise (a proper prefix first),
// numbers by their value as doubles. The keys are known to be all strings or
// all numbers; they are read once into a flat array so that comparing is
// cheap. Comparing two texts is charged to `budget` as the evaluation's own
// comparison is, by the bytes of the shorter: keys may all be one long text
// that many entries refer to, compared at every step of the sort. Once
// the budget cannot pay, every key compares equal (so the sort ends at
// once) and the call fails on the step limit.
error::Result<void> sort_matches(std::vector<Match>& kept, cel::EvalBudget& budget) {
  if (kept.size() < 2) return {};
  auto reorder = [&kept](const auto& order) {
    std::vector<Match> sorted;
    sorted.reserve(kept.size());
    for (const auto& [key, index] : order) sorted.push_back(std::move(kept[index]));
    kept = std::move(sorted);
  };
  const bool strings = kept.front().sort_key.is_text();
  if (strings) {
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) order.emplace_back(kept[i].sort_key.text(), i);
    bool spent = false;
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      if (spent) return false;
      const std::uint64_t cost = std::min(a.first.size(), b.first.size()) / cel::kBytesPerStep;
      if (cost > 0 && cel::charge_steps(budget, cost)) {
        spent = true;
        return false;
      }
      return a.first < b.first;
    });
    if (spent) return budget_failure(budget);
    reorder(order);
  } else {
    std::vector<std::pair<double, std::size_t>> order;
    order.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) order.emplace_back(kept[i].sort_key.number(), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    reorder(order);
  }
  return {};
}

}  // namespace

error::Result<model::VariableResolution> resolve_catalog_query(const RuntimePackage& package, ResolutionState& state,
                                                               std::string_view variable_id,
                                                               const lint::runtime::RuntimeQuery& query,
                                                               model::VariableResolutionTrace* parts) {
  const auto catalog = package.catalog_entries.find(query.from);
  if (catalog == package.catalog_entries.end()) return error::failf("catalog has no entries: {}", query.from);
  const lint::runtime::CatalogEntries& entries = catalog->second;

  // What the filter and the sort key read as `entry`: a view of each entry
  // for each evaluation, hydrated as far as it reads (hydrate.h), whether
  // or not its catalog marks references. The views of one entry's filter
  // are dropped before the next entry, and the sort key reads fresh ones;
  // the bytes they were charged are given back once they are gone. Nothing
  // is kept between calls.
  // The model's flat table of the entries, when it has one.
  const lint::runtime::CatalogTable* table =
      package.catalog_tables ? package.catalog_tables->get(catalog->first, entries) : nullptr;
  hydrate::Hydration hydration(package, &state.budget);
  // An expression that reads its entry through member paths alone is given
  // the values at those paths, read off the table, where hydration can
  // read them without the entry's view (hydrate::EntryPaths); else it reads
  // the view.
  using expression::eval::EntryEvaluator;
  const auto table_values = [&](EntryEvaluator& evaluator, std::optional<hydrate::EntryPaths>& paths,
                                const Match& match) -> std::optional<std::span<const cel::Value>> {
    if (table == nullptr) return std::nullopt;
    if (!paths && !evaluator.entry_paths().empty()) {
      paths.emplace(hydration, catalog->first, *table, evaluator.entry_paths());
    }
    return paths ? paths->read(static_cast<std::uint32_t>(match.index)) : std::nullopt;
  };
  // The expression's result for the entry; `values`, when given, are the
  // values at its paths read for this entry.
  const auto evaluate = [&](EntryEvaluator& evaluator, std::optional<hydrate::EntryPaths>& paths, const Match& match,
                            std::optional<std::span<const cel::Value>> values) {
    if (values) {
      auto result = evaluator.evaluate_entry_paths(*values);
      paths->release();
      return result;
    }
    if (table != nullptr) {
      return evaluator.evaluate_converted(
          hydration.hydrate_table_entry(catalog->first, *table, static_cast<std::uint32_t>(match.index)));
    }
    return evaluator.evaluate_converted(hydration.hydrate_catalog_entry(query.from, *match.key, *match.entry));
  };
  // Every entry in entry-key order; the table holds them in the same order.
  std::vector<Match> kept;
  const auto each_entry = [&](const auto& visit) -> error::Result<void> {
    std::size_t index = 0;
    if (table != nullptr) {
      for (const auto& entry : table->entries()) {
        if (auto visited = visit(Match{entry.key, entry.value, index++, {}}); !visited) return visited;
      }
      return {};
    }
    for (const auto& [key, entry] : entries) {
      if (auto visited = visit(Match{&key, &entry, index++, {}}); !visited) return visited;
    }
    return {};
  };

  // One evaluator per expression: what does not depend on the entry is
  // bound once for the whole catalog.
  if (query.filter) {
    EntryEvaluator filter(query.filter->program, *query.filter->references, state.context,
                          state.now_for(*query.filter), nullptr, state);
    std::optional<hydrate::EntryPaths> paths;
    auto filtered = each_entry([&](Match match) -> error::Result<void> {
      const std::uint64_t left = state.budget.built_bytes_left;
      const std::uint64_t kept_for_call = hydration.bytes_kept_for_call();
      const std::size_t resolved = state.memo.size();
      // A comparison its one value decides builds nothing: the entry is
      // kept or not at once. A text member is compared where the table
      // holds it.
      std::optional<std::span<const cel::Value>> values;
      if (const std::string* text = paths ? paths->read_text(static_cast<std::uint32_t>(match.index)) : nullptr) {
        if (const auto outcome = filter.compare_entry_text(*text)) {
          if (*outcome) kept.push_back(std::move(match));
          return {};
        }
        values = paths->text_values(*text);
      } else {
        values = table_values(filter, paths, match);
      }
      if (values) {
        if (const auto outcome = filter.compare_entry_path(*values)) {
          // A map or list the path went through (a view made for it) is
          // gone with the values.
          paths->release();
          hydration.views_released();
          if (*outcome) kept.push_back(std::move(match));
          return {};
        }
      }
      auto keep = query.filter->condition_outcome(evaluate(filter, paths, match, values));
      if (!keep) return std::unexpected(std::move(keep.error()));
      // A condition's result holds nothing: what the evaluation built (views,
      // conversions) is gone with it, but for the views kept for the call
      // and a variable it resolved (kept by the call's memo).
      hydration.views_released();
      if (state.budget.exhausted.empty() && state.memo.size() == resolved) {
        state.budget.built_bytes_left = left - (hydration.bytes_kept_for_call() - kept_for_call);
      }
      if (*keep) kept.push_back(std::move(match));
      return {};
    });
    if (!filtered) return std::unexpected(std::move(filtered.error()));
  } else {
    kept.reserve(entries.size());
    (void)each_entry([&](Match match) -> error::Result<void> {
      kept.push_back(std::move(match));
      return {};
    });
  }

  if (query.sort) {
    EntryEvaluator sort(query.sort->program, *query.sort->references, state.context, state.now_for(*query.sort),
                        nullptr, state);
    std::optional<hydrate::EntryPaths> paths;
    for (auto& match : kept) {
      auto value = evaluate(sort, paths, match, table_values(sort, paths, match));
      if (!value) return std::unexpected(std::move(value.error()));
      if (value->kind() != cel::Kind::List && value->kind() != cel::Kind::Map) hydration.views_released();
      auto sort_key = SortKey::of(std::move(*value), state.budget);
      if (!sort_key) return std::unexpected(std::move(sort_key.error()));
      match.sort_key = std::move(*sort_key);
    }
    for (std::size_t i = 1; i < kept.size(); ++i) {
      const auto& first = kept[i - 1].sort_key;
      const auto& second = kept[i].sort_key;
      if (!same_sort_kind(first, second)) {
        auto first_text = first.written(state.budget);
        if (!first_text) return std::unexpected(std::move(first_text.error()));
        auto second_text = second.written(state.budget);
        if (!second_text) return std::unexpected(std::move(second_text.error()));
        return error::failf("query sort keys are not comparable for variable {}: {} and {}", variable_id,
                            *first_text, *second_text);
      }
    }
    if (auto sorted = sort_matches(kept, state.budget); !sorted) return std::unexpected(std::move(sorted.error()));
    if (query.descending) std::reverse(kept.begin(), kept.end());
  }

  if (query.limit && *query.limit < kept.size()) kept.resize(*query.limit);

  if (parts != nullptr && query.default_value) {
    parts->default_value = query.default_value->value();
    parts->default_source = selected_value_source(*query.default_value);
  }

  // A returned entry: the model's stored entry, which the result refers to
  // rather than copies (model::ResolvedValue).
  const auto shared_entry = [](const Match& match) { return model::ResolvedValue::Entry{match.entry, match.key}; };
  const std::size_t n = kept.size();
  if (query.single) {
    if (n >= 2 && !query.sort) {
      return error::failf("query matched {} entries for variable {}; add sort or narrow the filter", n, variable_id);
    }
    if (n >= 1) {
      const std::string& key = *kept.front().key;
      return model::VariableResolution{std::string(variable_id), model::ResolvedValue::entry(shared_entry(kept.front())),
                                       model::VariableResolutionSource::catalog(query.from, key)};
    }
    if (!query.default_value) {
      return error::failf("query matched no entries for variable {} and no default is declared", variable_id);
    }
  }
  if (n == 0 && query.default_value) {
    return model::VariableResolution{std::string(variable_id), query.default_value->value(),
                                     selected_value_source(*query.default_value)};
  }

  std::vector<model::ResolvedValue::Entry> values;
  values.reserve(n);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const auto& match : kept) {
    values.push_back(shared_entry(match));
    keys.push_back(*match.key);
  }
  return model::VariableResolution{std::string(variable_id), model::ResolvedValue::entries(std::move(values)),
                                   model::VariableResolutionSource::catalog_array(query.from, std::move(keys))};
}

}  // namespace vesnar::resolve
