// The schema graph: node plans, which nodes may follow a reference, and
// the cycles of the catalog graph.
#include "resolve/hydrate/schema_graph.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resolve/hydrate/references.h"

namespace vesnar::resolve::hydrate {

// Reads schema nodes into cached plans, then answers two questions by walking the graph they form.
// Whether a node may follow a reference is found by exploring forward from it and spreading the
// answer back from the markers. Whether a catalog lies on a cycle is found by collecting the
// catalogs its schema's markers lead to and grouping the catalogs into strongly connected
// components. The second step relies on the first, since it skips nodes that cannot follow. Plans
// are keyed by node address and hold pointers into the package, so its schemas must stay in place
// and unchanged while the graph is used.
NodePlan& SchemaGraph::read(std::string_view catalog, const JsonValue& node) {
  const auto [it, added] = plans_.try_emplace(&node);
  NodePlan& plan = it->second;
  if (!added) return plan;
  if ((plan.ref = string_member(node, "$ref")) != nullptr) plan.ref_target = resolve_schema_ref(package_, catalog, *plan.ref);
  if ((plan.marker = member(node, "x-vesnar-ref")) != nullptr) {
    // Only the boolean `true` sets this; `false` leaves both the flag and the catalog list empty.
    plan.object_reference = plan.marker->is_boolean() && plan.marker->get<bool>();
    plan.catalogs = target_catalogs(*plan.marker);
  }
  if (const JsonValue* properties = member(node, "properties"); properties != nullptr && properties->is_object()) {
    plan.properties = properties;
  }
  plan.items = member(node, "items");
  for (const std::string_view keyword : {"allOf", "anyOf", "oneOf"}) {
    const JsonValue* subschemas = member(node, keyword);
    if (subschemas == nullptr || !subschemas->is_array()) continue;
    for (const auto& sub : *subschemas) plan.subschemas.push_back(&sub);
  }
  return plan;
}

void SchemaGraph::work_out_follows(std::string_view catalog, const JsonValue& start) {
  // `nodes` and `back` share their numbering, and `index` gives a node's number. The plan pointers
  // stay valid while `plans_` grows, because its elements do not move.
  std::vector<NodePlan*> nodes;
  std::vector<std::vector<std::size_t>> back;  // per node: the nodes that reach it directly
  std::unordered_map<const JsonValue*, std::size_t> index;
  std::vector<std::pair<std::string_view, const JsonValue*>> stack;
  const auto number = [&](std::string_view in, const JsonValue& node) {
    const auto [it, added] = index.try_emplace(&node, nodes.size());
    if (added) {
      NodePlan& plan = read(in, node);
      nodes.push_back(&plan);
      back.emplace_back();
      // A node settled by an earlier run gets a number but is not explored again; its stored
      // answer is used below.
      if (!plan.follows_known) stack.emplace_back(in, &node);
    }
    return it->second;
  };
  const auto link = [&](std::size_t from, std::string_view in, const JsonValue* node) {
    // Links are stored reversed, target to source, so that the answer can spread from markers to
    // the nodes leading there. Subschemas that are not objects, such as `true`, are left out.
    if (node != nullptr && node->is_object()) back[number(in, *node)].push_back(from);
  };
  number(catalog, start);
  std::vector<std::size_t> marked;
  while (!stack.empty()) {
    // Copied rather than referenced, since the entry is popped next and linking pushes new ones.
    const auto [in, node] = stack.back();
    stack.pop_back();
    const std::size_t at = index.at(node);
    const NodePlan& plan = *nodes[at];
    if (plan.object_reference || !plan.catalogs.empty()) marked.push_back(at);
    // Nodes behind a "$ref" are read under the target's catalog, so that their own relative refs
    // resolve from there; the other links keep `in`.
    if (plan.ref_target) link(at, plan.ref_target->first, plan.ref_target->second);
    if (plan.properties != nullptr) {
      for (const auto& sub : *plan.properties) link(at, in, &sub);
    }
    link(at, in, plan.items);
    for (const JsonValue* sub : plan.subschemas) link(at, in, sub);
  }
  // Settled nodes that follow are starting points too: they were not explored here, yet new nodes
  // may lead to them.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->follows_known && nodes[i]->follows) marked.push_back(i);
  }
  std::vector<bool> follows(nodes.size(), false);
  for (const std::size_t at : marked) follows[at] = true;
  while (!marked.empty()) {
    const std::size_t at = marked.back();
    marked.pop_back();
    for (const std::size_t from : back[at]) {
      // Setting the flag before pushing queues a node at most once, so cycles of schema nodes end.
      // If A has a property B and B has a marker, B starts in `marked` and `back` of B adds A.
      if (!follows[from]) {
        follows[from] = true;
        marked.push_back(from);
      }
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->follows_known) continue;
    nodes[i]->follows = follows[i];
    // False is final as well: whatever the node reaches was either explored in this run or settled
    // before.
    nodes[i]->follows_known = true;
  }
  // Whether a "properties" object holds a subschema that follows, now that
  // every node reached is known.
  for (NodePlan* plan : nodes) {
    if (plan->properties == nullptr) continue;
    for (const auto& sub : *plan->properties) {
      // The lookup cannot fail: object subschemas of an explored node were read when linked, and
      // those of a settled node in the run that settled it.
      if (sub.is_object() && plans_.at(&sub).follows) {
        plan->members_follow = true;
        break;
      }
    }
  }
}

std::vector<std::string_view> SchemaGraph::targets(std::string_view catalog) {
  std::vector<std::string_view> out;
  const auto schema = package_.catalog_schemas.find(catalog);
  if (schema == package_.catalog_schemas.end() || !may_follow(schema->first, schema->second)) return out;
  std::vector<std::pair<std::string_view, const JsonValue*>> stack{{schema->first, &schema->second}};
  std::unordered_map<const JsonValue*, bool> seen;
  bool any = false;
  const auto push = [&](std::string_view in, const JsonValue* node) {
    // Leaving out nodes that cannot follow loses no target, since no marker is reachable from
    // them.
    if (node != nullptr && node->is_object() && plan(in, *node).follows) stack.emplace_back(in, node);
  };
  while (!stack.empty()) {
    const auto [in, node] = stack.back();
    stack.pop_back();
    // A node may be pushed from several places before it is popped, so repeats are dropped here,
    // which also ends cycles.
    if (!seen.try_emplace(node, true).second) continue;
    const NodePlan& at = plan(in, *node);
    any = any || at.object_reference;
    for (const std::string_view named : at.catalogs) {
      // Names without entries are dropped. The package's key is returned, and a catalog named by
      // several markers appears several times.
      if (const auto entries = package_.catalog_entries.find(named); entries != package_.catalog_entries.end()) {
        out.push_back(entries->first);
      }
    }
    if (at.ref_target) push(at.ref_target->first, at.ref_target->second);
    if (at.properties != nullptr) {
      for (const auto& sub : *at.properties) push(in, &sub);
    }
    push(in, at.items);
    for (const JsonValue* sub : at.subschemas) push(in, sub);
  }
  // One reachable `true` marker can lead to any catalog, so the full list replaces the names
  // gathered.
  if (any) {
    out.clear();
    for (const auto& [id, entries] : package_.catalog_entries) out.push_back(id);
  }
  return out;
}

void SchemaGraph::work_out_cycles() {
  cycles_known_ = true;
  std::vector<std::string_view> ids;
  std::unordered_map<std::string_view, std::size_t, platform::hash::TextHash, std::equal_to<>> number;
  for (const auto& [id, schema] : package_.catalog_schemas) {
    number.emplace(id, ids.size());
    ids.push_back(id);
  }
  std::vector<std::vector<std::size_t>> links(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const std::string_view target : targets(ids[i])) {
      // A target with entries but no schema has no number. It links nowhere, so it cannot be on a
      // cycle, and on_cycle answers false for it.
      if (const auto to = number.find(target); to != number.end()) links[i].push_back(to->second);
    }
  }
  constexpr std::size_t kUnseen = SIZE_MAX;
  std::vector<std::size_t> order(ids.size(), kUnseen);
  std::vector<std::size_t> low(ids.size(), 0);
  std::vector<bool> on_stack(ids.size(), false);
  std::vector<std::size_t> component;
  std::vector<std::pair<std::size_t, std::size_t>> walk;  // node, next link to take
  std::size_t counter = 0;
  for (std::size_t root = 0; root < ids.size(); ++root) {
    if (order[root] != kUnseen) continue;
    walk.emplace_back(root, 0);
    while (!walk.empty()) {
      auto& [at, next] = walk.back();
      // Runs once per node, on its first visit; later returns to the node carry on with its next
      // link.
      if (next == 0 && order[at] == kUnseen) {
        order[at] = low[at] = counter++;
        component.push_back(at);
        on_stack[at] = true;
      }
      if (next < links[at].size()) {
        // The position is advanced before the push below, which may reallocate `walk` and leave
        // `at` and `next` dangling; `continue` fetches them anew.
        const std::size_t to = links[at][next++];
        if (order[to] == kUnseen) {
          walk.emplace_back(to, 0);
        } else if (on_stack[to]) {
          // Nodes already off the component stack belong to a finished component and must not
          // lower `low`.
          low[at] = std::min(low[at], order[to]);
        }
        continue;
      }
      // Copied because `at` refers into the element about to be popped.
      const std::size_t done = at;
      walk.pop_back();
      if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
      // Still part of a component whose first node is further down the walk, so it waits on the
      // stack.
      if (low[done] != order[done]) continue;
      const bool self = std::find(links[done].begin(), links[done].end(), done) != links[done].end();
      // Anything above `done` on the stack shares its component. With links 0 to 1, 1 to 0, 2 to 2
      // and 3 to 0, catalogs 0 and 1 are cyclic together, 2 by its self link, and 3 is not.
      const bool several = component.back() != done;
      while (true) {
        const std::size_t member = component.back();
        component.pop_back();
        on_stack[member] = false;
        on_cycle_[ids[member]] = several || self;
        if (member == done) break;
      }
    }
  }
}

}  // namespace vesnar::resolve::hydrate
