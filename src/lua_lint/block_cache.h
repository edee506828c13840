// Large blocks the Lua states of a thread freed, kept for their next large
// allocations.
//
// The C library serves a large block (128 KiB or more) in fresh pages from
// the system and gives them back when it is freed, so a script building
// and dropping large texts in a loop would fault in every page of every
// text, which costs many times what copying the bytes does, and by how much
// depends on the machine (20 us a page on a loaded virtual machine here).
// The states of a thread keep the large blocks they free (up to
// kBlockCacheLimit bytes) and serve their next large allocations from
// them, so their pages are faulted in once: what a run pays for a large
// block is then its bytes, as the sandbox charges them.
//
// Not thread-safe: each thread has its own (`thread_block_cache`).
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

// The calling thread's cache; its blocks are freed when the thread ends.
BlockCache& thread_block_cache() noexcept;

}  // namespace vesnar::lua_lint
