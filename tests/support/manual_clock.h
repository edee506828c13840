// Clocks the tests of a suite move by hand. Every custom lint run of a
// suite that registers `ManualRunClock` measures its wall-clock budget and
// its CPU time by them (the bounded library's stand-in control reads the
// wall clock too), and they stand still unless a test advances them: what a
// test checks of the instruction budget or the memory cap never races the
// time a busy (or sanitized) machine takes, and a test of a clock moves it
// instead of sleeping or spinning. The environment also awaits every
// bounded task for a day, and has the Lua workers it starts run on clocks
// that stand still (which no test moves), so a run ends by its own limits,
// or by the timeout a test sets itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "lua_lint/bounded_task.h"
#include "lua_lint/sandbox.h"
#include "lua_lint/worker.h"

namespace vesnar::lua_lint::testing {

class ManualClock {
 public:
  static std::chrono::steady_clock::time_point now() noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  static void advance(std::chrono::steady_clock::duration by) noexcept { ticks_ += by.count(); }

  // The CPU time every thread has spent.
  static std::chrono::nanoseconds cpu_now() noexcept { return std::chrono::nanoseconds(cpu_ticks_.load()); }
  static void advance_cpu(std::chrono::nanoseconds by) noexcept { cpu_ticks_ += by.count(); }

 private:
  static inline std::atomic<std::chrono::steady_clock::rep> ticks_{0};
  static inline std::atomic<std::chrono::nanoseconds::rep> cpu_ticks_{0};
};

// Installs the manual clock and the day's timeout for a whole suite:
//   ::testing::AddGlobalTestEnvironment(new ManualRunClock);
class ManualRunClock : public ::testing::Environment {
 public:
  void SetUp() override {
    clock_.emplace(&ManualClock::now, &ManualClock::cpu_now);
    worker_clocks_.emplace(WorkerClocks::kStill);
    timeout_.emplace(std::chrono::hours(24));
  }
  void TearDown() override {
    timeout_.reset();
    worker_clocks_.reset();
    clock_.reset();
  }

 private:
  std::optional<RunClockScope> clock_;
  std::optional<WorkerClocksScope> worker_clocks_;
  std::optional<TaskTimeoutScope> timeout_;
};

}  // namespace vesnar::lua_lint::testing
