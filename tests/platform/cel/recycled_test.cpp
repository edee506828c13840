// Blocks kept for reuse by the thread that freed them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/cel/recycled.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using vesnar::platform::cel::RecycledBlocks;
using vesnar::platform::cel::RecyclingAllocator;

// A size no other user of the blocks has, so that the test sees its own.
using Blocks = RecycledBlocks<200, 8>;

// Blocks given back are taken again, the last given first, up to what a
// thread keeps; each is whole and writable, and kept ones are out of reach
// of a use after free.
TEST(RecycledBlocks, GivenBlocksAreTakenAgain) {
  constexpr std::size_t n = Blocks::kKept + 10;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) {
    blocks.push_back(Blocks::take());
    std::memset(blocks.back(), static_cast<int>(i), 200);
  }
  for (void* block : blocks) Blocks::give(block);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(blocks.front()) + 100));
#endif
  std::vector<void*> again;
  for (std::size_t i = 0; i < Blocks::kKept; ++i) {
    again.push_back(Blocks::take());
    std::memset(again.back(), 0xab, 200);
  }
  // The thread kept the first kKept given (the rest went back to the
  // allocator), and hands the last of them out first.
  for (std::size_t i = 0; i < Blocks::kKept; ++i) EXPECT_EQ(again[i], blocks[Blocks::kKept - 1 - i]) << i;
  for (void* block : again) Blocks::give(block);
}

// Objects shared through the recycling allocator are made, read and
// destroyed like any others.
TEST(RecycledBlocks, SharedObjectsThroughTheAllocator) {
  struct Counted {
    explicit Counted(int v, int& alive) : value(v), alive(alive) { ++alive; }
    ~Counted() { --alive; }
    int value;
    int& alive;
  };
  int alive = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<Counted>> made;
    for (int i = 0; i < 100; ++i) made.push_back(std::allocate_shared<Counted>(RecyclingAllocator<Counted>(), i, alive));
    EXPECT_EQ(alive, 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(made[i]->value, i);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
