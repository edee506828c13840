// A clock the tests of a suite move by hand. Every custom lint run of a
// suite that registers `ManualRunClock` measures its wall-clock budget by it
// (the bounded library's stand-in control reads it too), and it stands still
// unless a test advances it: what a test checks of the instruction budget or
// the memory cap never races the time a busy machine takes, and a test of the
// clock moves it instead of sleeping. The environment also awaits every
// bounded task for a day, so a run ends by its own limits, or by the timeout
// a test sets itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "lua_lint/bounded_task.h"
#include "lua_lint/sandbox.h"

namespace vesnar::lua_lint::testing {

class ManualClock {
 public:
  static std::chrono::steady_clock::time_point now() noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  static void advance(std::chrono::steady_clock::duration by) noexcept { ticks_ += by.count(); }

 private:
  static inline std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

// Installs the manual clock and the day's timeout for a whole suite:
//   ::testing::AddGlobalTestEnvironment(new ManualRunClock);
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

}  // namespace vesnar::lua_lint::testing
