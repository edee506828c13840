// lint::builtins::graph: the graph-stage rules over variables as a whole:
// reference cycles between variables (this module's graph.cpp) and
// redundant [[resolve.rule]] tables (graph_redundancy.cpp).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "lint/engine.h"
#include "lint/references.h"

namespace vesnar::lint::builtins::graph {

// Most member ids a cycle message lists and most related locations a cycle
// diagnostic carries: a ring of n variables would otherwise give n
// diagnostics of n ids and n-1 related locations each.
inline constexpr std::size_t kMaxCycleListing = 32;

// The state of one strongly-connected-components search. Ids are views of
// the keys and edge targets of the graph being searched, which must outlive
// the state.
struct TarjanState {
  std::vector<std::string_view> stack;
  std::vector<std::vector<std::string_view>> components;  // in completion order, ids ascending
  std::size_t index = 0;
  std::map<std::string_view, std::size_t> indices;
  std::map<std::string_view, std::size_t> lowlinks;
  std::set<std::string_view> on_stack;
};

// Searches from `id` (not yet visited) and appends every component the
// search completes. Keeps its own stack of pending edges, so the depth of
// the graph never reaches the native stack; visits each variable and edge
// once, each step a logarithmic lookup.
void strong_connect_variable(std::string_view id, const references::VariableReferenceGraph& graph,
                             TarjanState& state);

// Reports each variable of each reference cycle once
// ("vesnar/variable-reference-cycle"). Needs the reference index.
void lint_variable_cycles(engine::LintContext& context);

// Reports each rule whose condition text repeats an earlier rule's of the
// same variable ("vesnar/variable-rule-shadowed").
void lint_shadowed_variable_rules(engine::LintContext& context);

// Reports each rule whose value equals the variable's resolve default
// ("vesnar/variable-rule-selects-default-value").
void lint_rules_selecting_default_value(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::graph
