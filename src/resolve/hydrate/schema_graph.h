// The catalog schemas as a graph of schema nodes, each node's plan worked
// out once: what the walk reads of it, whether a reference can be followed
// from it, and which catalogs lie on a cycle of references.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hash/keyed_hash.h"
#include "resolve/hydrate.h"

namespace vesnar::resolve::hydrate {

// What the walk reads of one schema node, looked up once.
struct NodePlan {
  // "$ref" when it is a text, and what it resolves to.
  const std::string* ref = nullptr;
  std::optional<std::pair<std::string_view, const JsonValue*>> ref_target;
  // "x-vesnar-ref": `true`, or the catalogs it names (none: no marker, or
  // one that names no catalog).
  bool object_reference = false;
  const JsonValue* marker = nullptr;
  std::vector<std::string_view> catalogs;
  const JsonValue* properties = nullptr;  // an object
  const JsonValue* items = nullptr;
  std::vector<const JsonValue*> subschemas;  // "allOf", "anyOf", "oneOf", in that order
  bool follows = false;                     // may follow a reference (see SchemaGraph)
  bool follows_known = false;
  bool members_follow = false;  // some subschema of "properties" may follow a reference
};

// The catalog schemas as a graph of nodes (a node's "$ref" target, its
// "properties" subschemas, "items" and "allOf", "anyOf" and "oneOf"
// subschemas), with each node's plan worked out once: its keywords, its
// resolved "$ref" and whether it may follow a reference. A node from which
// no reference marker naming a catalog (or `true`) can be reached leaves
// every value it is applied to as it is, so the walk skips it. A node
// belongs to the schema of the catalog it is applied under, so nodes are
// known by address.
class SchemaGraph {
 public:
  explicit SchemaGraph(const RuntimePackage& package) : package_(package) {}

  // The plan of an object node, its follows_known set. The node asked
  // last is answered without a lookup: a walk asks whether a node may
  // follow before it applies it.
  const NodePlan& plan(std::string_view catalog, const JsonValue& node) {
    if (&node == last_node_) return *last_plan_;
    NodePlan& plan = read(catalog, node);
    if (!plan.follows_known) work_out_follows(catalog, node);
    last_node_ = &node;
    last_plan_ = &plan;
    return plan;
  }

  // Whether applying `node`, of `catalog`'s schema, to a value may follow a
  // reference.
  bool may_follow(std::string_view catalog, const JsonValue& node) {
    return node.is_object() && plan(catalog, node).follows;
  }

  // Whether an entry of `catalog` (the model's key) may lead, through the
  // references its hydration follows, back to an entry of the same catalog:
  // whether the catalog lies on a cycle of the graph in which a catalog
  // links to those its schema's reference markers name (every catalog for
  // `true`). Worked out for every catalog at the first question.
  bool on_cycle(std::string_view catalog) {
    if (!cycles_known_) work_out_cycles();
    const auto found = on_cycle_.find(catalog);
    return found != on_cycle_.end() && found->second;
  }

 private:
  // The node's keywords, without what depends on other nodes.
  NodePlan& read(std::string_view catalog, const JsonValue& node);

  // Works out `follows` for the node and every node it reaches: explores
  // them (with its own stack), then marks those that reach a marker by
  // walking the links back from the markers. Each node is explored once,
  // in time linear in the links.
  void work_out_follows(std::string_view catalog, const JsonValue& start);

  // The catalogs the markers reachable from `catalog`'s schema name (the
  // model's keys; every catalog with entries for `true`).
  std::vector<std::string_view> targets(std::string_view catalog);

  // The strongly connected components of the catalog graph (Tarjan's, with
  // its own stack): a catalog is on a cycle when its component holds
  // another catalog or it links to itself.
  void work_out_cycles();

  const RuntimePackage& package_;
  std::unordered_map<const JsonValue*, NodePlan> plans_;  // node-based: plans stay where they are
  const JsonValue* last_node_ = nullptr;
  const NodePlan* last_plan_ = nullptr;
  bool cycles_known_ = false;
  std::unordered_map<std::string_view, bool, platform::hash::TextHash, std::equal_to<>> on_cycle_;
};

}  // namespace vesnar::resolve::hydrate
