// A clock the tests of this suite move by hand. Every run of the suite
// measures its wall-clock budget by it (manual_clock.cpp installs it for
// the sandbox; the bounded library's stand-in control reads it too), and it
// stands still unless a test advances it: what a test checks of the
// instruction budget or the memory cap never races the time a busy machine
// takes, and a test of the clock moves it instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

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

}  // namespace vesnar::lua_lint::testing
