// lint::builtins::graph: reference cycles between variables. Tarjan's
// search over the variable reference graph, run with an explicit stack so
// a chain of any length is safe; every member of a cycle is reported once.
#include "lint/builtins/graph.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/hash/keyed_hash.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::graph {

using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::RelatedLocation;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;
using references::VariableReferenceEdge;
using references::VariableReferenceGraph;
using platform::text::escaped_for_message;

namespace {

// One variable whose edges are being walked: its position and its next edge.
struct Frame {
  std::size_t v;
  std::size_t next = 0;
};

void enter(std::size_t v, TarjanState& state, std::vector<Frame>& frames) {
  state.indices[v] = state.index;
  state.lowlinks[v] = state.index;
  ++state.index;
  state.stack.push_back(v);
  state.on_stack[v] = true;
  frames.push_back(Frame{v, 0});
}

// Pops v's component off the search stack when v is its root.
void complete(std::size_t v, TarjanState& state) {
  if (state.lowlinks[v] != state.indices[v]) return;
  std::vector<std::size_t> component;
  while (true) {
    const std::size_t w = state.stack.back();
    state.stack.pop_back();
    state.on_stack[w] = false;
    component.push_back(w);
    if (w == v) break;
  }
  std::sort(component.begin(), component.end());
  state.components.push_back(std::move(component));
}

// The message of one member: every member id up to the cap, else the
// smallest ids and how many were left out (the member itself may be one).
std::string cycle_message(const std::vector<std::string_view>& members) {
  // Variable ids are file names the package chose: quoted escaped.
  std::vector<std::string> shown;
  shown.reserve(std::min(members.size(), kMaxCycleListing));
  for (std::size_t i = 0; i < members.size() && i < kMaxCycleListing; ++i) {
    shown.push_back(escaped_for_message(members[i]));
  }
  if (members.size() <= kMaxCycleListing) {
    return fmt::format("variable participates in a reference cycle with: {}", fmt::join(shown, ", "));
  }
  return fmt::format("variable participates in a reference cycle with: {}, and {} more", fmt::join(shown, ", "),
                     members.size() - kMaxCycleListing);
}

// `in_component[p]` is true exactly for the component's positions while
// this runs.
void report_component(const std::vector<std::size_t>& component, const TarjanState& state,
                      std::vector<bool>& in_component, std::vector<LintDiagnostic>& found) {
  for (const std::size_t p : component) in_component[p] = true;
  // The component's edges, member by member; first[i] is where member i's begin.
  std::vector<const VariableReferenceEdge*> edges;
  std::vector<std::size_t> first;
  first.reserve(component.size() + 1);
  bool self_edge = false;
  for (const std::size_t p : component) {
    first.push_back(edges.size());
    const auto& own = *state.edges[p];
    for (std::size_t e = 0; e < own.size(); ++e) {
      const std::size_t to = state.targets[p][e];
      if (to == TarjanState::kUnvisited || !in_component[to]) continue;
      edges.push_back(&own[e]);
      self_edge = self_edge || to == p;
    }
  }
  first.push_back(edges.size());
  for (const std::size_t p : component) in_component[p] = false;
  if (component.size() < 2 && !self_edge) return;

  std::vector<std::string_view> members;
  members.reserve(component.size());
  for (const std::size_t p : component) members.push_back(state.ids[p]);
  const std::string shared_message = members.size() == 1 ? std::string() : cycle_message(members);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Every member of a cycle reaches another member, so it has an edge.
    if (first[i] == first[i + 1]) continue;
    const auto& primary = edges[first[i]]->location;
    std::string message =
        members.size() == 1 ? "variable references itself: " + escaped_for_message(members[i]) : shared_message;
    LintDiagnostic diagnostic =
        LintDiagnostic::vesnar(VesnarRuleId::VariableReferenceCycle, LintStage::Graph,
                               SemanticEntity::variable(std::string(members[i])), primary, std::move(message));
    // Only this member's own edges can be left out, so the walk stops after
    // the cap plus at most those.
    for (std::size_t e = 0; e < edges.size() && diagnostic.related.size() < kMaxCycleListing; ++e) {
      const VariableReferenceEdge& edge = *edges[e];
      if (e >= first[i] && e < first[i + 1] && edge.location == primary) continue;
      diagnostic.related.push_back(
          RelatedLocation{edge.location, fmt::format("cycle reference: {} -> {}", escaped_for_message(edge.from),
                                                     escaped_for_message(edge.to))});
    }
    found.push_back(std::move(diagnostic));
  }
}

}  // namespace

TarjanState::TarjanState(const VariableReferenceGraph& graph) {
  ids.reserve(graph.size());
  edges.reserve(graph.size());
  std::unordered_map<std::string_view, std::size_t, platform::hash::TextHash> positions;
  positions.reserve(graph.size());
  for (const auto& [id, own] : graph) {
    positions.emplace(id, ids.size());
    ids.push_back(id);
    edges.push_back(&own);
  }
  targets.resize(ids.size());
  for (std::size_t p = 0; p < ids.size(); ++p) {
    targets[p].reserve(edges[p]->size());
    for (const auto& edge : *edges[p]) {
      // Every edge leads to a declared variable, which is a key; one that
      // did not would be a variable without a place in the search.
      const auto found = positions.find(edge.to);
      targets[p].push_back(found == positions.end() ? kUnvisited : found->second);
    }
  }
  indices.assign(ids.size(), kUnvisited);
  lowlinks.assign(ids.size(), 0);
  on_stack.assign(ids.size(), false);
}

void strong_connect_variable(std::size_t position, TarjanState& state) {
  std::vector<Frame> frames;
  enter(position, state, frames);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    const std::size_t v = frame.v;
    if (frame.next < state.targets[v].size()) {
      const std::size_t w = state.targets[v][frame.next++];
      if (w == TarjanState::kUnvisited) continue;
      if (state.indices[w] == TarjanState::kUnvisited) {
        enter(w, state, frames);  // `frame` is stale from here on
      } else if (state.on_stack[w]) {
        state.lowlinks[v] = std::min(state.lowlinks[v], state.indices[w]);
      }
      continue;
    }
    complete(v, state);
    frames.pop_back();
    if (!frames.empty()) {
      const std::size_t parent = frames.back().v;
      state.lowlinks[parent] = std::min(state.lowlinks[parent], state.lowlinks[v]);
    }
  }
}

void lint_variable_cycles(engine::LintContext& context) {
  const VariableReferenceGraph graph = context.references.variable_reference_graph();
  TarjanState state(graph);
  for (std::size_t p = 0; p < state.ids.size(); ++p) {
    if (state.indices[p] == TarjanState::kUnvisited) strong_connect_variable(p, state);
  }
  std::vector<LintDiagnostic> found;
  std::vector<bool> in_component(state.ids.size(), false);
  for (const auto& component : state.components) report_component(component, state, in_component, found);
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::graph
