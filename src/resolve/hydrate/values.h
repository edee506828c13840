// The values hydration works on: a value of the model with the schema
// nodes still to apply to its members (a register and its layers), the
// records a call keeps of the catalogs and entries references name, and
// the frames of the machine that makes a view's members (state.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cel/value.h"
#include "platform/hash/keyed_hash.h"
#include "resolve/hydrate.h"
#include "resolve/hydrate/address_sets.h"

namespace vesnar::resolve::hydrate {

namespace cel = platform::cel;
using cel::Value;
using lint::runtime::CatalogTable;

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
inline bool member_of(const Register& map, std::string_view name, Register& out) {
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

inline bool has_member(const Register& map, std::string_view name) {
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

}  // namespace vesnar::resolve::hydrate
