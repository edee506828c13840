// Catalog tables: the flat layout and the model's cache of them.
#include "lint/runtime/catalog_table.h"

#include <algorithm>

namespace vesnar::lint::runtime {

namespace {

using Json = platform::json::Value;
using Type = Json::value_t;

}  // namespace

// One pass over the entries: members get the ids of their names in the
// order names are met (most entries name the same members as the entry
// before, so the name at the same place is tried before the hash), then
// the ids are renumbered in bytewise order of the names.
struct CatalogTable::Building {
  CatalogTable& table;
  std::vector<std::string_view> met;  // by id in meeting order
  std::vector<std::uint32_t> previous;  // the ids of the entry before, in its order
  std::vector<std::uint32_t> current;
  // Per id: the texts met so far (to share), and whether sharing stopped.
  struct Texts {
    // The text each holds first, and its number (Member::shared).
    std::unordered_map<std::string_view, std::pair<const std::string*, std::uint16_t>, platform::hash::TextHash,
                       std::equal_to<>>
        first;
    std::size_t seen = 0;
    bool stopped = false;
  };
  std::vector<Texts> texts;

  std::uint32_t id_of(std::string_view name, std::size_t at) {
    if (at < previous.size() && met[previous[at]] == name) return previous[at];
    const auto [it, added] = table.names_.try_emplace(name, static_cast<std::uint32_t>(met.size()));
    if (added) {
      met.push_back(name);
      texts.emplace_back();
    }
    return it->second;
  }

  // A text member of name `id` shares the text the first entry with it
  // holds, and its number.
  void share_text(Member& member) {
    Texts& of = texts[member.name_id];
    if (of.stopped) return;
    const std::size_t number = of.first.size() + 1;
    const auto [text, shared] =
        of.first.try_emplace(*member.scalar.text, member.scalar.text, number <= kSharedNumbers ? number : kNoShare)
            .first->second;
    member.scalar.text = text;
    member.shared = shared;
    if (++of.seen == kTextsSampled && of.first.size() > kSharedTexts) {
      of.stopped = true;
      of.first.clear();
    }
  }

  void add(Entry& entry) {
    if (!entry.object) return;
    entry.first = static_cast<std::uint32_t>(table.members_.size());
    current.clear();
    for (auto it = entry.value->begin(); it != entry.value->end(); ++it) {
      Member& member = table.members_.emplace_back(Member::of(id_of(it.key(), current.size()), it.value()));
      current.push_back(member.name_id);
      if (member.type == Type::string) share_text(member);
    }
    entry.count = static_cast<std::uint32_t>(table.members_.size()) - entry.first;
    std::swap(previous, current);
  }

  // Ids in bytewise order of the names; an entry's members, in name order,
  // stay sorted by id.
  void renumber() {
    std::vector<std::uint32_t> order(met.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return met[a] < met[b]; });
    std::vector<std::uint32_t> renumbered(met.size());
    table.name_texts_.reserve(met.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      renumbered[order[i]] = i;
      table.name_texts_.emplace_back(met[order[i]]);
    }
    for (Member& member : table.members_) member.name_id = renumbered[member.name_id];
    // The names' own texts from now on: the entries' keys may be anywhere.
    table.names_.clear();
    for (std::uint32_t i = 0; i < table.name_texts_.size(); ++i) table.names_.emplace(table.name_texts_[i], i);
  }
};

CatalogTable::CatalogTable(const std::map<std::string, platform::json::Value, std::less<>>& entries) {
  Building building{*this, {}, {}, {}, {}};
  std::size_t members = 0;
  for (const auto& [key, value] : entries) members += value.is_object() ? value.size() : 0;
  members_.reserve(members);
  entries_.reserve(entries.size());
  by_key_.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    by_key_.emplace(key, static_cast<std::uint32_t>(entries_.size()));
    building.add(entries_.emplace_back(Entry{&key, &value, 0, 0, value.is_object()}));
  }
  building.renumber();
}

CatalogTable::Member CatalogTable::Member::of(std::uint32_t name_id, const Json& value) {
  Member member;
  member.name_id = name_id;
  member.type = value.type();
  member.shared = kNoShare;
  member.scalar.uinteger = 0;
  switch (value.type()) {
    case Type::boolean: member.scalar.boolean = value.get<bool>(); break;
    case Type::number_integer: member.scalar.integer = value.get<std::int64_t>(); break;
    case Type::number_unsigned: member.scalar.uinteger = value.get<std::uint64_t>(); break;
    case Type::number_float: member.scalar.number = value.get<double>(); break;
    case Type::string: member.scalar.text = &value.get_ref<const std::string&>(); break;
    case Type::object:
    case Type::array: member.scalar.container = &value; break;
    default: break;
  }
  return member;
}

const CatalogTable::Member* CatalogTable::member(std::uint32_t index, std::uint32_t name_id) const {
  const Entry& entry = entries_[index];
  const Member* begin = members_.data() + entry.first;
  const Member* end = begin + entry.count;
  const Member* found =
      std::lower_bound(begin, end, name_id, [](const Member& m, std::uint32_t id) { return m.name_id < id; });
  return found != end && found->name_id == name_id ? found : nullptr;
}

const platform::json::Value& CatalogTable::value(std::uint32_t index, const Member& member) const {
  if (member.type == Type::object || member.type == Type::array) return *member.scalar.container;
  return entries_[index].value->find(name(member.name_id)).value();
}

void CatalogTables::add_slot(const std::string& catalog, const std::map<std::string, platform::json::Value, std::less<>>& entries) {
  auto& slot = slots_[catalog];
  if (!slot) slot = std::make_unique<Slot>();
  slot->source = &entries;
}

const CatalogTable& CatalogTables::Slot::made() const {
  std::call_once(once, [this] { table = std::make_unique<const CatalogTable>(*source); });
  return *table;
}

const CatalogTable* CatalogTables::get(std::string_view catalog,
                                       const std::map<std::string, platform::json::Value, std::less<>>& entries) const {
  const auto it = slots_.find(catalog);
  if (it == slots_.end() || it->second->source != &entries) return nullptr;
  return &it->second->made();
}

void CatalogTables::make_all() const {
  for (const auto& [catalog, slot] : slots_) slot->made();
}

}  // namespace vesnar::lint::runtime
