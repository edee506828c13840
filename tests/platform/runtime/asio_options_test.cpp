// Asio is built with the project's options whatever a file includes first.
//
// Asio picks how it allocates handler and coroutine frames (aligned_alloc
// and free, or operator new and delete) from a macro of the standard
// library's that is only set once a standard header has been read. A file
// including Asio before any standard header would pick the other pair, and
// wherever its inlined copies meet those of the other files, a frame one
// allocated the other frees with the wrong function.
#include <asio/awaitable.hpp>

#include <gtest/gtest.h>

namespace {

TEST(AsioOptions, FramesUseAlignedAllocationWhateverIsIncludedFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  constexpr bool aligned_allocation = true;
#else
  constexpr bool aligned_allocation = false;
#endif
  EXPECT_TRUE(aligned_allocation);
}

}  // namespace
