// Member paths of a catalog's entries read off the model's table, without
// the entries' views (hydrate.h, EntryPaths).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resolve/hydrate.h"
#include "resolve/hydrate/state.h"

namespace vesnar::resolve::hydrate {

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

}  // namespace vesnar::resolve::hydrate
