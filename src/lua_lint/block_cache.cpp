// Keeping a state's freed large blocks for its next large allocations.
#include "lua_lint/block_cache.h"

#include <malloc.h>

#include <cstdlib>

namespace vesnar::lua_lint {

// Holds freed blocks in a fixed array of slots, where a null block marks a free slot. take empties
// a slot and give fills one, and both adjust held_, which must stay the sum of the kept
// capacities.
BlockCache::~BlockCache() {
  for (Kept& kept : kept_) std::free(kept.block);
}

void* BlockCache::take(std::size_t size) noexcept {
  Kept* best = nullptr;
  for (Kept& kept : kept_) {
    // For size 100000 a block of 150000 will do, as its half is not above the size; one of 300000
    // is passed over.
    if (kept.block == nullptr || kept.capacity < size || kept.capacity / 2 > size) continue;
    if (best == nullptr || kept.capacity < best->capacity) best = &kept;
  }
  if (best == nullptr) return std::malloc(size);
  void* block = best->block;
  held_ -= best->capacity;
  *best = Kept{};
  return block;
}

void BlockCache::give(void* block) noexcept {
  // This may exceed the size once asked for, so the block can serve a larger request later.
  const std::size_t capacity = malloc_usable_size(block);
  Kept* slot = nullptr;
  for (Kept& kept : kept_) {
    if (kept.block == nullptr) {
      slot = &kept;
      break;
    }
  }
  if (slot == nullptr || held_ + capacity > kBlockCacheLimit) {
    std::free(block);
    return;
  }
  *slot = Kept{block, capacity};
  held_ += capacity;
}

BlockCache& thread_block_cache() noexcept {
  static thread_local BlockCache cache;
  return cache;
}

}  // namespace vesnar::lua_lint
