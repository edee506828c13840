// Catalog-entry hydration over shared CEL values. One Hydrator serves one
// catalog, in two passes over the entries it reaches:
//   1. a first walk of each entry only records the entries it refers to,
//      and a depth-first search over those references (with its own stack)
//      orders the entries so that what an entry refers to comes first;
//   2. in that order, each entry not yet done is hydrated by Tarjan's
//      strongly-connected-components search over the hydration itself: a
//      reference to a finished entry takes its shared view; one to an entry
//      on the current chain is cut; one to an entry of a component still
//      open is hydrated again for this chain. When a component closes, the
//      view of each of its members with an empty chain is built afresh; a
//      reference met then that leads below the component (possible when a
//      schema walks into what a reference was replaced by, so that the
//      first pass could not see it) reopens it instead.
// A shared view is used only where it cannot differ from the view built for
// the current chain: a finished entry's view refers only to entries that
// were finished with it or before, and the chain holds only entries that
// are not finished.
#include "resolve/hydrate.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "expression/eval.h"
#include "platform/cel/value.h"

namespace vesnar::resolve::hydrate {

namespace {

namespace cel = platform::cel;
using cel::Value;
using lint::runtime::HydratedCatalogs;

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

// The text member `name` of a CEL map, if it has one.
const std::string* cel_string_member(const Value& map, std::string_view name) {
  const Value* value = map.kind() == cel::Kind::Map ? map.as_map().find(name) : nullptr;
  return value != nullptr && value->kind() == cel::Kind::String ? &value->as_string() : nullptr;
}

// The node `pointer` names in `root`, read as platform::json::find_pointer
// reads a JSON value.
std::optional<Value> at_pointer(const Value& root, std::string_view pointer) {
  const auto tokens = platform::json::pointer_tokens(pointer);
  if (!tokens) return std::nullopt;
  const Value* current = &root;
  for (const std::string& token : *tokens) {
    if (current->kind() == cel::Kind::Map) {
      current = current->as_map().find(token);
      if (current == nullptr) return std::nullopt;
    } else if (current->kind() == cel::Kind::List) {
      const auto index = platform::json::pointer_array_index(token);
      if (!index || *index >= current->as_list().size()) return std::nullopt;
      current = &current->as_list()[*index];
    } else {
      return std::nullopt;
    }
  }
  return *current;
}

constexpr std::size_t kNone = SIZE_MAX;

// What a node carrying "x-vesnar-ref" does with its value: nothing it can
// follow (the node is walked as an ordinary one), keep it as written (a
// cycle, or a pointer naming nothing), or replace it.
enum class Followed : std::uint8_t { No, Kept, Replaced };

// A walk's result: the changed value, or nothing when it is unchanged.
using Walked = error::Result<std::optional<Value>>;

// The values a walk replaced in a list or map, by position.
using Changes = std::vector<std::pair<std::size_t, Value>>;

class Hydrator {
 public:
  explicit Hydrator(const RuntimePackage& package) : package_(package) {}

  error::Result<HydratedCatalogs::Entries> hydrate(std::string_view id) {
    HydratedCatalogs::Entries out;
    const auto catalog = package_.catalog_entries.find(id);
    if (catalog == package_.catalog_entries.end()) return out;
    std::vector<std::size_t> roots;
    roots.reserve(catalog->second.size());
    for (auto entry = catalog->second.begin(); entry != catalog->second.end(); ++entry) {
      roots.push_back(node_for(catalog, entry));
    }
    auto order = hydration_order(roots);
    if (!order) return std::unexpected(std::move(order.error()));
    for (const std::size_t n : *order) {
      if (nodes_[n].index != kNone) continue;
      root_ = n;
      if (auto view = visit(n); !view) return std::unexpected(std::move(view.error()));
    }
    out.reserve(roots.size());
    for (const std::size_t n : roots) out.push_back({std::string(nodes_[n].key), *nodes_[n].view});
    return out;
  }

 private:
  // One entry the hydration reached.
  struct Node {
    std::string_view catalog;  // keys of the model's maps
    std::string_view key;
    const JsonValue* raw = nullptr;
    const JsonValue* schema = nullptr;  // the catalog's schema, if it has one
    std::vector<std::size_t> references;  // what the first pass saw it refer to
    bool discovered = false;
    std::size_t index = kNone;  // Tarjan's visit number, once visited
    std::size_t low = kNone;
    std::size_t stack_position = kNone;
    bool on_stack = false;
    bool on_chain = false;
    std::optional<Value> raw_value;  // the entry with "id", as CEL
    std::optional<Value> view;       // hydrated with an empty chain, once its component is finished
  };

  // One entry's walk: the lowest visit number of an unfinished entry it
  // touched, and the views it took for entries of open components (all
  // for the same chain, so one each).
  struct Frame {
    std::size_t low;
    std::unordered_map<std::size_t, Value> views;
  };

  enum class Pass : std::uint8_t { Discover, Hydrate };

  // ---------------------------------------------------------------------
  // Entries

  std::size_t node_for(lint::runtime::IdMap<lint::runtime::CatalogEntries>::const_iterator catalog,
                       lint::runtime::CatalogEntries::const_iterator entry) {
    const auto [it, inserted] = node_ids_.try_emplace(&entry->second, nodes_.size());
    if (inserted) {
      Node& node = nodes_.emplace_back();
      node.catalog = catalog->first;
      node.key = entry->first;
      node.raw = &entry->second;
      const auto schema = package_.catalog_schemas.find(catalog->first);
      if (schema != package_.catalog_schemas.end()) node.schema = &schema->second;
    }
    return it->second;
  }

  std::optional<std::size_t> find_node(std::string_view catalog, std::string_view key) {
    const auto entries = package_.catalog_entries.find(catalog);
    if (entries == package_.catalog_entries.end()) return std::nullopt;
    const auto entry = entries->second.find(key);
    if (entry == entries->second.end()) return std::nullopt;
    return node_for(entries, entry);
  }

  // The entry as written, as CEL, with "id" set (in its sorted place) when
  // it is an object.
  error::Result<Value> raw_value(std::size_t n) {
    Node& node = nodes_[n];
    if (node.raw_value) return *node.raw_value;
    if (!node.raw->is_object()) {
      auto converted = expression::eval::to_cel(*node.raw);
      if (!converted) return converted;
      node.raw_value = std::move(*converted);
      return *node.raw_value;
    }
    std::vector<std::pair<Value, Value>> members;
    members.reserve(node.raw->size() + 1);
    bool id_placed = false;
    for (const auto& [name, member] : node.raw->items()) {
      if (!id_placed && name >= "id") {
        members.emplace_back(Value::string("id"), Value::string(std::string(node.key)));
        id_placed = true;
        if (name == "id") continue;
      }
      auto converted = expression::eval::to_cel(member);
      if (!converted) return converted;
      members.emplace_back(Value::string(name), std::move(*converted));
    }
    if (!id_placed) members.emplace_back(Value::string("id"), Value::string(std::string(node.key)));
    std::string bad_key;
    auto map = cel::Map::from_entries(std::move(members), &bad_key);  // distinct member names
    node.raw_value = std::move(Value::map(std::move(*map)).mark_json_form());
    return *node.raw_value;
  }

  // ---------------------------------------------------------------------
  // First pass: the order

  // Every entry the roots reach, each after the entries it refers to
  // (apart from references that close a cycle).
  error::Result<std::vector<std::size_t>> hydration_order(const std::vector<std::size_t>& roots) {
    std::vector<std::size_t> order;
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // entry, next reference
    auto enter = [&](std::size_t n) -> error::Result<void> {
      if (auto ok = discover(n); !ok) return ok;
      stack.emplace_back(n, 0);
      return {};
    };
    for (const std::size_t root : roots) {
      if (nodes_[root].discovered) continue;
      if (auto ok = enter(root); !ok) return std::unexpected(std::move(ok.error()));
      while (!stack.empty()) {
        const auto [n, next] = stack.back();
        if (next < nodes_[n].references.size()) {
          ++stack.back().second;
          const std::size_t target = nodes_[n].references[next];
          if (nodes_[target].discovered) continue;
          if (auto ok = enter(target); !ok) return std::unexpected(std::move(ok.error()));
          continue;
        }
        order.push_back(n);
        stack.pop_back();
      }
    }
    return order;
  }

  // Records the entries the walk of entry `n` refers to, putting a null in
  // place of each.
  error::Result<void> discover(std::size_t n) {
    Node& node = nodes_[n];
    node.discovered = true;
    if (node.schema == nullptr) return {};
    root_ = n;
    discovering_ = n;
    pass_ = Pass::Discover;
    auto raw = raw_value(n);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const ValueScope scope(*this);
    auto walked = schema_value(node.catalog, *node.schema, *raw);
    pass_ = Pass::Hydrate;
    if (!walked) return std::unexpected(std::move(walked.error()));
    return {};
  }

  // ---------------------------------------------------------------------
  // Second pass: views

  // Tarjan's visit of entry `n`: its view for the current chain.
  error::Result<Value> visit(std::size_t n) {
    Node& node = nodes_[n];
    node.index = node.low = next_index_++;
    node.on_stack = true;
    node.stack_position = stack_.size();
    stack_.push_back(n);
    std::size_t low = node.index;
    auto view = walk_entry(n, low);
    if (!view) return view;
    node.low = low;
    if (low == node.index) {
      if (auto finished = finish_component(n, *view); !finished) return std::unexpected(std::move(finished.error()));
    }
    return view;
  }

  // Entry `n` walked with its schema, `n` joining the chain; `low` takes
  // the lowest visit number of an unfinished entry the walk touched.
  error::Result<Value> walk_entry(std::size_t n, std::size_t& low) {
    auto raw = raw_value(n);
    if (!raw) return raw;
    Node& node = nodes_[n];
    if (node.schema == nullptr) return raw;
    if (auto charged = charge(1); !charged) return std::unexpected(std::move(charged.error()));
    Frame frame{low, {}};
    Frame* const caller = std::exchange(frame_, &frame);
    node.on_chain = true;
    Walked walked = [&] {
      const ValueScope scope(*this);
      return schema_value(node.catalog, *node.schema, *raw);
    }();
    node.on_chain = false;
    frame_ = caller;
    low = frame.low;
    if (!walked) return std::unexpected(std::move(walked.error()));
    return *walked ? std::move(**walked) : std::move(*raw);
  }

  // The view of entry `t` for the current chain, which does not hold it.
  error::Result<Value> view_of(std::size_t t) {
    if (nodes_[t].view) return *nodes_[t].view;
    if (const auto taken = frame_->views.find(t); taken != frame_->views.end()) return taken->second;
    error::Result<Value> view;
    if (nodes_[t].on_stack) {
      // Its component is open: its view depends on the chain.
      std::size_t low = nodes_[t].index;
      const bool counting = std::exchange(counting_, true);
      view = walk_entry(t, low);
      counting_ = counting;
      frame_->low = std::min(frame_->low, low);
    } else {
      view = visit(t);
      frame_->low = std::min(frame_->low, nodes_[t].low);
    }
    if (view && !nodes_[t].view) frame_->views.emplace(t, *view);
    return view;
  }

  // `root` closes its component: every member above it on the stack gets
  // its view for an empty chain, unless one of them leads below `root`.
  error::Result<void> finish_component(std::size_t root, const Value& view) {
    const std::size_t position = nodes_[root].stack_position;
    std::vector<Value> views{view};
    const bool counting = std::exchange(counting_, true);
    // The stack may grow while members are walked: entries first met now
    // that lead back into the component join it.
    for (std::size_t i = position + 1; i < stack_.size(); ++i) {
      const std::size_t member = stack_[i];
      std::size_t low = nodes_[member].index;
      auto member_view = walk_entry(member, low);
      if (!member_view) {
        counting_ = counting;
        return std::unexpected(std::move(member_view.error()));
      }
      if (low < nodes_[root].index) {
        nodes_[root].low = low;
        counting_ = counting;
        return {};
      }
      views.push_back(std::move(*member_view));
    }
    counting_ = counting;
    for (std::size_t i = position; i < stack_.size(); ++i) {
      Node& member = nodes_[stack_[i]];
      member.view = std::move(views[i - position]);
      member.on_stack = false;
    }
    stack_.resize(position);
    return {};
  }

  // ---------------------------------------------------------------------
  // Budgets

  error::Result<void> charge(std::size_t steps) {
    if (!counting_) return {};
    work_ += steps;
    if (work_ <= kMaxCycleSteps) return {};
    return error::failf("catalog entry hydration through reference cycles exceeds {} steps: catalog={}:entry={}",
                        kMaxCycleSteps, failing().catalog, failing().key);
  }

  // The entry a failure names: the one being hydrated.
  const Node& failing() const { return nodes_[root_]; }

  static const void* handle_of(const Value& value) {
    if (value.kind() == cel::Kind::List) return value.list_ptr().get();
    if (value.kind() == cel::Kind::Map) return value.map_ptr().get();
    return nullptr;
  }

  // Lists and maps nested in a value: what the pass built is known; the
  // rest is an entry's own data, at most platform::json::kMaxNestingDepth
  // deep.
  std::size_t depth_of(const Value& value) const {
    const void* handle = handle_of(value);
    if (handle == nullptr) return 0;
    if (const auto known = depths_.find(handle); known != depths_.end()) return known->second.second;
    return depth_inside(value) + 1;
  }

  std::size_t depth_inside(const Value& container) const {
    std::size_t deepest = 0;
    if (container.kind() == cel::Kind::List) {
      for (const auto& item : container.as_list()) deepest = std::max(deepest, depth_of(item));
    } else {
      for (const auto& [key, item] : container.as_map().entries()) deepest = std::max(deepest, depth_of(item));
    }
    return deepest;
  }

  // A list or map the walk builds out of hydrated values: marked as having
  // a JSON form, charged, and its depth checked and kept.
  Walked built(Value value, std::size_t size) {
    value.mark_json_form();
    if (pass_ == Pass::Discover) return value;
    if (auto charged = charge(size); !charged) return std::unexpected(std::move(charged.error()));
    const std::size_t depth = depth_inside(value) + 1;
    if (depth > kMaxHydratedDepth) {
      return error::failf("catalog entry hydration nests values deeper than {}: catalog={}:entry={}",
                          kMaxHydratedDepth, failing().catalog, failing().key);
    }
    // Kept alive with its depth, so that the address is not reused.
    depths_.emplace(handle_of(value), std::make_pair(value, depth));
    return value;
  }

  // ---------------------------------------------------------------------
  // The schema walk

  // `value` walked with `schema`, a node of `catalog`'s schema. The walk
  // recurses through here; what it needs only at one step is kept out of
  // this frame.
  Walked schema_value(std::string_view catalog, const JsonValue& schema, const Value& value) {
    if (depth_ >= kMaxSchemaWalkDepth) {
      return error::failf("catalog entry hydration nests schemas deeper than {}: catalog={}:entry={}",
                          kMaxSchemaWalkDepth, failing().catalog, failing().key);
    }
    const Applied applied(*this, schema);

    if (const std::string* ref = string_member(schema, "$ref")) {
      const auto target = resolve_schema_ref(package_, catalog, *ref);
      if (target && !applied_to_this_value(target->second)) return schema_value(target->first, *target->second, value);
    }

    if (const JsonValue* marker = member(schema, "x-vesnar-ref")) {
      Value replaced;
      auto followed = catalog_reference(*marker, value, replaced);
      if (!followed) return std::unexpected(std::move(followed.error()));
      if (*followed == Followed::Kept) return std::nullopt;
      if (*followed == Followed::Replaced) return std::optional<Value>(std::move(replaced));
    }

    Walked out = std::nullopt;
    if (const JsonValue* properties = member(schema, "properties");
        properties != nullptr && properties->is_object() && value.kind() == cel::Kind::Map) {
      out = walk_properties(catalog, *properties, value);
      if (!out) return out;
    }
    if (const JsonValue* items = member(schema, "items"); items != nullptr) {
      const Value& current = *out ? **out : value;
      if (current.kind() == cel::Kind::List) {
        Walked walked = walk_items(catalog, *items, current);
        if (!walked) return walked;
        if (*walked) out = std::move(walked);
      }
    }
    for (const std::string_view keyword : {"allOf", "anyOf", "oneOf"}) {
      const JsonValue* subschemas = member(schema, keyword);
      if (subschemas == nullptr || !subschemas->is_array()) continue;
      for (const auto& subschema : *subschemas) {
        Walked walked = schema_value(catalog, subschema, *out ? **out : value);
        if (!walked) return walked;
        if (*walked) out = std::move(walked);
      }
    }
    return out;
  }

  // The members of a map that `properties` names, in name order (the
  // order of both), each walked with its subschema.
  [[gnu::noinline]] Walked walk_properties(std::string_view catalog, const JsonValue& properties, const Value& map) {
    const auto& members = map.as_map().entries();
    Changes changes;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first.kind() != cel::Kind::String) continue;
      const auto subschema = properties.find(members[i].first.as_string());
      if (subschema == properties.end()) continue;
      const ValueScope scope(*this);
      Walked walked = schema_value(catalog, *subschema, members[i].second);
      if (!walked) return walked;
      if (*walked) changes.emplace_back(i, std::move(**walked));
    }
    return changed(map, std::move(changes));
  }

  // The elements of a list, each walked with `items`.
  [[gnu::noinline]] Walked walk_items(std::string_view catalog, const JsonValue& items, const Value& list) {
    const cel::List& elements = list.as_list();
    Changes changes;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const ValueScope scope(*this);
      Walked walked = schema_value(catalog, items, elements[i]);
      if (!walked) return walked;
      if (*walked) changes.emplace_back(i, std::move(**walked));
    }
    return changed(list, std::move(changes));
  }

  // A list or map with the values at some positions replaced.
  [[gnu::noinline]] Walked changed(const Value& container, Changes changes) {
    if (changes.empty()) return std::nullopt;
    if (container.kind() == cel::Kind::List) {
      cel::List items = container.as_list();
      for (auto& [i, item] : changes) items[i] = std::move(item);
      const std::size_t size = items.size();
      return built(Value::list(std::move(items)), size);
    }
    auto members = container.as_map().entries();
    for (auto& [i, item] : changes) members[i].second = std::move(item);
    const std::size_t size = members.size();
    std::string bad_key;
    auto map = cel::Map::from_entries(std::move(members), &bad_key);  // the same keys
    return built(Value::map(std::move(*map)), size);
  }

  // A node whose schema carries the reference marker "x-vesnar-ref":
  // `marker` is that member's value.
  [[gnu::noinline]] error::Result<Followed> catalog_reference(const JsonValue& marker, const Value& value,
                                                              Value& replaced) {
    if (marker.is_boolean() && marker.get<bool>()) {
      const std::string* catalog = cel_string_member(value, "catalog");
      const std::string* key = cel_string_member(value, "entry");
      if (catalog == nullptr || key == nullptr) return Followed::No;
      const auto target = find_node(*catalog, *key);
      if (!target) return Followed::No;
      const std::string* pointer = cel_string_member(value, "pointer");
      return follow(*target, pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, replaced);
    }
    const auto catalogs = target_catalogs(marker);
    if (catalogs.empty() || value.kind() != cel::Kind::String) return Followed::No;
    const auto reference = parse_reference_text(value.as_string());
    if (!reference) return Followed::No;
    for (const auto catalog : catalogs) {
      if (const auto target = find_node(catalog, reference->key)) return follow(*target, reference->pointer, replaced);
    }
    return Followed::No;
  }

  // A reference to entry `t` (optionally through `pointer`).
  error::Result<Followed> follow(std::size_t t, std::optional<std::string_view> pointer, Value& replaced) {
    if (pass_ == Pass::Discover) {
      nodes_[discovering_].references.push_back(t);
      replaced = Value();
      return Followed::Replaced;
    }
    if (nodes_[t].on_chain) {
      frame_->low = std::min(frame_->low, nodes_[t].index);
      return Followed::Kept;
    }
    auto view = view_of(t);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!pointer) {
      replaced = std::move(*view);
      return Followed::Replaced;
    }
    auto node = at_pointer(*view, *pointer);
    if (!node) return Followed::Kept;
    replaced = std::move(*node);
    return Followed::Replaced;
  }

  // The schema nodes applied to one value, from value_start_ on; a walk into
  // a member, an element or another entry starts a new value.
  class ValueScope {
   public:
    explicit ValueScope(Hydrator& hydrator) : hydrator_(hydrator), saved_(hydrator.value_start_) {
      hydrator.value_start_ = hydrator.applied_.size();
    }
    ~ValueScope() { hydrator_.value_start_ = saved_; }
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;

   private:
    Hydrator& hydrator_;
    std::size_t saved_;
  };

  class Applied {
   public:
    Applied(Hydrator& hydrator, const JsonValue& node) : hydrator_(hydrator) {
      ++hydrator.depth_;
      hydrator.applied_.push_back(&node);
    }
    ~Applied() {
      hydrator_.applied_.pop_back();
      --hydrator_.depth_;
    }
    Applied(const Applied&) = delete;
    Applied& operator=(const Applied&) = delete;

   private:
    Hydrator& hydrator_;
  };

  bool applied_to_this_value(const JsonValue* node) const {
    for (std::size_t i = value_start_; i < applied_.size(); ++i) {
      if (applied_[i] == node) return true;
    }
    return false;
  }

  const RuntimePackage& package_;
  std::deque<Node> nodes_;  // stable while it grows
  std::unordered_map<const JsonValue*, std::size_t> node_ids_;
  Pass pass_ = Pass::Hydrate;
  std::size_t discovering_ = kNone;
  std::size_t root_ = kNone;  // the entry a failure names
  // Tarjan's search.
  std::size_t next_index_ = 0;
  std::vector<std::size_t> stack_;
  Frame* frame_ = nullptr;
  // Work done again for chains through cycles.
  bool counting_ = false;
  std::size_t work_ = 0;
  std::unordered_map<const void*, std::pair<Value, std::size_t>> depths_;
  // The schema walk.
  std::size_t depth_ = 0;
  std::vector<const JsonValue*> applied_;
  std::size_t value_start_ = 0;
};

}  // namespace

error::Result<HydratedCatalogs::Entries> hydrate_catalog_entries(const RuntimePackage& package,
                                                                 std::string_view catalog) {
  return Hydrator(package).hydrate(catalog);
}

std::optional<std::pair<std::string, const JsonValue*>> resolve_schema_ref(const RuntimePackage& package,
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
  if (!fragment || fragment->empty()) return std::make_pair(std::move(*target), &schema->second);
  if (!fragment->starts_with('/')) return std::nullopt;
  const JsonValue* node = platform::json::find_pointer(schema->second, *fragment);
  if (node == nullptr) return std::nullopt;
  return std::make_pair(std::move(*target), node);
}

}  // namespace vesnar::resolve::hydrate
