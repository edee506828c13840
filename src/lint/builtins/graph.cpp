// lint::builtins::graph: reference cycles between variables. Tarjan's
// search over the variable reference graph, run with an explicit stack so
// a chain of any length is safe; every member of a cycle is reported once.
#include "lint/builtins/graph.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vesnar::lint::builtins::graph {

using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::RelatedLocation;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;
using references::VariableReferenceEdge;
using references::VariableReferenceGraph;

namespace {

const std::vector<VariableReferenceEdge>& edges_of(const VariableReferenceGraph& graph, std::string_view id) {
  static const std::vector<VariableReferenceEdge> kNone;
  const auto found = graph.find(id);
  return found == graph.end() ? kNone : found->second;
}

// One variable whose edges are being walked: the variable and the next edge.
struct Frame {
  std::string_view id;
  const std::vector<VariableReferenceEdge>* edges;
  std::size_t next = 0;
};

void enter(std::string_view id, const VariableReferenceGraph& graph, TarjanState& state, std::vector<Frame>& frames) {
  state.indices.emplace(id, state.index);
  state.lowlinks.emplace(id, state.index);
  ++state.index;
  state.stack.push_back(id);
  state.on_stack.insert(id);
  frames.push_back(Frame{id, &edges_of(graph, id), 0});
}

void lower(TarjanState& state, std::string_view id, std::size_t value) {
  auto& low = state.lowlinks.find(id)->second;
  low = std::min(low, value);
}

// Pops v's component off the search stack when v is its root.
void complete(std::string_view v, TarjanState& state) {
  if (state.lowlinks.find(v)->second != state.indices.find(v)->second) return;
  std::vector<std::string_view> component;
  while (true) {
    const std::string_view w = state.stack.back();
    state.stack.pop_back();
    state.on_stack.erase(w);
    component.push_back(w);
    if (w == v) break;
  }
  std::sort(component.begin(), component.end());
  state.components.push_back(std::move(component));
}

// The message of one member: every member id up to the cap, else the
// smallest ids and how many were left out (the member itself may be one).
std::string cycle_message(const std::vector<std::string_view>& members) {
  if (members.size() <= kMaxCycleListing) {
    return fmt::format("variable participates in a reference cycle with: {}", fmt::join(members, ", "));
  }
  return fmt::format("variable participates in a reference cycle with: {}, and {} more",
                     fmt::join(members.begin(), members.begin() + kMaxCycleListing, ", "),
                     members.size() - kMaxCycleListing);
}

void report_component(const std::vector<std::string_view>& members, const VariableReferenceGraph& graph,
                      std::vector<LintDiagnostic>& found) {
  auto is_member = [&members](std::string_view id) {
    return std::binary_search(members.begin(), members.end(), id);
  };
  // The component's edges, member by member; first[i] is where member i's begin.
  std::vector<const VariableReferenceEdge*> edges;
  std::vector<std::size_t> first;
  first.reserve(members.size() + 1);
  bool self_edge = false;
  for (const std::string_view member : members) {
    first.push_back(edges.size());
    for (const auto& edge : edges_of(graph, member)) {
      if (!is_member(edge.to)) continue;
      edges.push_back(&edge);
      self_edge = self_edge || edge.to == edge.from;
    }
  }
  first.push_back(edges.size());
  if (members.size() < 2 && !self_edge) return;

  const std::string shared_message = members.size() == 1 ? std::string() : cycle_message(members);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Every member of a cycle reaches another member, so it has an edge.
    if (first[i] == first[i + 1]) continue;
    const auto& primary = edges[first[i]]->location;
    std::string message = members.size() == 1
                              ? fmt::format("variable references itself: {}", members[i])
                              : shared_message;
    LintDiagnostic diagnostic =
        LintDiagnostic::vesnar(VesnarRuleId::VariableReferenceCycle, LintStage::Graph,
                               SemanticEntity::variable(std::string(members[i])), primary, std::move(message));
    // Only this member's own edges can be left out, so the walk stops after
    // the cap plus at most those.
    for (std::size_t e = 0; e < edges.size() && diagnostic.related.size() < kMaxCycleListing; ++e) {
      const VariableReferenceEdge& edge = *edges[e];
      if (e >= first[i] && e < first[i + 1] && edge.location == primary) continue;
      diagnostic.related.push_back(
          RelatedLocation{edge.location, fmt::format("cycle reference: {} -> {}", edge.from, edge.to)});
    }
    found.push_back(std::move(diagnostic));
  }
}

}  // namespace

void strong_connect_variable(std::string_view id, const VariableReferenceGraph& graph, TarjanState& state) {
  std::vector<Frame> frames;
  enter(id, graph, state, frames);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next < frame.edges->size()) {
      const std::string_view v = frame.id;
      const std::string_view w = (*frame.edges)[frame.next++].to;
      const auto visited = state.indices.find(w);
      if (visited == state.indices.end()) {
        enter(w, graph, state, frames);  // `frame` is stale from here on
      } else if (state.on_stack.contains(w)) {
        lower(state, v, visited->second);
      }
      continue;
    }
    const std::string_view v = frame.id;
    complete(v, state);
    frames.pop_back();
    if (!frames.empty()) lower(state, frames.back().id, state.lowlinks.find(v)->second);
  }
}

void lint_variable_cycles(engine::LintContext& context) {
  const VariableReferenceGraph graph = context.references.variable_reference_graph();
  TarjanState state;
  for (const auto& [id, edges] : graph) {
    if (!state.indices.contains(id)) strong_connect_variable(id, graph, state);
  }
  std::vector<LintDiagnostic> found;
  for (const auto& component : state.components) report_component(component, graph, found);
  context.diagnostics.insert(context.diagnostics.end(), std::make_move_iterator(found.begin()),
                             std::make_move_iterator(found.end()));
}

}  // namespace vesnar::lint::builtins::graph
