// Views: the lazy CEL lists and maps a hydrated entry is made of, and the
// Hydration calls that make an entry's view.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cel/recycled.h"
#include "resolve/hydrate.h"
#include "resolve/hydrate/state.h"

namespace vesnar::resolve::hydrate {

namespace {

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

}  // namespace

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

namespace {

// A map or list of the model whose members are made on first read: a
// map's members one at a time, as they are read (each kept for the rest of
// the view's life), or all that are left when the whole map is read; a
// list's elements all at once.
class View final : public cel::ListSource, public cel::MapSource {
 public:
  // `kept`: the entry whose view this is, kept for the whole call (its
  // bytes are held to the end), or null. `map`: whether the value is a map
  // (else a list). `bytes`: what making it was charged.
  View(State& state, Register reg, bool map, std::uint32_t depth, const JsonValue* kept, std::uint64_t bytes)
      : state_(state), reg_(std::move(reg)), depth_(depth), for_call_(kept != nullptr), kept_(kept), map_(map) {
    for (std::size_t i = 0; i < reg_.layers.size() && !chained_; ++i) {
      chained_ = reg_.layers[i].chain != AddressSets::kEmpty;
    }
    if (chained_) ++state_.chained_views;
    charged(bytes);
  }
  // The view goes with its container (which keeps it once built), and
  // with it what it was charged: its container, the members made alone and
  // the contents it built (those built for one reader may have gone
  // before).
  ~View() override {
    if (chained_) --state_.chained_views;
    if (bytes_ != 0 && released_ == state_.released) state_.give_back(bytes_);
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
    charged(list.size() * sizeof(Value));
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
  bool kept_while_built() const override { return true; }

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
    charged(kSlotBytes);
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
    charged((count - made_) * sizeof(std::pair<Value, Value>));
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

  // Counts `bytes` charged for the view, unless it is kept for the call;
  // those charged before the caller last released every view were given
  // back then.
  void charged(std::uint64_t bytes) {
    if (for_call_) return;
    if (released_ != state_.released) {
      released_ = state_.released;
      bytes_ = 0;
    }
    bytes_ += bytes;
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
  std::uint64_t bytes_ = 0;     // charged and not given back yet
  std::uint64_t released_ = 0;  // State::released when they were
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
  const std::uint64_t bytes = kViewBytes + reg.layers.size() * sizeof(Layer);
  if (!charge(kViewSteps) || !charge_bytes(bytes)) return Value();
  auto made = std::make_unique<View>(*this, std::move(reg), map, depth, kept, bytes);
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
  ++state.released;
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

Value Hydration::hydrate_table_entry(std::string_view catalog, const CatalogTable& table, std::uint32_t row) {
  State& state = this->state();
  State::Catalog& known = state.catalog_named(catalog);
  const CatalogTable::Entry& entry = table.entry(row);
  return hydrate_entry(state, Target{known.id, entry.key, entry.value, known.schema, &table, row, &known});
}

}  // namespace vesnar::resolve::hydrate
