// Catalog-entry hydration as lazy views over the model's JSON.
//
// A view is a value of the model (an entry, or a list or map inside one)
// with the schema nodes still to apply to each of its members: `layers`,
// each a "properties" object (of a map) or an "items" node (of a list) with
// the chain of entries it applies under. Making a member is a small machine
// over an explicit stack of frames that works the member's value through
// the schema nodes its layers name for it, in order:
//   Apply      a schema node on the value: its "$ref" (unless it loops back
//              to a node already applied to this value), else its reference
//              marker, else the walk: the node's "properties" or "items"
//              become a layer of the value, and its "allOf", "anyOf" and
//              "oneOf" subschemas are pushed, to apply in turn;
//   ObjectReference  reads the "catalog", "entry" and "pointer" members of
//              a value under the marker `true`, one member at a time;
//   Pointer    steps down a referenced entry along a JSON pointer, one
//              token at a time.
// The value being worked (the register) is always a value of the model with
// layers, so the machine never reads another view: following a reference
// makes the referenced entry the register and pushes its schema, and
// reading a member (a pointer's token, an object reference's member) makes
// that member the register and pushes what its layers name for it. What is
// left when the stack is empty is the member: a scalar, or a new view.
// Schema nodes from which no reference can be followed are never pushed.
//
// Chains and the schema nodes applied to one value are persistent sets
// (treaps, by address, path-copied into a pool), so every view shares the
// chain of the view it was made from.
#include "resolve/hydrate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "expression/eval.h"
#include "platform/cel/recycled.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/digits.h"

namespace vesnar::resolve::hydrate {

namespace {

namespace cel = platform::cel;
using cel::Value;
using lint::runtime::CatalogTable;

constexpr std::string_view kSchemaSuffix = ".schema.json";
constexpr std::string_view kCatalogUriPrefix = "vesnar://catalogs/";
constexpr std::string_view kCatalogSpecPrefix = "catalog=";

struct ReferenceText {
  std::string_view key;
  std::optional<std::string_view> pointer;
};

// "<key>", "<key>#" or "<key>#/<pointer>"; nothing for an empty text, one
// beginning with "#", or a "#" followed by anything but "/".
std::optional<ReferenceText> parse_reference_text(std::string_view text) {
  if (text.empty() || text.front() == '#') return std::nullopt;
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return ReferenceText{text, std::nullopt};
  const std::string_view rest = text.substr(hash + 1);
  if (rest.empty()) return ReferenceText{text.substr(0, hash), std::nullopt};
  if (rest.front() != '/') return std::nullopt;
  return ReferenceText{text.substr(0, hash), rest};
}

const JsonValue* member(const JsonValue& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const JsonValue& object, std::string_view name) {
  const JsonValue* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Calls visit(name, value) for the members of an entry object in name
// order, with "id" in its place standing for the entry's key `id` (value
// null; a member "id" of the entry's own is left out), or for the members
// alone when `id` is null. Stops at the first visit that returns false.
template <typename Visit>
void members_with_id(const JsonValue& object, const std::string* id, Visit&& visit) {
  static const std::string kId = "id";
  bool id_placed = id == nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (!id_placed && name >= kId) {
      id_placed = true;
      if (!visit(kId, nullptr)) return;
      if (name == kId) continue;
    }
    if (!visit(name, &it.value())) return;
  }
  if (!id_placed) visit(kId, nullptr);
}

// The target catalogs of a reference marker naming catalogs; empty for
// `true` and for markers that name none.
std::vector<std::string_view> target_catalogs(const JsonValue& marker) {
  std::vector<std::string_view> out;
  auto add = [&out](const JsonValue& item) {
    if (!item.is_string()) return;
    const auto& text = item.get_ref<const std::string&>();
    if (std::string_view(text).starts_with(kCatalogSpecPrefix)) {
      out.push_back(std::string_view(text).substr(kCatalogSpecPrefix.size()));
    }
  };
  if (marker.is_string()) add(marker);
  if (marker.is_array()) {
    for (const auto& item : marker) add(item);
  }
  return out;
}

// The catalog a relative "<path>.schema.json" names from `catalog`'s folder.
std::optional<std::string> relative_schema_catalog(std::string_view catalog, std::string_view document) {
  std::vector<std::string_view> segments;
  if (const std::size_t slash = catalog.rfind('/'); slash != std::string_view::npos) {
    std::string_view folder = catalog.substr(0, slash);
    std::size_t start = 0;
    while (true) {
      const std::size_t next = folder.find('/', start);
      segments.push_back(folder.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  }
  const std::string_view path = document.substr(0, document.size() - kSchemaSuffix.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t next = path.find('/', start);
    const std::string_view segment =
        path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Persistent sets of addresses

// Sets of addresses that share their nodes: a set is the index of its root
// in the pool (kEmpty for the empty set), and adding to a set copies the
// nodes on one path of a treap. Priorities are hashes of the addresses, so
// a set of n addresses is about log n deep whatever order they come in;
// how deep exactly, and so how many nodes an addition copies, follows the
// process's hash key and the addresses.
class AddressSets {
 public:
  using Set = std::uint32_t;
  static constexpr Set kEmpty = 0;
  static constexpr std::size_t kNodeBytes = 24;

  AddressSets() { make(nullptr, 0, kEmpty, kEmpty); }

  // The number of addresses in `set`.
  std::uint32_t size(Set set) const { return at(set).size; }

  // What adding to a set of `n` addresses copies, as a charge that depends
  // on n alone: 1 + 1.25 log2 n nodes, what an addition copies on average
  // when the addresses come in no order (measured up to 20,000: about 1.2
  // log2 n; about 0.75 log2 n when they ascend).
  static constexpr std::uint64_t addition_bytes(std::uint32_t n) {
    return kNodeBytes * (1 + 5 * static_cast<std::uint64_t>(std::bit_width(n)) / 4);
  }

  bool contains(Set set, const void* key) const {
    while (set != kEmpty) {
      const Node& node = at(set);
      if (node.key == key) return true;
      set = std::less<const void*>{}(key, node.key) ? node.left : node.right;
    }
    return false;
  }

  // `set` with `key` added; `set` itself when it holds it already.
  Set insert(Set set, const void* key) {
    if (contains(set, key)) return set;
    return add(set, key, static_cast<std::uint32_t>(platform::hash::word(reinterpret_cast<std::uintptr_t>(key))));
  }

  // Back to the empty set alone, keeping the storage.
  void clear() { size_ = 1; }

 private:
  struct Node {
    const void* key = nullptr;
    std::uint32_t priority = 0;
    Set left = kEmpty;
    Set right = kEmpty;
    std::uint32_t size = 0;  // of the subtree
  };
  static_assert(sizeof(Node) == kNodeBytes);

  // Nodes live in chunks that never move, so the pool grows without copying.
  static constexpr std::size_t kChunk = 256;

  const Node& at(Set set) const { return chunks_[set / kChunk][set % kChunk]; }

  Set make(const void* key, std::uint32_t priority, Set left, Set right) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Node[]>(kChunk));
    const std::uint32_t count = size_ == 0 ? 0 : 1 + at(left).size + at(right).size;
    chunks_[size_ / kChunk][size_ % kChunk] = {key, priority, left, right, count};
    return static_cast<Set>(size_++);
  }

  // Recursion as deep as the treap: about 2 log n.
  Set add(Set set, const void* key, std::uint32_t priority) {
    if (set == kEmpty) return make(key, priority, kEmpty, kEmpty);
    const Node node = at(set);
    if (priority > node.priority) {
      const auto [left, right] = split(set, key);
      return make(key, priority, left, right);
    }
    if (std::less<const void*>{}(key, node.key)) {
      const Set left = add(node.left, key, priority);
      return make(node.key, node.priority, left, node.right);
    }
    const Set right = add(node.right, key, priority);
    return make(node.key, node.priority, node.left, right);
  }

  // The addresses of `set` below and above `key`, as new sets.
  std::pair<Set, Set> split(Set set, const void* key) {
    if (set == kEmpty) return {kEmpty, kEmpty};
    const Node node = at(set);
    if (std::less<const void*>{}(key, node.key)) {
      const auto [left, right] = split(node.left, key);
      return {left, make(node.key, node.priority, right, node.right)};
    }
    const auto [left, right] = split(node.right, key);
    return {make(node.key, node.priority, node.left, left), right};
  }

  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::size_t size_ = 0;
};

using Set = AddressSets::Set;

// ---------------------------------------------------------------------------
// Values being worked

// Schema nodes still to apply to each member of a map ("properties", whose
// subschema for a member applies to it) or each element of a list
// ("items"), under a chain of entries.
struct Layer {
  std::string_view catalog;  // the model's key of the catalog whose schema holds `node`
  const JsonValue* node = nullptr;
  Set chain = AddressSets::kEmpty;
};

// Layers in order: most values have one or two, held in place.
class Layers {
 public:
  void push_back(const Layer& layer) {
    if (size_ < kInline) {
      inline_[size_] = layer;
    } else {
      more_.push_back(layer);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  const Layer& operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  // These layers with every chain replaced by `chain`.
  Layers with_chain(Set chain) const {
    Layers out;
    for (std::size_t i = 0; i < size_; ++i) {
      Layer layer = (*this)[i];
      layer.chain = chain;
      out.push_back(layer);
    }
    return out;
  }

 private:
  static constexpr std::size_t kInline = 2;
  std::array<Layer, kInline> inline_{};
  std::vector<Layer> more_;
  std::size_t size_ = 0;
};

// What applying a catalog's schema makes of every object entry of the
// catalog, when that does not depend on the entry (no marker `true`, the one
// marker that reads an object's members, is met at the schema's top): the
// layers of its members (their chains stand for the entry's own) and, by
// member name id (lint::runtime::CatalogTable), whether any layer applies
// anything to the member at all, worked out at its first read.
struct EntryShape {
  bool checked = false;  // whether it was worked out if the shape varies
  bool varies = false;
  bool known = false;    // `layers` worked out
  Layers layers;
  std::vector<std::int8_t> plain;  // by name id: -1 not worked out yet, 1 nothing applies, 0 layers do
  std::int8_t id_plain = -1;        // the same for the "id" standing for the entry's key
  // By name id, the views kept for the call that a member's texts gave
  // (Hydration::State::memo_of).
  using TextMemo = std::unordered_map<std::string_view, Value, platform::hash::TextHash, std::equal_to<>>;
  std::vector<TextMemo> memos;
};

// A value of the model with the layers still to apply to its members.
struct Register {
  const JsonValue* json = nullptr;    // the value; null when `text` is
  const std::string* text = nullptr;  // an entry key standing as the entry's "id"
  const std::string* id = nullptr;    // `json` is an entry object whose "id" is this key
  // `json` is entry `row` of this table (its members are found there).
  const CatalogTable* table = nullptr;
  std::uint32_t row = 0;
  // The shape `layers` are, while the walk added none since.
  EntryShape* shape = nullptr;
  Layers layers;

  bool is_map() const { return json != nullptr && json->is_object(); }
  bool is_list() const { return json != nullptr && json->is_array(); }
  // The text a string value holds, or null.
  const std::string* as_text() const {
    if (text != nullptr) return text;
    return json != nullptr && json->is_string() ? &json->get_ref<const std::string&>() : nullptr;
  }
};

// The member `name` of a map register, as a register without layers; false
// when there is none.
bool member_of(const Register& map, std::string_view name, Register& out) {
  out = Register{};
  if (map.id != nullptr && name == "id") {
    out.text = map.id;
    return true;
  }
  const auto it = map.json->find(name);
  if (it == map.json->end()) return false;
  out.json = &*it;
  return true;
}

bool has_member(const Register& map, std::string_view name) {
  return (map.id != nullptr && name == "id") || map.json->contains(name);
}

// A catalog references name: its entries (null when the model holds
// none), its key in the model and its schema, and what the call worked out
// of it.
struct CatalogRecord {
  const lint::runtime::CatalogEntries* entries = nullptr;
  std::string_view id;
  const JsonValue* schema = nullptr;
  const CatalogTable* table = nullptr;  // when the model has it made
  EntryShape shape;
  std::int8_t cyclic = -1;  // whether it is on a cycle of references; -1 not asked yet
};

// An entry of the model that a reference names.
struct Target {
  std::string_view catalog;  // the model's key
  const std::string* key;
  const JsonValue* value;
  const JsonValue* schema;  // null when the catalog has none
  const CatalogTable* table = nullptr;  // the catalog's, when the model has it made
  std::uint32_t row = 0;
  CatalogRecord* record = nullptr;  // the catalog's, when the model has its entries

  // The entry as the register of a run.
  Register as_register() const {
    Register reg;
    reg.json = value;
    if (table != nullptr ? table->entry(row).object : value->is_object()) {
      reg.id = key;
      reg.table = table;
      reg.row = row;
    }
    return reg;
  }
};

struct Frame {
  enum class Kind : std::uint8_t { Apply, ObjectReference, Pointer };
  Kind kind = Kind::Apply;
  std::uint8_t stage = 0;  // ObjectReference: the member read last (1 catalog, 2 entry, 3 pointer)
  std::string_view catalog;
  const JsonValue* node = nullptr;
  Set chain = AddressSets::kEmpty;
  Set applied = AddressSets::kEmpty;  // schema nodes applied to this value around `node`
  // ObjectReference: the members read so far.
  const std::string* ref_catalog = nullptr;
  const std::string* ref_entry = nullptr;
  // Pointer: its tokens (in the run's token lists) and the next to take.
  std::uint32_t tokens = 0;
  std::uint32_t next = 0;
};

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
  NodePlan& read(std::string_view catalog, const JsonValue& node) {
    const auto [it, added] = plans_.try_emplace(&node);
    NodePlan& plan = it->second;
    if (!added) return plan;
    if ((plan.ref = string_member(node, "$ref")) != nullptr) plan.ref_target = resolve_schema_ref(package_, catalog, *plan.ref);
    if ((plan.marker = member(node, "x-vesnar-ref")) != nullptr) {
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

  // Works out `follows` for the node and every node it reaches: explores
  // them (with its own stack), then marks those that reach a marker by
  // walking the links back from the markers. Each node is explored once,
  // in time linear in the links.
  void work_out_follows(std::string_view catalog, const JsonValue& start) {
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
        if (!plan.follows_known) stack.emplace_back(in, &node);
      }
      return it->second;
    };
    const auto link = [&](std::size_t from, std::string_view in, const JsonValue* node) {
      if (node != nullptr && node->is_object()) back[number(in, *node)].push_back(from);
    };
    number(catalog, start);
    std::vector<std::size_t> marked;
    while (!stack.empty()) {
      const auto [in, node] = stack.back();
      stack.pop_back();
      const std::size_t at = index.at(node);
      const NodePlan& plan = *nodes[at];
      if (plan.object_reference || !plan.catalogs.empty()) marked.push_back(at);
      if (plan.ref_target) link(at, plan.ref_target->first, plan.ref_target->second);
      if (plan.properties != nullptr) {
        for (const auto& sub : *plan.properties) link(at, in, &sub);
      }
      link(at, in, plan.items);
      for (const JsonValue* sub : plan.subschemas) link(at, in, sub);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i]->follows_known && nodes[i]->follows) marked.push_back(i);
    }
    std::vector<bool> follows(nodes.size(), false);
    for (const std::size_t at : marked) follows[at] = true;
    while (!marked.empty()) {
      const std::size_t at = marked.back();
      marked.pop_back();
      for (const std::size_t from : back[at]) {
        if (!follows[from]) {
          follows[from] = true;
          marked.push_back(from);
        }
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i]->follows_known) continue;
      nodes[i]->follows = follows[i];
      nodes[i]->follows_known = true;
    }
    // Whether a "properties" object holds a subschema that follows, now that
    // every node reached is known.
    for (NodePlan* plan : nodes) {
      if (plan->properties == nullptr) continue;
      for (const auto& sub : *plan->properties) {
        if (sub.is_object() && plans_.at(&sub).follows) {
          plan->members_follow = true;
          break;
        }
      }
    }
  }

  // The catalogs the markers reachable from `catalog`'s schema name (the
  // model's keys; every catalog with entries for `true`).
  std::vector<std::string_view> targets(std::string_view catalog) {
    std::vector<std::string_view> out;
    const auto schema = package_.catalog_schemas.find(catalog);
    if (schema == package_.catalog_schemas.end() || !may_follow(schema->first, schema->second)) return out;
    std::vector<std::pair<std::string_view, const JsonValue*>> stack{{schema->first, &schema->second}};
    std::unordered_map<const JsonValue*, bool> seen;
    bool any = false;
    const auto push = [&](std::string_view in, const JsonValue* node) {
      if (node != nullptr && node->is_object() && plan(in, *node).follows) stack.emplace_back(in, node);
    };
    while (!stack.empty()) {
      const auto [in, node] = stack.back();
      stack.pop_back();
      if (!seen.try_emplace(node, true).second) continue;
      const NodePlan& at = plan(in, *node);
      any = any || at.object_reference;
      for (const std::string_view named : at.catalogs) {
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
    if (any) {
      out.clear();
      for (const auto& [id, entries] : package_.catalog_entries) out.push_back(id);
    }
    return out;
  }

  // The strongly connected components of the catalog graph (Tarjan's, with
  // its own stack): a catalog is on a cycle when its component holds
  // another catalog or it links to itself.
  void work_out_cycles() {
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
        if (next == 0 && order[at] == kUnseen) {
          order[at] = low[at] = counter++;
          component.push_back(at);
          on_stack[at] = true;
        }
        if (next < links[at].size()) {
          const std::size_t to = links[at][next++];
          if (order[to] == kUnseen) {
            walk.emplace_back(to, 0);
          } else if (on_stack[to]) {
            low[at] = std::min(low[at], order[to]);
          }
          continue;
        }
        const std::size_t done = at;
        walk.pop_back();
        if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
        if (low[done] != order[done]) continue;
        const bool self = std::find(links[done].begin(), links[done].end(), done) != links[done].end();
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

  const RuntimePackage& package_;
  std::unordered_map<const JsonValue*, NodePlan> plans_;  // node-based: plans stay where they are
  const JsonValue* last_node_ = nullptr;
  const NodePlan* last_plan_ = nullptr;
  bool cycles_known_ = false;
  std::unordered_map<std::string_view, bool, platform::hash::TextHash, std::equal_to<>> on_cycle_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The call's state

struct Hydration::State {
  State(const RuntimePackage& package, cel::EvalBudget* budget) : package(package), budget(budget), schemas(package) {}

  const RuntimePackage& package;
  cel::EvalBudget* budget;
  // The chains of the views alive; emptied when no view holds one, so that
  // a query whose evaluations drop their views holds one entry's chains at
  // a time.
  AddressSets chains;
  std::size_t chained_views = 0;
  // The bytes charged for views since the caller last said they were all
  // released (views kept for the call are not among them).
  std::uint64_t held = 0;
  SchemaGraph schemas;

  // Views kept for the whole call: what following a reference to an entry
  // of a catalog on no cycle makes (no chain can lead back to it, so it is
  // the same whichever entry refers to it), by the entry and how deep its
  // view lies below the entry read. Charged once and held for the call, up
  // to kKeptBytes; past that they are made apart again.
  struct KeptKey {
    const JsonValue* entry;
    std::uint32_t depth;
    bool operator==(const KeptKey&) const = default;
  };
  struct KeptHash {
    std::size_t operator()(const KeptKey& key) const {
      return platform::hash::word(reinterpret_cast<std::uintptr_t>(key.entry) ^ key.depth);
    }
  };
  static constexpr std::uint64_t kKeptBytes = 16 << 20;
  std::unordered_map<KeptKey, Value, KeptHash> kept;
  std::uint64_t kept_bytes = 0;
  // The run under way: the key its result is kept under, once it followed
  // such a reference with nothing left to apply; the kept value it found.
  std::optional<KeptKey> keeping;
  std::optional<Value> found_kept;
  // Whether the last run gave a view kept for the call.
  bool run_kept = false;

  // The views kept for the call that the members of an entry shape's
  // entries gave, by member name id and the member's text: a member that is
  // a reference text gives, read again in any entry of the shape, what it
  // gave the first time, when that was a view kept for the call (then the
  // run depended on nothing but the text). Up to kMemoEntries of them.
  static constexpr std::size_t kMemoEntries = 1 << 16;
  std::size_t memo_entries = 0;
  EntryShape::TextMemo& memo_of(EntryShape& shape, std::uint32_t name_id) {
    if (shape.memos.size() <= name_id) shape.memos.resize(name_id + 1);
    return shape.memos[name_id];
  }
  std::uint32_t run_depth = 0;
  // One run at a time: the frames, the registers put aside, the schema nodes
  // applied to the values of the run, the pointers' tokens.
  std::vector<Frame> frames;
  std::vector<Register> registers;
  AddressSets applied;
  std::vector<std::vector<std::string>> tokens;
  bool running = false;

  // Budget: false once it is spent.
  bool charge(std::uint64_t steps) {
    return budget == nullptr || (budget->exhausted.empty() && !cel::charge_steps(*budget, steps));
  }
  // Bytes made: for the views of an evaluation (`kept` false), given back
  // by views_released; for those kept for the call, held to its end. Views
  // are values built in bulk: raising the most the call has held costs
  // steps as well (cel::charge_building), so that a walk that makes views
  // without end reaches the step limit no later than the memory limit.
  bool charge_bytes(std::uint64_t bytes, bool for_call = false) {
    if (budget == nullptr) return true;
    if (!budget->exhausted.empty() || cel::charge_building(*budget, bytes)) return false;
    (for_call ? kept_bytes : held) += bytes;
    return true;
  }
  bool spent() const { return budget != nullptr && !budget->exhausted.empty(); }
  // The members of a view, `count` of `bytes` each, all at once: what
  // making each costs (kMemberSteps, charged before any is made), and a
  // map's member names of `name_bytes` in all, hashed into its index and
  // looked up in its schema.
  bool charge_members(std::uint64_t count, std::uint64_t bytes, std::uint64_t name_bytes, bool for_call) {
    return charge(kContainerSteps + count * kMemberSteps + name_bytes / cel::kBytesPerStep) &&
           charge_bytes(count * bytes, for_call);
  }
  // One member of a map made alone, looked up by a name of `name_bytes`.
  bool charge_member(std::uint64_t bytes, std::uint64_t name_bytes, bool for_call) {
    return charge(kMemberSteps + name_bytes / cel::kBytesPerStep) && charge_bytes(bytes, for_call);
  }

  // Whether the members of a view `depth` lists and maps below its entry
  // may be made; past kMaxViewDepth the budget is spent with the message
  // saying so (and the view is empty).
  bool may_open(std::uint32_t depth) {
    if (depth < kMaxViewDepth) return !spent();
    static const std::string kTooDeep =
        fmt::format("catalog entry hydration nests values deeper than the limit of {} levels",
                    platform::text::group_digits(kMaxViewDepth));
    if (budget != nullptr) cel::exhaust(*budget, kTooDeep);
    return false;
  }

  // `chain` with `entry` added (which it does not hold), charged by the
  // chain's length, not by the nodes the addition happened to copy.
  Set chain_with(Set chain, const JsonValue* entry) {
    charge_bytes(AddressSets::addition_bytes(chains.size(chain)));
    return chains.insert(chain, entry);
  }

  using Catalog = CatalogRecord;
  // By the name as a reference marker or object gives it: package data.
  platform::hash::TextMap<Catalog> catalogs;

  Catalog& catalog_named(std::string_view catalog) {
    // The names asked last (a query asks for its catalog at every entry,
    // and for those its references lead to) are found without hashing.
    for (const auto& [name, record] : last_named) {
      if (record != nullptr && catalog == name) return *record;
    }
    Catalog& found = find_catalog(catalog);
    auto& [name, record] = last_named[next_named++ % last_named.size()];
    name.assign(catalog);
    record = &found;
    return found;
  }
  std::array<std::pair<std::string, Catalog*>, 4> last_named{};
  std::size_t next_named = 0;

  // The id of member name `name` in `table`. The names an expression reads
  // are mostly its own texts, asked for at every entry: the last ones asked
  // are remembered in a slot chosen by where their text lies, so that they
  // are compared, not hashed again.
  std::uint32_t name_id(const CatalogTable& table, std::string_view name) {
    NameSeen& seen = names_seen[(reinterpret_cast<std::uintptr_t>(name.data()) / 8) % names_seen.size()];
    if (seen.table != &table || seen.name != name) {
      seen.table = &table;
      seen.name.assign(name);
      seen.id = table.name_id(name);
    }
    return seen.id;
  }
  struct NameSeen {
    const CatalogTable* table = nullptr;
    std::string name;
    std::uint32_t id = CatalogTable::kNone;
  };
  std::array<NameSeen, 16> names_seen{};

  Catalog& find_catalog(std::string_view catalog) {
    auto known = catalogs.find(catalog);
    if (known == catalogs.end()) {
      known = catalogs.emplace(std::string(catalog), Catalog{}).first;
      if (const auto entries = package.catalog_entries.find(catalog); entries != package.catalog_entries.end()) {
        known->second.entries = &entries->second;
        known->second.id = entries->first;
        const auto schema = package.catalog_schemas.find(catalog);
        known->second.schema = schema == package.catalog_schemas.end() ? nullptr : &schema->second;
        if (package.catalog_tables) known->second.table = package.catalog_tables->get(entries->first, entries->second);
      }
    }
    return known->second;
  }

  std::optional<Target> find_entry(std::string_view catalog, std::string_view key) {
    Catalog& found = catalog_named(catalog);
    if (found.entries == nullptr) return std::nullopt;
    if (found.table != nullptr) {
      const std::uint32_t row = found.table->find(key);
      if (row == CatalogTable::kNone) return std::nullopt;
      const CatalogTable::Entry& entry = found.table->entry(row);
      return Target{found.id, entry.key, entry.value, found.schema, found.table, row, &found};
    }
    const auto entry = found.entries->find(key);
    if (entry == found.entries->end()) return std::nullopt;
    return Target{found.id, &entry->first, &entry->second, found.schema, nullptr, 0, &found};
  }

  // Whether the target's catalog lies on a cycle of references
  // (SchemaGraph::on_cycle), asked once per catalog.
  bool on_cycle(const Target& target) {
    if (target.record == nullptr) return schemas.on_cycle(target.catalog);
    if (target.record->cyclic < 0) target.record->cyclic = schemas.on_cycle(target.catalog) ? 1 : 0;
    return target.record->cyclic == 1;
  }

  // ---------------------------------------------------------------------
  // Heads

  // The value a worked register stands for: a scalar, or a view of it, as
  // deep as `depth` lists and maps below its entry; `kept`: the entry whose
  // view it is, kept for the call.
  Value head(Register reg, std::uint32_t depth, const JsonValue* kept = nullptr);
  // The view of a register known to be a map (`map`) or a list.
  Value view(Register reg, bool map, std::uint32_t depth, const JsonValue* kept = nullptr);

  // The member of a view whose value is `reg` (without layers), with the
  // view's layers applied: `name` names it in a map, null for an element.
  Value member_head(Register reg, const Layers& layers, const std::string* name, std::uint32_t depth) {
    assert(frames.empty());
    push_member_layers(layers, name);
    if (frames.empty()) return head(std::move(reg), depth);
    return run(std::move(reg), depth);
  }

  Value entry_head(const Target& target, Set chain) {
    Register reg = target.as_register();
    if (target.schema == nullptr) return head(std::move(reg), 0);
    EntryShape* shape = reg.table != nullptr && target.record != nullptr && !varies(target) ? &target.record->shape : nullptr;
    if (shape != nullptr && shape->known) {
      reg.layers = shape->layers.with_chain(chain);
      reg.shape = shape;
      return view(std::move(reg), true, 0);
    }
    push_apply(target.catalog, *target.schema, chain, AddressSets::kEmpty);
    return run(std::move(reg), 0, shape);
  }

  // Whether what the schema makes of an object entry of the target's
  // catalog may depend on the entry: a marker `true` among the nodes its
  // top applies (through "$ref", "allOf", "anyOf" and "oneOf").
  bool varies(const Target& target) {
    EntryShape& shape = target.record->shape;
    if (shape.checked) return shape.varies;
    shape.checked = true;
    std::vector<std::pair<std::string_view, const JsonValue*>> stack{{target.catalog, target.schema}};
    std::unordered_map<const JsonValue*, bool> seen;
    while (!stack.empty() && !shape.varies) {
      const auto [in, node] = stack.back();
      stack.pop_back();
      if (!node->is_object() || !schemas.may_follow(in, *node) || !seen.try_emplace(node, true).second) continue;
      const NodePlan& plan = schemas.plan(in, *node);
      shape.varies = plan.object_reference;
      if (plan.ref_target) stack.emplace_back(plan.ref_target->first, plan.ref_target->second);
      for (const JsonValue* sub : plan.subschemas) stack.emplace_back(in, sub);
    }
    return shape.varies;
  }

  // Whether the layers of `shape` apply nothing to its member `name` (of
  // name id `id`): then the member is its value as it is.
  bool plain_member(EntryShape& shape, std::uint32_t id, const std::string& name) {
    if (shape.plain.size() <= id) shape.plain.resize(id + 1, -1);
    if (shape.plain[id] < 0) shape.plain[id] = layers_leave(shape, name) ? 1 : 0;
    return shape.plain[id] == 1;
  }
  // The same for the entry's "id".
  bool plain_id(EntryShape& shape) {
    if (shape.id_plain < 0) shape.id_plain = layers_leave(shape, "id") ? 1 : 0;
    return shape.id_plain == 1;
  }
  bool layers_leave(const EntryShape& shape, std::string_view name) {
    for (std::size_t i = 0; i < shape.layers.size(); ++i) {
      const Layer& layer = shape.layers[i];
      const auto sub = layer.node->find(name);
      if (sub != layer.node->end() && schemas.may_follow(layer.catalog, *sub)) return false;
    }
    return true;
  }

  // ---------------------------------------------------------------------
  // The machine

  void push_apply(std::string_view catalog, const JsonValue& node, Set chain, Set applied) {
    if (!schemas.may_follow(catalog, node)) return;  // leaves the value as it is
    Frame frame;
    frame.catalog = catalog;
    frame.node = &node;
    frame.chain = chain;
    frame.applied = applied;
    frames.push_back(frame);
  }

  // What the layers name for one member, pushed so that the first layer's
  // node comes first.
  void push_member_layers(const Layers& layers, const std::string* name) {
    for (std::size_t i = layers.size(); i-- > 0;) {
      const Layer& layer = layers[i];
      if (name == nullptr) {
        push_apply(layer.catalog, *layer.node, layer.chain, AddressSets::kEmpty);
      } else if (const auto sub = layer.node->find(*name); sub != layer.node->end()) {
        push_apply(layer.catalog, *sub, layer.chain, AddressSets::kEmpty);
      }
    }
  }

  // `reg` becomes its member `name` (a key or a pointer token), with what
  // its layers name for it pushed; false when it has no such member.
  bool descend(Register& reg, const std::string& name) {
    Register child;
    if (reg.is_map()) {
      if (!member_of(reg, name, child)) return false;
      push_member_layers(reg.layers, &name);
    } else if (reg.is_list()) {
      const auto index = platform::json::pointer_array_index(name);
      if (!index || *index >= reg.json->size()) return false;
      child.json = &(*reg.json)[*index];
      push_member_layers(reg.layers, nullptr);
    } else {
      return false;
    }
    reg = std::move(child);
    return true;
  }

  // Works `reg` through the frames pushed; null once the budget is spent.
  // `learning`: the shape of the entry `reg` is, which the run works out.
  Value run(Register reg, std::uint32_t depth, EntryShape* learning = nullptr) {
    assert(!running);
    running = true;
    run_depth = depth;
    keeping.reset();
    run_kept = false;
    found_kept.reset();
    while (!frames.empty()) {
      const Frame frame = frames.back();
      frames.pop_back();
      if (!charge(kFrameSteps)) break;
      switch (frame.kind) {
        case Frame::Kind::Apply: apply(frame, reg); break;
        case Frame::Kind::ObjectReference: object_reference(frame, reg); break;
        case Frame::Kind::Pointer: pointer_step(frame, reg); break;
      }
    }
    const bool done = frames.empty() && !spent();
    frames.clear();
    registers.clear();
    applied.clear();
    tokens.clear();
    running = false;
    if (!done) return Value();
    if (found_kept) {
      run_kept = true;
      return *std::exchange(found_kept, std::nullopt);
    }
    if (learning != nullptr) {
      learning->layers = reg.layers.with_chain(AddressSets::kEmpty);
      learning->known = true;
      reg.shape = learning;
    }
    if (!keeping) return head(std::move(reg), depth);
    const std::uint64_t before = held;
    Value out = head(std::move(reg), depth, keeping->entry);
    if (spent()) return out;
    // Its bytes are held for the call from now on.
    kept_bytes += held - before;
    held = before;
    kept.emplace(*keeping, out);
    run_kept = true;
    return out;
  }

  void apply(const Frame& frame, Register& reg) {
    const NodePlan& plan = schemas.plan(frame.catalog, *frame.node);
    if (plan.ref_target && plan.ref_target->second != frame.node &&
        !applied.contains(frame.applied, plan.ref_target->second)) {
      push_apply(plan.ref_target->first, *plan.ref_target->second, frame.chain,
                 applied.insert(frame.applied, frame.node));
      return;
    }
    if (plan.object_reference) {
      if (reg.is_map() && has_member(reg, "catalog") && has_member(reg, "entry")) {
        registers.push_back(reg);
        Frame read = frame;
        read.kind = Frame::Kind::ObjectReference;
        read.stage = 1;
        frames.push_back(read);
        static const std::string kCatalog = "catalog";
        descend(reg, kCatalog);
        return;
      }
    } else if (!plan.catalogs.empty()) {
      if (const std::string* text = reg.as_text(); text != nullptr && follow_text(frame, plan, *text, reg)) return;
    }
    walk(frame, reg);
  }

  // A reference text under a marker naming catalogs: true when followed
  // (or kept, as a cycle or through a pointer naming nothing).
  bool follow_text(const Frame& frame, const NodePlan& plan, const std::string& text, Register& reg) {
    const auto reference = parse_reference_text(text);
    if (!reference) return false;
    for (const auto catalog : plan.catalogs) {
      if (const auto target = find_entry(catalog, reference->key)) {
        follow(frame.chain, *target, reference->pointer, reg);
        return true;
      }
    }
    return false;
  }

  // `reg`, the reference as written, becomes the target's view for `chain`
  // (or the part its pointer names), unless the target is on the chain.
  void follow(Set chain, const Target& target, std::optional<std::string_view> pointer, Register& reg) {
    if (chains.contains(chain, target.value)) return;
    // Looking along the chain and adding to it take about a logarithm of
    // its length.
    if (!charge(kFollowSteps + std::bit_width(chains.size(chain)) / 2)) return;
    // No chain leads back into a catalog on no cycle: its entries need none,
    // and what follows the reference alone (nothing left to apply after it,
    // no pointer) is the same for every entry that refers to it.
    const bool acyclic = !on_cycle(target);
    if (acyclic && !pointer && frames.empty() && !keeping) {
      const KeptKey key{target.value, run_depth};
      if (const auto it = kept.find(key); it != kept.end()) {
        found_kept = it->second;
        return;
      }
      if (kept_bytes < kKeptBytes) keeping = key;
    }
    std::optional<std::vector<std::string>> tokens_of;
    if (pointer) {
      tokens_of = platform::json::pointer_tokens(*pointer);
      if (!tokens_of) return;  // names nothing in any entry
      charge(tokens_of->size());
    }
    const Set inner = acyclic ? AddressSets::kEmpty : chain_with(chain, target.value);
    if (tokens_of) {
      registers.push_back(reg);  // what the reference falls back to
      tokens.push_back(std::move(*tokens_of));
      Frame step;
      step.kind = Frame::Kind::Pointer;
      step.tokens = static_cast<std::uint32_t>(tokens.size() - 1);
      frames.push_back(step);
    }
    reg = target.as_register();
    if (target.schema != nullptr) push_apply(target.catalog, *target.schema, inner, AddressSets::kEmpty);
  }

  void walk(const Frame& frame, Register& reg) {
    const NodePlan& plan = schemas.plan(frame.catalog, *frame.node);
    if (reg.is_map() && plan.properties != nullptr && plan.members_follow) {
      reg.layers.push_back({frame.catalog, plan.properties, frame.chain});
      reg.shape = nullptr;
    } else if (reg.is_list() && plan.items != nullptr && schemas.may_follow(frame.catalog, *plan.items)) {
      reg.layers.push_back({frame.catalog, plan.items, frame.chain});
      reg.shape = nullptr;
    }
    if (plan.subschemas.empty()) return;
    const Set inside = applied.insert(frame.applied, frame.node);
    for (auto sub = plan.subschemas.rbegin(); sub != plan.subschemas.rend(); ++sub) {
      push_apply(frame.catalog, **sub, frame.chain, inside);
    }
  }

  // The members "catalog", "entry" and "pointer" of an object under the
  // marker `true`, read one after the other (stage: the one just read, now
  // in `reg`); the object as written waits on `registers`.
  void object_reference(Frame frame, Register& reg) {
    static const std::string kEntry = "entry";
    static const std::string kPointer = "pointer";
    const std::string* text = reg.as_text();
    const std::string* pointer = nullptr;
    switch (frame.stage) {
      case 1:
      case 2:
        if (text == nullptr) {
          // Not a reference: the marker's node is walked as an ordinary one.
          reg = std::move(registers.back());
          registers.pop_back();
          walk(frame, reg);
          return;
        }
        (frame.stage == 1 ? frame.ref_catalog : frame.ref_entry) = text;
        if (frame.stage == 1 || has_member(registers.back(), kPointer)) {
          ++frame.stage;
          frames.push_back(frame);
          reg = registers.back();
          descend(reg, frame.stage == 2 ? kEntry : kPointer);
          return;
        }
        break;
      default: pointer = text;  // a pointer that is not a text counts as absent
    }
    reg = std::move(registers.back());
    registers.pop_back();
    const auto target = find_entry(*frame.ref_catalog, *frame.ref_entry);
    if (!target) {
      walk(frame, reg);
      return;
    }
    follow(frame.chain, *target, pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, reg);
  }

  void pointer_step(Frame frame, Register& reg) {
    const std::vector<std::string>& path = tokens[frame.tokens];
    if (frame.next == path.size()) {
      registers.pop_back();
      return;
    }
    Frame next = frame;
    ++next.next;
    frames.push_back(next);
    if (!descend(reg, path[frame.next])) {
      // The pointer names nothing: the reference stays as written.
      frames.pop_back();
      reg = std::move(registers.back());
      registers.pop_back();
    }
  }
};

namespace {

using State = Hydration::State;

// A scalar member of a table's entry as platform/cel converts its JSON
// value, its text borrowed from the model, without reading the value; null
// for a list or map.
Value table_scalar(const CatalogTable::Member& member) {
  switch (member.type) {
    case JsonValue::value_t::boolean: return Value::boolean(member.scalar.boolean);
    case JsonValue::value_t::number_unsigned: return Value::uinteger(member.scalar.uinteger);
    case JsonValue::value_t::number_integer: {
      const std::int64_t n = member.scalar.integer;
      return n < 0 ? Value::integer(n) : Value::uinteger(static_cast<std::uint64_t>(n));
    }
    case JsonValue::value_t::number_float: return Value::dbl(member.scalar.number);
    case JsonValue::value_t::string: return Value::borrowed_string(*member.scalar.text);
    default: return Value();
  }
}

// A JSON scalar, likewise.
Value scalar(const JsonValue& value) { return table_scalar(CatalogTable::Member::of(0, value)); }

// A member of a table's entry that the layers leave as it is, `depth` lists
// and maps below its entry: its scalar, or a view of its list or map.
Value plain_value(State& state, const CatalogTable::Member& member, std::uint32_t depth) {
  if (member.type != JsonValue::value_t::object && member.type != JsonValue::value_t::array) {
    return table_scalar(member);
  }
  Register reg;
  reg.json = member.scalar.container;
  return state.head(std::move(reg), depth);
}

// A map or list of the model whose members are made on first read: a
// map's members one at a time, as they are read (each kept for the rest of
// the view's life), or all that are left when the whole map is read; a
// list's elements all at once.
class View final : public cel::ListSource, public cel::MapSource {
 public:
  // `kept`: the entry whose view this is, kept for the whole call (its
  // bytes are held to the end), or null. `map`: whether the value is a map
  // (else a list).
  View(State& state, Register reg, bool map, std::uint32_t depth, const JsonValue* kept)
      : state_(state), reg_(std::move(reg)), depth_(depth), for_call_(kept != nullptr), kept_(kept), map_(map) {
    for (std::size_t i = 0; i < reg_.layers.size() && !chained_; ++i) {
      chained_ = reg_.layers[i].chain != AddressSets::kEmpty;
    }
    if (chained_) ++state_.chained_views;
  }
  ~View() override {
    if (chained_) --state_.chained_views;
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // A query makes and drops views for every entry it reads: their blocks
  // are reused.
  // (The class is final: every size asked for is its own.)
  static void* operator new(std::size_t) { return cel::RecycledBlocks<sizeof(View), alignof(View)>::take(); }
  static void operator delete(void* block) noexcept { cel::RecycledBlocks<sizeof(View), alignof(View)>::give(block); }

  // What a member made alone costs beyond its value: its slot.
  static constexpr std::uint64_t kSlotBytes = sizeof(std::pair<const std::string*, Value>);

  std::vector<Value> build_list() override {
    std::vector<Value> out;
    const JsonValue& list = *reg_.json;
    if (!state_.may_open(depth_) || !state_.charge_members(list.size(), sizeof(Value), 0, for_call_)) return out;
    out.reserve(list.size());
    for (const JsonValue& element : list) {
      if (state_.spent()) break;
      Register reg;
      reg.json = &element;
      out.push_back(state_.member_head(std::move(reg), reg_.layers, nullptr, depth_ + 1));
    }
    return out;
  }

  bool one_at_a_time() const override { return map_; }

  // A view kept for the call stands for its entry hydrated, whatever its
  // depth: views of one entry made at different depths are equal.
  const void* identity() const override { return kept_; }

  // What a pointer's last token asks (present, missing): the members and
  // elements the model's value has, which hydration keeps.
  std::optional<std::size_t> known_size() override {
    return state_.may_open(depth_) ? reg_.json->size() : 0;
  }
  std::optional<bool> has_member(std::string_view name) override {
    if (!map_) return std::nullopt;
    return state_.may_open(depth_) && hydrate::has_member(reg_, name);
  }

  std::optional<const Value*> member(std::string_view name) override {
    static const Value kNothing;
    if (!map_) return std::nullopt;
    const std::string* key = nullptr;
    const JsonValue* value = nullptr;
    const CatalogTable::Member* row_member = nullptr;  // the member in the table
    if (reg_.id != nullptr && name == "id") {
      key = &id_name();
    } else if (reg_.table != nullptr) {
      const std::uint32_t id = state_.name_id(*reg_.table, name);
      const CatalogTable::Member* found = id == CatalogTable::kNone ? nullptr : reg_.table->member(reg_.row, id);
      if (found == nullptr) return nullptr;
      // Members made alone are known by the table's text for their name.
      key = &reg_.table->name(id);
      row_member = found;
    } else {
      const auto it = reg_.json->find(name);
      if (it == reg_.json->end()) return nullptr;
      key = &it.key();
      value = &it.value();
    }
    if (const Value* made = made_member(key)) return made;
    if (!state_.may_open(depth_) || !state_.charge_member(kSlotBytes, name.size(), for_call_)) return &kNothing;
    Slot& slot = new_slot();
    slot.first = key;
    if (row_member != nullptr && reg_.shape != nullptr &&
        state_.plain_member(*reg_.shape, row_member->name_id, reg_.table->name(row_member->name_id))) {
      slot.second = plain_value(state_, *row_member, depth_ + 1);
    } else {
      slot.second = row_member != nullptr ? make_member(*row_member) : make(*key, value);
    }
    return &slot.second;
  }

  cel::Map build_map() override {
    if (!state_.may_open(depth_)) return cel::Map();
    std::uint64_t name_bytes = 0;
    bool has_id = false;
    for (const auto& member : reg_.json->items()) {
      name_bytes += member.key().size();
      has_id = has_id || member.key() == "id";
    }
    const std::size_t count = reg_.json->size() + (reg_.id != nullptr && !has_id ? 1 : 0);
    if (!state_.charge_members(count - made_, sizeof(std::pair<Value, Value>), name_bytes, for_call_)) return cel::Map();
    std::vector<std::pair<Value, Value>> members;
    members.reserve(count);
    // The entry's members in the table, in the same order (its own "id"
    // among them, which is not visited): what was made alone is known by
    // the table's texts for the names.
    const std::span<const CatalogTable::Member> row =
        reg_.table != nullptr ? reg_.table->members(reg_.row) : std::span<const CatalogTable::Member>();
    std::size_t at = 0;
    const auto key_of = [&](const std::string& name) {
      while (at < row.size() && reg_.table->name(row[at].name_id) != name) ++at;
      return at < row.size() ? &reg_.table->name(row[at++].name_id) : &name;
    };
    members_with_id(*reg_.json, reg_.id, [&](const std::string& name, const JsonValue* value) {
      if (state_.spent()) return false;
      const std::string* key = value == nullptr ? &id_name() : key_of(name);
      const Value* made = made_member(key);
      members.emplace_back(Value::borrowed_string(name), made != nullptr ? *made : make(name, value));
      return true;
    });
    return cel::Map::from_distinct_entries(std::move(members));
  }

 private:
  using Slot = std::pair<const std::string*, Value>;
  static constexpr std::size_t kInlineSlots = 3;

  static const std::string& id_name() {
    static const std::string kId = "id";
    return kId;
  }

  // The member `name` (its value in the model, or null for "id" standing
  // for the entry's key), with the view's layers applied.
  Value make(const std::string& name, const JsonValue* value) {
    Register reg;
    if (value != nullptr) {
      reg.json = value;
    } else {
      reg.text = reg_.id;
    }
    return state_.member_head(std::move(reg), reg_.layers, &name, depth_ + 1);
  }
  // A member of a table's entry: made, or the view kept for the call it
  // gave in an entry of the same shape (State::memo_of).
  Value make_member(const CatalogTable::Member& member) {
    const bool memo = reg_.shape != nullptr && depth_ == 0 && !chained_ && member.type == JsonValue::value_t::string;
    if (!memo) return make(member);
    EntryShape::TextMemo& texts = state_.memo_of(*reg_.shape, member.name_id);
    const std::string_view text = *member.scalar.text;
    if (const auto found = texts.find(text); found != texts.end()) {
      if (!state_.charge(kFollowSteps)) return Value();
      return found->second;
    }
    state_.run_kept = false;
    Value out = make(member);
    if (state_.run_kept && state_.memo_entries < State::kMemoEntries) {
      texts.emplace(text, out);
      ++state_.memo_entries;
    }
    return out;
  }

  // The same for a member of a table's entry, named by the table's text for
  // its name, and a text taken from the table: neither reads the entry.
  Value make(const CatalogTable::Member& member) {
    Register reg;
    if (member.type == JsonValue::value_t::string) {
      reg.text = member.scalar.text;
    } else {
      reg.json = &reg_.table->value(reg_.row, member);
    }
    return state_.member_head(std::move(reg), reg_.layers, &reg_.table->name(member.name_id), depth_ + 1);
  }

  // A member made alone, found by its name in the model (names are the
  // model's own strings, one per member).
  const Value* made_member(const std::string* key) const {
    for (std::size_t i = 0; i < made_; ++i) {
      const Slot& slot = i < kInlineSlots ? inline_[i] : *more_[i - kInlineSlots];
      if (slot.first == key) return &slot.second;
    }
    return nullptr;
  }

  // A slot that stays where it is while the view lives.
  Slot& new_slot() {
    const std::size_t at = made_++;
    if (at < kInlineSlots) return inline_[at];
    more_.push_back(std::make_unique<Slot>());
    return *more_.back();
  }

  State& state_;
  Register reg_;
  std::uint32_t depth_;
  bool for_call_;
  const JsonValue* kept_;
  bool map_;
  bool chained_ = false;
  std::size_t made_ = 0;
  std::array<Slot, kInlineSlots> inline_;
  std::vector<std::unique_ptr<Slot>> more_;
};

}  // namespace

Value State::head(Register reg, std::uint32_t depth, const JsonValue* kept) {
  if (reg.text != nullptr) return Value::borrowed_string(*reg.text);
  const JsonValue& value = *reg.json;
  if (!value.is_object() && !value.is_array()) return scalar(value);
  const bool map = value.is_object();
  return view(std::move(reg), map, depth, kept);
}

Value State::view(Register reg, bool map, std::uint32_t depth, const JsonValue* kept) {
  // The view, its container and the container's control block.
  constexpr std::size_t kViewBytes = sizeof(View) + std::max(sizeof(cel::Map), sizeof(cel::List)) + 16;
  if (!charge(kViewSteps) || !charge_bytes(kViewBytes + reg.layers.size() * sizeof(Layer))) return Value();
  auto made = std::make_unique<View>(*this, std::move(reg), map, depth, kept);
  Value out = map ? Value::deferred_map(std::move(made)) : Value::deferred_list(std::move(made));
  out.mark_from_json();
  return out;
}

Hydration::Hydration(const RuntimePackage& package, platform::cel::EvalBudget* budget)
    : package_(package), budget_(budget) {}

Hydration::~Hydration() = default;

void Hydration::views_released() {
  if (!state_) return;
  State& state = *state_;
  if (state.budget != nullptr && state.budget->exhausted.empty()) state.budget->built_bytes_left += state.held;
  state.held = 0;
}

std::uint64_t Hydration::bytes_kept_for_call() const { return state_ ? state_->kept_bytes : 0; }

namespace {

Value hydrate_entry(State& state, const Target& target) {
  if (state.chained_views == 0) state.chains.clear();
  // An entry of a catalog on no cycle is never met again down its chain.
  const Set chain = state.on_cycle(target) ? state.chain_with(AddressSets::kEmpty, target.value)
                                                           : AddressSets::kEmpty;
  return state.entry_head(target, chain);
}

}  // namespace

State& Hydration::state() {
  if (!state_) state_ = std::make_unique<State>(package_, budget_);
  return *state_;
}

Value Hydration::hydrate_catalog_entry(std::string_view catalog, const std::string& key, const JsonValue& entry) {
  State& state = this->state();
  State::Catalog& known = state.catalog_named(catalog);
  Target target{known.entries != nullptr ? known.id : catalog, &key, &entry, known.schema};
  if (known.entries == nullptr) {
    const auto schema = state.package.catalog_schemas.find(catalog);
    if (schema != state.package.catalog_schemas.end()) target = Target{schema->first, &key, &entry, &schema->second};
  } else {
    target.record = &known;
    if (known.table != nullptr) {
      if (const std::uint32_t row = known.table->find(key);
          row != CatalogTable::kNone && known.table->entry(row).value == &entry) {
        target.table = known.table;
        target.row = row;
      }
    }
  }
  return hydrate_entry(state, target);
}

struct EntryPaths::Path {
  std::span<const std::string> names;
  bool id = false;  // the first name is "id", the entry's key
  bool presence = false;  // whether the entry has the one member is asked
  bool read_elsewhere = false;  // presence: another path reads the member's value
  std::uint32_t name_id = CatalogTable::kNone;
  std::uint32_t place = 0;  // where the member lay in the entry read last
  bool plain = false;       // the schema leaves the first member as it is
  // An earlier path that starts with the same member (read once), or none;
  // never a presence test, which reads no value.
  std::size_t same_start = SIZE_MAX;
  // What finding the first member costs, when no earlier path finds it.
  std::uint64_t steps = 0;
  // A path through a reference: what it read last through each text that
  // many entries share (lint::runtime::CatalogTable keeps one string for
  // each, numbered), in the text's slot. The text's view kept for the call
  // and the members read below it stay as they are for the call, so reading
  // the path again gives the same value, and charges nothing more than
  // finding the view (kFollowSteps).
  struct Seen {
    const std::string* text = nullptr;
    Value start;  // the text's view
    Value value;
  };
  std::vector<Seen> seen;  // by the text's number, less one
  Seen* slot = nullptr;    // the text's slot in the read under way, if any
  // The member holding the reference text read first in the read under way.
  const CatalogTable::Member* reference = nullptr;
  // The slot of `member`'s text, or none (a text of its own).
  Seen* slot_of(const CatalogTable::Member& member) {
    const std::uint16_t number = member.shared;
    if (number == CatalogTable::kNoShare) return nullptr;
    if (seen.size() < number) seen.resize(number);
    return &seen[number - 1];
  }
  // What the path read through `member`'s text last, if anything.
  const Seen* seen_through(const CatalogTable::Member& member) const {
    const std::uint16_t number = member.shared;
    if (number == CatalogTable::kNoShare || seen.size() < number) return nullptr;
    const Seen& slot = seen[number - 1];
    return slot.text == member.scalar.text ? &slot : nullptr;
  }
};

EntryPaths::EntryPaths(Hydration& hydration, std::string_view catalog, const CatalogTable& table,
                       const std::vector<expression::eval::EntryEvaluator::EntryPath>& paths)
    : state_(hydration.state()), table_(table), record_(&state_.catalog_named(catalog)) {
  for (const auto& [names, presence] : paths) {
    Path path;
    path.names = names;
    path.presence = presence;
    path.id = names.front() == "id";
    if (!path.id) path.name_id = table.name_id(names.front());
    bool found_before = false;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i].names.front() != names.front()) continue;
      found_before = true;
      if (!presence && !paths_[i].presence) {
        path.same_start = i;
        break;
      }
    }
    if (!found_before) path.steps = kMemberSteps + names.front().size() / cel::kBytesPerStep;
    steps_ += path.steps;
    paths_.push_back(std::move(path));
  }
  for (Path& path : paths_) {
    if (!path.presence) continue;
    for (const Path& other : paths_) {
      path.read_elsewhere = path.read_elsewhere || (!other.presence && other.names.front() == path.names.front());
    }
  }
  values_.resize(paths_.size());
  starts_.resize(paths_.size());
  // One path, or one member beside a test of whether the entry has it.
  if (paths_.size() == 1 && !paths_[0].presence) {
    text_path_ = 0;
  } else if (paths_.size() == 2 && paths_[0].presence != paths_[1].presence && paths_[0].names.size() == 1 &&
             paths_[1].names.size() == 1 && paths_[0].names.front() == paths_[1].names.front()) {
    text_path_ = paths_[0].presence ? 1 : 0;
  }
}

EntryPaths::~EntryPaths() = default;

// Whether the entries' views would all be made under no chain, with the
// layers every entry of the catalog has, at depth 0 (entry_head): what
// View::member does there can be done on the table.
bool EntryPaths::usable() {
  if (usable_ >= 0) return usable_ == 1;
  auto& record = *static_cast<State::Catalog*>(record_);
  if (paths_.empty() || record.table != &table_ || table_.entries().empty()) {
    usable_ = 0;
    return false;
  }
  const bool schema = record.schema != nullptr;  // one that may apply anything
  if (schema) {
    const CatalogTable::Entry& first = table_.entry(0);
    const Target target{record.id, first.key, first.value, record.schema, &table_, 0, &record};
    if (state_.on_cycle(target) || state_.varies(target)) {
      usable_ = 0;
      return false;
    }
    if (!record.shape.known) return false;  // once an entry's view is made
  }
  for (Path& path : paths_) {
    EntryShape* shape = schema ? &record.shape : nullptr;
    if (path.id) {
      path.plain = shape == nullptr || state_.plain_id(*shape);
    } else if (path.name_id != CatalogTable::kNone) {
      path.plain = shape == nullptr || state_.plain_member(*shape, path.name_id, table_.name(path.name_id));
    }
  }
  usable_ = 1;
  return true;
}

// The first member of `path` in entry `row` into `value`, or, through a
// reference text read before, the whole path; a reference is counted in
// `follows`.
EntryPaths::Start EntryPaths::start(Path& path, std::uint32_t row, Value& value, std::uint64_t& follows) {
  path.slot = nullptr;
  path.reference = nullptr;
  if (path.id) {
    if (!path.plain) return Start::None;
    value = Value::borrowed_string(*table_.entry(row).key);
    return Start::Member;
  }
  const CatalogTable::Member* member =
      path.name_id == CatalogTable::kNone ? nullptr : table_.member(row, path.name_id, path.place);
  if (member == nullptr) return Start::None;
  if (path.plain) {
    value = plain_value(state_, *member, 1);
    made_views_ = made_views_ || value.kind() == cel::Kind::List || value.kind() == cel::Kind::Map;
    return Start::Member;
  }
  // A reference text: the view kept for the call it gave before.
  const auto& memos = static_cast<State::Catalog*>(record_)->shape.memos;
  if (member->type != JsonValue::value_t::string || memos.size() <= path.name_id) return Start::None;
  const std::string* text = member->scalar.text;
  path.reference = member;
  if (path.names.size() > 1 && (path.slot = path.slot_of(*member)) != nullptr) {
    ++follows;
    if (path.slot->text == text) return Start::Whole;
    path.slot->text = nullptr;  // until the path is read through this text
  }
  const auto found = memos[path.name_id].find(std::string_view(*text));
  if (found == memos[path.name_id].end()) return Start::None;
  value = found->second;
  if (path.slot == nullptr) ++follows;
  return Start::Member;
}

bool EntryPaths::readable(std::uint32_t row) {
  return (usable_ == 1 || usable()) && table_.entry(row).object && !state_.spent();
}

std::optional<std::span<const Value>> EntryPaths::read(std::uint32_t row) {
  if (!readable(row)) return std::nullopt;
  std::uint64_t follows = 0;
  std::uint64_t unasked = 0;  // the charges of members found missing by a presence test
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    Path& path = paths_[i];
    Value& value = values_[i];
    if (path.presence) {
      // As the view answers has(): a missing member is not looked for in a
      // view, so costs nothing; one there is made (a reference followed).
      if (!path.id && (path.name_id == CatalogTable::kNone ||
                       table_.member(row, path.name_id, path.place) == nullptr)) {
        unasked += path.steps;
        value = Value::boolean(false);
        continue;
      }
      if (!path.plain && !path.read_elsewhere && start(path, row, value, follows) == Start::None) {
        return std::nullopt;
      }
      value = Value::boolean(true);
      continue;
    }
    if (path.same_start != SIZE_MAX) {
      // Another path from the same member: read through the same reference
      // text before, it is known whole.
      const Path& start = paths_[path.same_start];
      path.slot = nullptr;
      if (start.reference != nullptr && path.names.size() > 1 &&
          (path.slot = path.slot_of(*start.reference)) != nullptr) {
        if (path.slot->text == start.reference->scalar.text) {
          value = path.slot->value;
          continue;
        }
        path.slot->text = nullptr;
      }
      value = start.names.size() == 1 ? values_[path.same_start] : starts_[path.same_start];
    } else {
      const Start read = start(path, row, value, follows);
      if (read == Start::None) return std::nullopt;
      if (read == Start::Whole) {
        starts_[i] = path.slot->start;
        value = path.slot->value;
        continue;
      }
      if (path.names.size() > 1) starts_[i] = value;
    }
    for (const std::string& name : path.names.subspan(1)) {
      if (value.kind() != cel::Kind::Map) return std::nullopt;
      const Value* found = value.find_member(name);
      if (found == nullptr || state_.spent()) return std::nullopt;
      value = *found;
    }
    if (path.slot != nullptr) {
      if (path.same_start == SIZE_MAX) {
        *path.slot = Path::Seen{path.reference->scalar.text, starts_[i], value};
      } else {
        *path.slot = Path::Seen{paths_[path.same_start].reference->scalar.text, Value(), value};
      }
    }
  }
  if (!state_.charge(steps_ - unasked + follows * kFollowSteps)) return std::nullopt;
  return std::span<const Value>(values_);
}

const std::string* EntryPaths::read_text(std::uint32_t row) {
  if (text_path_ == SIZE_MAX || !readable(row)) return nullptr;
  Path& path = paths_[text_path_];
  const std::string* text = nullptr;
  std::uint64_t follows = 0;
  if (path.id) {
    if (!path.plain || path.names.size() != 1) return nullptr;
    text = table_.entry(row).key;
  } else {
    const CatalogTable::Member* member =
        path.name_id == CatalogTable::kNone ? nullptr : table_.member(row, path.name_id, path.place);
    if (member == nullptr || member->type != JsonValue::value_t::string) return nullptr;
    if (path.plain) {
      if (path.names.size() != 1) return nullptr;
      text = member->scalar.text;
    } else {
      // A reference text the path was read through before: what it gave.
      const Path::Seen* seen = path.names.size() > 1 ? path.seen_through(*member) : nullptr;
      if (seen == nullptr || seen->value.kind() != cel::Kind::String) return nullptr;
      text = &seen->value.as_string();
      follows = 1;
    }
  }
  return state_.charge(steps_ + follows * kFollowSteps) ? text : nullptr;
}

std::span<const Value> EntryPaths::text_values(const std::string& text) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    values_[i] = i == text_path_ ? Value::borrowed_string(text) : Value::boolean(true);
  }
  return values_;
}

void EntryPaths::release() {
  if (!made_views_) return;
  made_views_ = false;
  for (Value& value : values_) value = Value();
  for (Value& value : starts_) value = Value();
}

Value Hydration::hydrate_table_entry(std::string_view catalog, const CatalogTable& table, std::uint32_t row) {
  State& state = this->state();
  State::Catalog& known = state.catalog_named(catalog);
  const CatalogTable::Entry& entry = table.entry(row);
  return hydrate_entry(state, Target{known.id, entry.key, entry.value, known.schema, &table, row, &known});
}

std::optional<std::pair<std::string_view, const JsonValue*>> resolve_schema_ref(const RuntimePackage& package,
                                                                                 std::string_view catalog,
                                                                                 std::string_view ref) {
  const std::size_t hash = ref.find('#');
  const std::string_view document = ref.substr(0, hash);
  const std::optional<std::string_view> fragment =
      hash == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(ref.substr(hash + 1));

  std::optional<std::string> target;
  if (document.empty()) {
    target = std::string(catalog);
  } else if (document.size() >= kCatalogUriPrefix.size() + kSchemaSuffix.size() &&
             document.starts_with(kCatalogUriPrefix) && document.ends_with(kSchemaSuffix)) {
    target = std::string(document.substr(kCatalogUriPrefix.size(),
                                         document.size() - kCatalogUriPrefix.size() - kSchemaSuffix.size()));
  } else {
    for (const auto& [id, schema] : package.catalog_schemas) {
      const std::string* schema_id = string_member(schema, "$id");
      if (schema_id != nullptr && *schema_id == document) {
        target = id;
        break;
      }
    }
    if (!target && document.ends_with(kSchemaSuffix) && document.size() > kSchemaSuffix.size() &&
        document.find("://") == std::string_view::npos && !document.starts_with('/')) {
      target = relative_schema_catalog(catalog, document);
    }
  }
  if (!target) return std::nullopt;

  const auto schema = package.catalog_schemas.find(*target);
  if (schema == package.catalog_schemas.end()) return std::nullopt;
  const std::string_view id = schema->first;
  if (!fragment || fragment->empty()) return std::make_pair(id, &schema->second);
  if (!fragment->starts_with('/')) return std::nullopt;
  const JsonValue* node = platform::json::find_pointer(schema->second, *fragment);
  if (node == nullptr) return std::nullopt;
  return std::make_pair(id, node);
}

}  // namespace vesnar::resolve::hydrate
