// A stand-in for the sandbox's run state in the bounded library's tests: a
// hook counter, an install instant on the suite's manual clock, a tripped
// flag and the hook itself, so the library is tested without the sandbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include <lua.hpp>

#include "lua_lint/bounded_library.h"
#include "support/manual_clock.h"

namespace vesnar::lua_lint::testing {

inline constexpr char kLimitsText[] = "custom lint exceeded Lua execution limits";

class TestControl final : public BoundedLibraryControl {
 public:
  explicit TestControl(std::uint64_t budget = 1'000'000,
                       std::chrono::steady_clock::duration wall = std::chrono::seconds(2))
      : budget_(budget), wall_(wall), installed_(ManualClock::now()) {}

  void add_instructions(std::uint64_t n) noexcept override {
    counter_ = n > std::numeric_limits<std::uint64_t>::max() - counter_ ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter_ + n;
  }
  std::uint64_t instructions() const noexcept override { return counter_; }
  std::uint64_t instruction_budget() const noexcept override { return budget_; }
  bool out_of_time() const noexcept override { return ManualClock::now() - installed_ > wall_; }
  bool tripped() const noexcept override { return tripped_; }
  [[noreturn]] void raise_limit_error(lua_State* L) override {
    trip(L);
    lua_pushstring(L, kLimitsText);
    lua_error(L);
    __builtin_unreachable();
  }

  // Installs a count hook that behaves as the sandbox's: +1000 per call,
  // failing past the budget or the wall clock, and on every instruction once
  // tripped.
  void install_hook(lua_State* L) {
    *static_cast<TestControl**>(lua_getextraspace(L)) = this;
    installed_ = ManualClock::now();
    lua_sethook(L, hook, LUA_MASKCOUNT, 1000);
  }

 private:
  void trip(lua_State* L) {
    if (!tripped_) {
      tripped_ = true;
      if (lua_gethook(L) != nullptr) lua_sethook(L, hook, LUA_MASKCOUNT, 1);
    }
  }

  static void hook(lua_State* L, lua_Debug*) {
    TestControl* self = *static_cast<TestControl**>(lua_getextraspace(L));
    self->add_instructions(1000);
    if (self->tripped_ || self->counter_ > self->budget_ || self->out_of_time()) {
      self->raise_limit_error(L);
    }
  }

  std::uint64_t counter_ = 0;
  std::uint64_t budget_;
  std::chrono::steady_clock::duration wall_;
  std::chrono::steady_clock::time_point installed_;
  bool tripped_ = false;
};

// A state with the standard libraries, optionally with the bounded library.
struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using StatePtr = std::unique_ptr<lua_State, StateCloser>;

inline StatePtr new_state() {
  StatePtr L(luaL_newstate());
  luaL_openlibs(L.get());
  return L;
}

}  // namespace vesnar::lua_lint::testing
