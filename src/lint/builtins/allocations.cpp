/*
 * Turns the index's allocations into a table in the constructor, so that find is one map lookup
 * that never touches the layers again.
 */
#include "lint/builtins/allocations.h"

namespace vesnar::lint::builtins::allocations {

AllocationsById::AllocationsById(const index::SemanticIndex& index) {
  for (const auto& [layer_id, layer] : index.layers) {
    for (const auto& allocation : layer.allocations) {
      const auto* id = allocation.id.value();
      if (id == nullptr) continue;
      const auto [entry, inserted] = by_id_.try_emplace(*id);
      // A repeated id is left entirely to its first holder: the arm names of later allocations are
      // not merged in.
      if (!inserted) continue;
      entry->second.layer = &layer;
      entry->second.node = &allocation;
      for (const auto& arm : allocation.arms) {
        if (const auto* name = arm.name.value()) entry->second.arm_names.insert(*name);
      }
    }
  }
}

const AllocationsById::Allocation* AllocationsById::find(std::string_view id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

}  // namespace vesnar::lint::builtins::allocations
