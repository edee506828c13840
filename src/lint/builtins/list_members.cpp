/*
 * Builds the member set of a list the first time it is asked for and hands back the kept one
 * afterwards.
 */
#include "lint/builtins/list_members.h"

namespace vesnar::lint::builtins::list_members {

const ListMemberSets::Members* ListMemberSets::members(std::string_view list_id) {
  if (const auto built = built_.find(list_id); built != built_.end()) return &built->second;
  const auto list = lists_.find(list_id);
  if (list == lists_.end()) return nullptr;
  const auto* present = list->second.members.value();
  if (present == nullptr) return nullptr;
  Members members;
  members.set_.reserve(present->size());
  for (const auto& member : *present) members.set_.insert(&member.value);
  // Map entries stay in place, so pointers returned earlier survive later insertions.
  return &built_.emplace(std::string(list_id), std::move(members)).first->second;
}

}  // namespace vesnar::lint::builtins::list_members
