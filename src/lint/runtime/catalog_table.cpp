// Catalog tables: the flat layout and the model's cache of them.
#include "lint/runtime/catalog_table.h"

namespace vesnar::lint::runtime {

void CatalogTable::add_members(Entry& entry) {
  if (!entry.value->is_object()) return;
  entry.first = static_cast<std::uint32_t>(members_.size());
  using Type = platform::json::Value::value_t;
  for (auto it = entry.value->begin(); it != entry.value->end(); ++it) {
    const platform::json::Value& value = it.value();
    Member& member = members_.emplace_back();
    member.name_id = names_.find(std::string_view(it.key()))->second;
    member.type = value.type();
    member.name = &it.key();
    member.value = &value;
    member.scalar.uinteger = 0;
    switch (value.type()) {
      case Type::boolean: member.scalar.boolean = value.get<bool>(); break;
      case Type::number_integer: member.scalar.integer = value.get<std::int64_t>(); break;
      case Type::number_unsigned: member.scalar.uinteger = value.get<std::uint64_t>(); break;
      case Type::number_float: member.scalar.number = value.get<double>(); break;
      case Type::string: member.scalar.text = &value.get_ref<const std::string&>(); break;
      default: break;
    }
  }
  entry.count = static_cast<std::uint32_t>(members_.size()) - entry.first;
}

void CatalogTable::share_texts() {
  std::vector<std::unordered_map<std::string_view, const std::string*, platform::hash::TextHash, std::equal_to<>>> first(
      name_texts_.size());
  for (Member& member : members_) {
    if (member.type != platform::json::Value::value_t::string) continue;
    member.scalar.text = first[member.name_id].try_emplace(*member.scalar.text, member.scalar.text).first->second;
  }
}

const CatalogTable::Member* CatalogTable::member(std::uint32_t index, std::uint32_t name_id) const {
  const Entry& entry = entries_[index];
  const Member* begin = members_.data() + entry.first;
  const Member* end = begin + entry.count;
  const Member* found =
      std::lower_bound(begin, end, name_id, [](const Member& m, std::uint32_t id) { return m.name_id < id; });
  return found != end && found->name_id == name_id ? found : nullptr;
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
