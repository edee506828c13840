// lint::runtime::CatalogTable: the entries of one catalog laid out flat for
// the readers that walk every entry or look entries up by key (catalog
// queries and the references their hydration follows).
//
// The model keeps each catalog's entries as a JSON map of maps; walking it
// chases a pointer per entry and a string comparison per level of each
// entry's member tree. A table holds, in entry-key order, each entry's key
// and value and its members as (name id, value) pairs in name order, one
// array for the whole catalog; names are numbered once per catalog in
// bytewise order, so an entry's members are sorted by id as well. A key or
// a member name is found by one hash lookup (the process's keyed hash:
// how long a bucket walk is never shows in what a caller sees, as nothing
// charged depends on it) and a member of an entry by a binary search of its
// few ids. The table borrows the entries: it must not outlive them, and the
// entries must not change while it lives.
//
// CatalogTables, the model's cache of them: a slot per catalog with
// entries, its table made on first use (or all at once by make_all, which
// a load calls so that its first query pays nothing for it) and read by
// every later reader of any thread. A slot remembers the entries map it was
// made for: a copied model, whose maps are elsewhere, finds none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hash/keyed_hash.h"
#include "platform/json/json.h"

namespace vesnar::lint::runtime {

class CatalogTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kTextsSampled = 256;
  static constexpr std::size_t kSharedTexts = 64;
  static constexpr std::uint16_t kNoShare = 0;
  static constexpr std::uint16_t kSharedNumbers = 4096;

  struct Entry {
    const std::string* key;
    const platform::json::Value* value;
    // Its members (an object entry's; none for any other): members()[first,
    // first + count).
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool object = false;  // whether the value is an object
  };
  // A member: its name's id, the type of its value, and what the value
  // holds, read here without going to the value (which lies elsewhere for
  // each entry). Sixteen bytes, so that an entry's members share few cache
  // lines.
  struct Member {
    std::uint32_t name_id;
    platform::json::Value::value_t type;
    // A shared text's number among its name's shared texts (1 for the
    // first met), kNoShare for a text of its own or past kSharedNumbers,
    // and for any other value: what a reader keeps per shared text can be
    // kept in a slot of its own.
    std::uint16_t shared;
    union {
      bool boolean;
      std::int64_t integer;
      std::uint64_t uinteger;
      double number;
      // The text. Where a member name takes few texts (a tier, a
      // reference to one of a few entries: kSharedTexts at most among its
      // first kTextsSampled), each is the one the first entry with it
      // holds, so that reading it in many entries reads one string.
      const std::string* text;
      const platform::json::Value* container;  // an object or an array
    } scalar;

    // The member `value` makes under name id `name_id` (its text its own).
    static Member of(std::uint32_t name_id, const platform::json::Value& value);
  };
  static_assert(sizeof(Member) == 16);

  // Lays out `entries` (key -> value, in key order), in time linear in
  // their members.
  explicit CatalogTable(const std::map<std::string, platform::json::Value, std::less<>>& entries);

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry& entry(std::uint32_t index) const { return entries_[index]; }

  // The index of entry `key`, or kNone.
  std::uint32_t find(std::string_view key) const {
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? kNone : it->second;
  }
  // The id of the member name `name` in this catalog, or kNone when no
  // entry has such a member.
  std::uint32_t name_id(std::string_view name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? kNone : it->second;
  }
  // The member name of id `name_id`: a text of the table's own, the same
  // for every entry (reading it reads no entry).
  const std::string& name(std::uint32_t name_id) const { return name_texts_[name_id]; }
  // The member of entry `index` whose name has id `name_id`, or null.
  const Member* member(std::uint32_t index, std::uint32_t name_id) const;
  // The same, looked for first at `place` among the entry's members, which
  // becomes where it was found: the entries of a catalog mostly have the
  // same members, so a member read in entry after entry lies at one place.
  const Member* member(std::uint32_t index, std::uint32_t name_id, std::uint32_t& place) const {
    const Entry& entry = entries_[index];
    if (place < entry.count && members_[entry.first + place].name_id == name_id) return &members_[entry.first + place];
    const Member* found = member(index, name_id);
    if (found != nullptr) place = static_cast<std::uint32_t>(found - (members_.data() + entry.first));
    return found;
  }
  // The members of entry `index`, in name order.
  std::span<const Member> members(std::uint32_t index) const {
    return {members_.data() + entries_[index].first, entries_[index].count};
  }
  // The value of `member`, a member of entry `index`, as the entry holds it.
  const platform::json::Value& value(std::uint32_t index, const Member& member) const;

 private:
  struct Building;  // catalog_table.cpp

  std::vector<Entry> entries_;
  std::vector<Member> members_;
  std::vector<std::string> name_texts_;  // by id; names_ refers to them
  std::unordered_map<std::string_view, std::uint32_t, platform::hash::TextHash, std::equal_to<>> by_key_;
  std::unordered_map<std::string_view, std::uint32_t, platform::hash::TextHash, std::equal_to<>> names_;
};

class CatalogTables {
 public:
  // Adds a slot for the catalog whose entries are `entries` (in the model
  // that will own this cache). Only while the model is being built.
  void add_slot(const std::string& catalog, const std::map<std::string, platform::json::Value, std::less<>>& entries);

  // The table of `catalog`, made on first use; null when there is no slot
  // for it or the slot is for another entries map.
  const CatalogTable* get(std::string_view catalog,
                          const std::map<std::string, platform::json::Value, std::less<>>& entries) const;

  // Makes every table not made yet.
  void make_all() const;

 private:
  struct Slot {
    const std::map<std::string, platform::json::Value, std::less<>>* source = nullptr;
    mutable std::once_flag once;
    mutable std::unique_ptr<const CatalogTable> table;
    const CatalogTable& made() const;
  };
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;
};

}  // namespace vesnar::lint::runtime
