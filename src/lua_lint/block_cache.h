// Large blocks a Lua state freed, kept for its next large allocations.
//
// The C library serves a large block (128 KiB or more) in fresh pages from
// the system and gives them back when it is freed, so a script building
// and dropping large texts in a loop would fault in every page of every
// text, which costs many times what copying the bytes does, and by how much
// depends on the machine. A state keeps the large blocks it frees (up to
// kBlockCacheLimit bytes) and serves its next large allocations from them,
// so its pages are faulted in once: what a run pays for a large block is
// then its bytes, as the sandbox charges them.
//
// Not thread-safe: a cache belongs to one state.
#pragma once

#include <array>
#include <cstddef>

namespace vesnar::lua_lint {

// Blocks at least this large go through the cache.
inline constexpr std::size_t kLargeBlock = 64 * 1024;
// Bytes of freed blocks a cache keeps, at most.
inline constexpr std::size_t kBlockCacheLimit = 16 * 1024 * 1024;

class BlockCache {
 public:
  BlockCache() = default;
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // A block of at least `size` bytes (kLargeBlock or more): the smallest kept
  // block that holds it and is at most twice as large, else a new one;
  // nullptr when the system has no memory.
  void* take(std::size_t size) noexcept;
  // Keeps the large block `block` (from `take`, or from the C library) for
  // later, or frees it when the cache is full.
  void give(void* block) noexcept;

 private:
  struct Kept {
    void* block = nullptr;
    std::size_t capacity = 0;
  };
  static constexpr std::size_t kSlots = 32;
  std::array<Kept, kSlots> kept_{};
  std::size_t held_ = 0;
};

}  // namespace vesnar::lua_lint
