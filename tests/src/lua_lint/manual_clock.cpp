// Gives every run of this suite the manual clock (manual_clock.h), and
// every bounded task a timeout of a day: a run the suite checks ends by its
// own limits, or by the timeout a test sets itself.
#include "src/lua_lint/manual_clock.h"

#include <optional>

#include <gtest/gtest.h>

#include "lua_lint/bounded_task.h"
#include "lua_lint/sandbox.h"

namespace vesnar::lua_lint::testing {
namespace {

class ManualRunClock : public ::testing::Environment {
 public:
  void SetUp() override {
    clock_.emplace(&ManualClock::now);
    timeout_.emplace(std::chrono::hours(24));
  }
  void TearDown() override {
    timeout_.reset();
    clock_.reset();
  }

 private:
  std::optional<RunClockScope> clock_;
  std::optional<TaskTimeoutScope> timeout_;
};

[[maybe_unused]] const ::testing::Environment* const kManualRunClock =
    ::testing::AddGlobalTestEnvironment(new ManualRunClock);

}  // namespace
}  // namespace vesnar::lua_lint::testing
