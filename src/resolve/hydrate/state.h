// The state of one hydration call: its budget and the charges of making
// views, the chains of the views alive, the views kept for the call, the
// records of the catalogs and entries its references name, and the
// machine that makes a view's member (machine.cpp).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cel/env.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/digits.h"
#include "resolve/hydrate.h"
#include "resolve/hydrate/address_sets.h"
#include "resolve/hydrate/schema_graph.h"
#include "resolve/hydrate/values.h"

namespace vesnar::resolve::hydrate {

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
  // released (views kept for the call are not among them), less those of
  // the views gone since.
  std::uint64_t held = 0;
  // How often the caller said so: a view charged before that has had its
  // bytes given back already.
  std::uint64_t released = 0;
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
  // Bytes a view was charged (not kept for the call), given back when it
  // goes: a walk that drops the views it made as it goes on (equality of
  // two large values, a conversion) holds only those on its way down, and
  // raises the most the call holds by no more.
  void give_back(std::uint64_t bytes) {
    if (budget == nullptr || !budget->exhausted.empty()) return;
    budget->built_bytes_left += bytes;
    held -= bytes;
  }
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

  // The view of the target entry under `chain` (its top worked out now).
  Value entry_head(const Target& target, Set chain);

  // Whether what the schema makes of an object entry of the target's
  // catalog may depend on the entry: a marker `true` among the nodes its
  // top applies (through "$ref", "allOf", "anyOf" and "oneOf").
  bool varies(const Target& target);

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

  // Whether no layer of `shape` names a node that may follow for `name`.
  bool layers_leave(const EntryShape& shape, std::string_view name);

  // ---------------------------------------------------------------------
  // The machine

  // A frame applying `node` to the register, unless nothing can be
  // followed from it.
  void push_apply(std::string_view catalog, const JsonValue& node, Set chain, Set applied);

  // What the layers name for one member, pushed so that the first layer's
  // node comes first.
  void push_member_layers(const Layers& layers, const std::string* name);

  // `reg` becomes its member `name` (a key or a pointer token), with what
  // its layers name for it pushed; false when it has no such member.
  bool descend(Register& reg, const std::string& name);

  // Works `reg` through the frames pushed; null once the budget is spent.
  // `learning`: the shape of the entry `reg` is, which the run works out.
  Value run(Register reg, std::uint32_t depth, EntryShape* learning = nullptr);

  // One schema node on the register: its "$ref", its marker or its walk.
  void apply(const Frame& frame, Register& reg);

  // A reference text under a marker naming catalogs: true when followed
  // (or kept, as a cycle or through a pointer naming nothing).
  bool follow_text(const Frame& frame, const NodePlan& plan, const std::string& text, Register& reg);

  // `reg`, the reference as written, becomes the target's view for `chain`
  // (or the part its pointer names), unless the target is on the chain.
  void follow(Set chain, const Target& target, std::optional<std::string_view> pointer, Register& reg);

  // The node as an ordinary one: its "properties" or "items" a layer of
  // the register, its "allOf", "anyOf" and "oneOf" subschemas pushed.
  void walk(const Frame& frame, Register& reg);

  // The members "catalog", "entry" and "pointer" of an object under the
  // marker `true`, read one after the other (stage: the one just read, now
  // in `reg`); the object as written waits on `registers`.
  void object_reference(Frame frame, Register& reg);

  // One token of a reference's pointer; the reference as written when it
  // names nothing.
  void pointer_step(Frame frame, Register& reg);
};

using State = Hydration::State;

// A member of a table's entry that the layers leave as it is, `depth` lists
// and maps below its entry: its scalar, or a view of its list or map.
Value plain_value(State& state, const CatalogTable::Member& member, std::uint32_t depth);

}  // namespace vesnar::resolve::hydrate
