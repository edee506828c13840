// Awaiting blocking jobs: a job that cannot deliver its result is told apart
// from its result, and its text is what the "... task failed: {}" messages
// quote.
#include "source/blocking.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support.h"

namespace vesnar::source::blocking {
namespace {

struct Returns {
  int operator()() const { return 7; }
};
struct ThrowsError {
  int operator()() const { throw std::runtime_error("disk on fire"); }
};
struct ThrowsOther {
  int operator()() const { throw 3; }
};

TEST(BlockingRun, ResultOrWhyTheJobFailed) {
  auto ok = testing::run_task([]() { return run(Returns{}); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  auto error = testing::run_task([]() { return run(ThrowsError{}); });
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "disk on fire");
  auto other = testing::run_task([]() { return run(ThrowsOther{}); });
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "background task failed");
}

}  // namespace
}  // namespace vesnar::source::blocking
