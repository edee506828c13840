// Bounded replacements for the library functions whose cost a count hook
// cannot reach.
//
// The instruction hook of a custom lint state only fires between VM
// instructions, so one call of a library function implemented in C runs to
// its end unwatched. `install_bounded_library` replaces `string.find`,
// `string.match`, `string.gmatch`, `string.gsub`, `table.move`,
// `table.insert`, `table.remove` and `table.concat` with our own
// implementations, and wraps `string.rep`, `table.sort`, `string.byte`,
// `table.unpack`, `utf8.codepoint`, `utf8.len`, `utf8.offset`,
// `utf8.codes`, `string.format`, `string.pack`, `string.packsize`,
// `string.unpack`, `tonumber` and `rawequal`. Every function that reads a
// number from a string or writes a float as text (the other string, utf8
// and math functions, `select`, `error`, `tostring`, the string
// metatable's arithmetic) is charged for those conversions before it runs
// (bounded_conversions.cpp), as the stock function it runs, with that
// function's own upvalues (math.random's generator state). Names, results
// and error texts stay those of the stock library, except that
// `math.randomseed()` without an argument seeds with kDefaultRandomSeed;
// only the cost is bounded:
//
//   - work is counted in steps: one per attempt of a pattern item at a
//     subject position, one per 64 bytes a plain search, a string
//     comparison or a read of a pattern's set ("[...]") examines (and four per NUL byte an ordering goes through),
//     one per 4 bytes of text decoded or skipped (UTF-8, numerals, pack
//     formats, %q, a needle looked over for magic characters), one per
//     element moved, concatenated, compared or
//     returned, one per decimal digit a number conversion of
//     `string.format` works out (bounded_format.cpp);
//   - every step adds one instruction to the run's hook counter: a step
//     takes about as long as a VM instruction, so a run spending its budget
//     in library calls ends about as soon as a plain loop spending it;
//   - every call, and again every 1,024 steps, checks the run: past the
//     instruction budget, past the wall-clock budget since the hook was
//     installed, past what else the run bounds (`past_limits`: the
//     sandbox's CPU allowance) or already tripped, the call raises the
//     hook's error through
//     `BoundedLibraryControl::raise_limit_error`. The wrapped functions whose
//     single call is bounded anyway (by the stack limit or their text) run
//     first and are charged after.
//
// What a call allocates (the text `string.rep` builds, a concatenation) is
// charged by the sandbox's allocator, not here.
//
// Some VM instructions do work beyond one instruction's as well: comparing
// long strings, looking keys up along an `__index` chain or a long hash
// chain, calling C functions. The sandbox's hook prices them before they
// run (instruction_price.h); `rawequal`, `rawget`, `rawset` and `next`
// charge alike (`charge_key_lookup`).
//
// `print` is replaced too: it writes to the host's standard output as the
// stock one does, but at most kPrintBudget bytes per state, escaped as all
// script text leaving the sandbox (script_text.h), and never blocking the
// run (bounded_print.cpp says how).
//
// The pattern matcher keeps its backtracking state on a heap stack that is
// allocated through the state's allocator (so it counts against the state's
// memory cap) and never refuses a pattern as too complex. Character classes
// are those of the C locale whatever the process locale is. Plain searches
// run in linear time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "error/error.h"

namespace vesnar::lua_lint {

// What `math.randomseed()` without an argument seeds the generator with:
// Lua would take the time and an address, so that what a script draws would
// change from one run to the next.
inline constexpr lua_Integer kDefaultRandomSeed = 0;

// Bytes `print` may write to standard output in one state, escapes and line
// ends included.
inline constexpr std::size_t kPrintBudget = 64 * 1024;

// What the bounded library needs from the run that owns a Lua state. The
// sandbox implements it on its per-run hook state; it must outlive the Lua
// state it is installed into. Calls come from the thread running the state.
class BoundedLibraryControl {
 public:
  virtual ~BoundedLibraryControl() = default;

  // Adds `instructions` to the hook's instruction counter, saturating at the
  // 64-bit maximum instead of wrapping.
  virtual void add_instructions(std::uint64_t instructions) noexcept = 0;
  // The hook's instruction counter now.
  virtual std::uint64_t instructions() const noexcept = 0;
  // The counter value above which the run is out of instructions.
  virtual std::uint64_t instruction_budget() const noexcept = 0;
  // Whether the run's wall-clock budget is spent, by the run's own clock
  // (exactly the budget still passes).
  virtual bool out_of_time() const noexcept = 0;
  // True once the run has tripped a limit.
  virtual bool tripped() const noexcept = 0;
  // Whether a check of the run finds it past a limit: tripped, past the
  // instruction budget or out of time. A run may bound more (the sandbox
  // its CPU time) and charge that to its counter before it answers.
  virtual bool past_limits() noexcept {
    return tripped() || instructions() > instruction_budget() || out_of_time();
  }
  // Marks the run tripped and raises the hook's error in `L` exactly as the
  // hook does (the message "custom lint exceeded Lua execution limits", no
  // position), e.g. `lua_pushliteral(L, ...); lua_error(L);`. Never returns.
  [[noreturn]] virtual void raise_limit_error(lua_State* L) = 0;
};

// Charges the run for looking the value at `key` up in the table at
// `table` without metamethods (`rawget`, `rawset`, `next`): a long string
// key may be compared with a stored key of its length, and a key chosen to
// collide walks a long chain of the table's hash part
// (instruction_price.h). Checks the run's limits when it charges anything,
// raising the limits error past one. For functions running in a sandboxed
// state.
void charge_key_lookup(lua_State* L, BoundedLibraryControl& control, int table, int key);

// Replaces the functions named above in the state's `string`, `table`,
// `utf8` and base library tables (the tables registered as loaded modules,
// which are also the globals `string`, `table`, `utf8` and `_G` and the
// string metatable's `__index`). Call it
// once per state, right after the standard libraries are opened and before any
// package code runs. `control` must outlive the state.
//
// Runs in a protected call: fails only when the state cannot allocate (or the
// `string`/`table`/`utf8` libraries are not open), with the Lua error text.
error::Result<void> install_bounded_library(lua_State* L, BoundedLibraryControl& control);

}  // namespace vesnar::lua_lint
