// lint::builtins::graph: the graph-stage rules over variables as a whole:
// reference cycles between variables (this module's graph.cpp) and
// redundant [[resolve.rule]] tables (graph_redundancy.cpp).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "lint/engine.h"
#include "lint/references.h"

namespace vesnar::lint::builtins::graph {

// Most member ids a cycle message lists and most related locations a cycle
// diagnostic carries: a ring of n variables would otherwise give n
// diagnostics of n ids and n-1 related locations each.
inline constexpr std::size_t kMaxCycleListing = 32;

// The state of one strongly-connected-components search over a variable
// reference graph, which must outlive it. Variables are known by their
// position in the graph's id order, so every step is an array access and
// sorting positions sorts ids.
struct TarjanState {
  static constexpr std::size_t kUnvisited = static_cast<std::size_t>(-1);

  explicit TarjanState(const references::VariableReferenceGraph& graph);

  std::vector<std::string_view> ids;                          // by position
  std::vector<const std::vector<references::VariableReferenceEdge>*> edges;  // by position
  std::vector<std::vector<std::size_t>> targets;  // by position: where its edges lead, in edge order
  std::vector<std::size_t> stack;
  std::vector<std::vector<std::size_t>> components;  // in completion order, positions ascending
  std::size_t index = 0;
  std::vector<std::size_t> indices;  // kUnvisited until visited
  std::vector<std::size_t> lowlinks;
  std::vector<bool> on_stack;
};

// Searches from the variable at `position` (not yet visited) and appends
// every component the search completes. Keeps its own stack of pending
// edges, so the depth of the graph never reaches the native stack; visits
// each variable and edge once.
void strong_connect_variable(std::size_t position, TarjanState& state);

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
