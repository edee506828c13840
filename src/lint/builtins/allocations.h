// lint::builtins::allocations: the layers' allocations by id, as the variable
// rules look up the allocation a variable names.
#pragma once

#include <map>
#include <string_view>
#include <unordered_set>

#include "lint/index/index.h"
#include "platform/hash/keyed_hash.h"

namespace vesnar::lint::builtins::allocations {

// The first allocation whose id is present wins, searching layers in id order
// and each layer's allocations in file order (the search of
// lint::evaluation_context::variable_allocation_expressions), indexed once
// per rule run so a lookup does not walk every layer. It points into the
// semantic index, which must outlive it.
class AllocationsById {
 public:
  explicit AllocationsById(const index::SemanticIndex& index);

  struct Allocation {
    const index::nodes::LayerNode* layer = nullptr;
    const index::nodes::AllocationNode* node = nullptr;
    std::unordered_set<std::string_view, platform::hash::TextHash> arm_names;  // the arms' present names
  };
  // Null when no allocation has this id.
  const Allocation* find(std::string_view id) const;

 private:
  std::map<std::string_view, Allocation, std::less<>> by_id_;
};

}  // namespace vesnar::lint::builtins::allocations
