// The sandboxed Lua state that every run of package-supplied Lua code gets.
//
// A `LuaSandbox` owns one Lua 5.4 state for exactly one run (a registration
// run of a lint file or one handler run) and the limits guarding it:
//
//   - memory: an allocator that refuses any growth past kMemoryLimit bytes
//     (frees and shrinks always succeed, as Lua requires); texts copied out
//     of the run are charged to the same budget (`charge`). What the engine
//     allocates to hand data to the script (inside a `HandoverScope`: the
//     handler's arguments, members of lazy tables) is not the script's: it
//     raises the state's ceiling by its own size instead, so a state holds
//     at most kMemoryLimit bytes beyond the data it was handed. An
//     allocation that fails for the cap trips the run at the script's next
//     instruction: Lua collects the whole heap before it gives up on an
//     allocation, so a script retrying a refused allocation under `pcall`
//     would otherwise spend its time collecting (a refusal the collection
//     makes room for, Lua's retry of the same request growing the heap,
//     goes on as usual; any other growth in between, such as a C function
//     run as the error unwinds, does not undo it);
//   - instructions and wall-clock time: a count hook before every VM
//     instruction counts it; past kInstructionBudget counted instructions,
//     or past kWallClockBudget since the hook was installed (the run's clock,
//     `RunClock`, is read every kHookPeriod counted instructions), it raises
//     the limit's message (kInstructionLimitMessage, kWallClockLimitMessage).
//     From then on the run is *tripped*: the hook raises again before every
//     instruction, so a script that catches the error cannot run a single
//     further instruction;
//   - work a single instruction or library call does beyond an
//     instruction's is charged to the same counter, at about what it costs:
//     what an instruction is about to do (comparing long strings, walking
//     an `__index` chain or a long hash chain: instruction_price.h), the
//     bounded library's steps (bounded_library.h), every object the
//     script's code makes (kInstructionsPerObject) and the bytes of every
//     block of 1 KiB or more it allocates, at kAllocatedBytesPerInstruction
//     (a long concatenation, `string.rep`, a large table's growth), the
//     slots `next` goes through, an error caught (kStepsPerCaughtError). A
//     charge that takes the counter past the budget makes the very next
//     instruction trip (or the instruction charged not start). The budget
//     thus decides how every honest run ends, whatever the machine;
//   - CPU time, as a backstop only: a run's thread may spend at most
//     `cpu_allowance` of CPU time from the hook's installation, several
//     times what a whole budget of the costliest honest work takes on this
//     build and machine. Past it the run is charged the rest of its budget,
//     so it ends with the budget's message (the hook and the bounded
//     library's checks read the thread's CPU clock once a kHookPeriod of
//     counted instructions and whenever the coarse monotonic clock, looked
//     at every kTickReadPeriod-th check, has ticked since the last reading,
//     a few milliseconds apart). Only work no price foresees meets it.
//
// No script code ever runs with the hook off: Lua runs finalizers that way,
// so `setmetatable` refuses `__gc`, and no table of the engine's that it
// sets as a metatable (the array marker, the lazy tables' metatable) is
// reachable or writable from a script. Lua runs a message handler that way
// for an error raised in the hook, so `xpcall` runs its handler after
// unwinding.
//
// Lua is linked as its C++ build: a Lua error unwinds host frames as a C++
// exception (destructors run). The other direction is forbidden: no C++
// exception of ours may cross a Lua frame, so every host function body goes
// through `call_host`, which turns a stray exception into a Lua error.
//
// Lua aborts the process on an error raised outside any protected call (a
// "panic"). Everything the host does with a state (pushes, field reads,
// global lookups, the text of an error value) therefore runs inside
// `protect`; the panic handler only exists as a last line of defence and
// throws `LuaPanic` instead of aborting.
//
// Not thread-safe: a sandbox is used by the one thread running it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <lua.hpp>

#include "error/error.h"
#include "lua_lint/block_cache.h"
#include "lua_lint/bounded_library.h"
#include "lua_lint/instruction_price.h"

namespace vesnar::lua_lint {

// Fixed limits of every state.
inline constexpr std::size_t kMemoryLimit = 16 * 1024 * 1024;
// Counted instructions between two readings of the clock.
inline constexpr int kHookPeriod = 1'000;
inline constexpr std::uint64_t kInstructionBudget = 1'000'000;
inline constexpr std::chrono::seconds kWallClockBudget{2};
// The CPU time a whole budget of the costliest honest work takes on this
// build and machine: a run building texts, tables and formatted numbers
// until its budget ends (each priced at about what it costs, so that it
// spends the budget in about the time a plain loop does). Measured once per
// process, at the first call, over a quarter of a budget (a few
// milliseconds on the shipped build here, several times that on the
// sanitizer build).
std::chrono::nanoseconds budget_cpu_time();
// The CPU time faulting in a state's worth (kMemoryLimit bytes) of fresh
// pages takes on this machine: what a run filling its memory pays the
// system besides its work, which no price can stand for (from well under a
// millisecond on bare hardware to 80 ms on a loaded virtual machine here).
// Measured once per process, at the first call.
std::chrono::nanoseconds fresh_memory_cpu_time();
// Takes budget_cpu_time() and fresh_memory_cpu_time() from a process of this
// build on this machine that has measured them (the engine, for the Lua
// worker it starts: worker.h), instead of measuring them again. Only before
// either is first read.
void adopt_cpu_calibration(std::chrono::nanoseconds budget, std::chrono::nanoseconds fresh_memory) noexcept;
// How many times budget_cpu_time() a run may spend. The CPU clock is a
// backstop, far above what any honest run spends (honest work costs at
// most about twice a plain loop's time per counted instruction, and a
// loaded machine up to three times as much CPU time for the same work), so
// that only work no price foresees meets it; the instruction budget decides
// every honest run.
inline constexpr std::int64_t kCpuBackstopFactor = 6;
// A run's own memory and the large blocks it keeps (block_cache.h) are
// each faulted in once at most: twice fresh_memory_cpu_time().
inline constexpr std::int64_t kFreshMemoryFactor = 2;
// The run's thread also does the host's work of handing data over (the
// package's lazy tables, filled as the script reads them) and collects it
// with the script's garbage: each this many bytes handed over add a budget's
// CPU time to the allowance, several times what handing them over costs.
inline constexpr std::size_t kHandedBytesPerBudget = 1024 * 1024;
// The CPU time a run may spend from its hook's installation, once
// `handed_bytes` bytes have been handed over to it, before its own checks
// end it (with the instruction limit's error): kCpuBackstopFactor times
// budget_cpu_time() for the run and as much again for every
// kHandedBytesPerBudget handed over, plus kFreshMemoryFactor times
// fresh_memory_cpu_time(). A run goes past it by at most the cost of the
// step under way; a process running runs where they can be stopped from
// outside stops them a little past it.
std::chrono::nanoseconds cpu_allowance(std::size_t handed_bytes) noexcept;
// Checks of the CPU allowance between two readings of the coarse clock.
inline constexpr int kTickReadPeriod = 8;
// Bytes the script's code may allocate for one instruction of the budget:
// allocating and filling this much takes about as long as a VM instruction.
// Only blocks of kChargedBlockSize bytes or more are charged: smaller ones
// (a short string, a small table, a call frame) are part of an
// instruction's ordinary cost. Handed-over data and the loading of the chunk
// are not charged.
inline constexpr std::size_t kAllocatedBytesPerInstruction = 64;
inline constexpr std::size_t kChargedBlockSize = 1024;
// Every object the script's code makes (a string, a table, a closure)
// costs this many instructions besides: allocating it, and collecting it
// later, take about as long.
inline constexpr std::uint64_t kInstructionsPerObject = 1;
// The object types Lua allocates (up to its prototypes).
inline constexpr int kLastObjectType = LUA_NUMTYPES + 1;
// Instructions an error caught by `pcall` or `xpcall` costs: raising and
// unwinding one takes about as long as this many instructions.
inline constexpr std::uint64_t kStepsPerCaughtError = 128;
// Slots of a table `next` may go through for one instruction of the
// budget, looking for the next key.
inline constexpr std::size_t kSlotsPerInstruction = 32;
// Bookkeeping cost charged for every text copied out of a run, on top of
// its bytes, so that many small copies are bounded too.
inline constexpr std::size_t kChargePerItem = 64;

// The longest text a run hands back whole: a finding's message, path or
// field (longer ones fail the run), or the text of its error (cut there).
inline constexpr std::size_t kMaxRunText = 64 * 1024;

// The hook's error, raised without position: its text, then the limit the
// run went past first.
inline constexpr std::string_view kLimitsMessage = "custom lint exceeded Lua execution limits";
inline constexpr std::string_view kInstructionLimitMessage =
    "custom lint exceeded Lua execution limits: more than 1000000 instructions";
inline constexpr std::string_view kWallClockLimitMessage =
    "custom lint exceeded Lua execution limits: more than 2 seconds";
static_assert(kInstructionBudget == 1'000'000 && kWallClockBudget == std::chrono::seconds(2),
              "the limit messages name the limits");
// The Lua layer's text of a failed allocation, which the cap refuses.
inline constexpr std::string_view kMemoryErrorText = "memory error: custom lint memory limit of 16 MiB reached";
static_assert(kMemoryLimit == 16 * 1024 * 1024, "kMemoryErrorText names the limit");
// What a script that catches the error of a refused allocation sees, as Lua
// words it.
inline constexpr std::string_view kNotEnoughMemory = "not enough memory";

// The clock a run measures its wall-clock budget by. Every run reads the
// monotonic clock, unless a test has given the runs it starts a clock it
// controls (`RunClockScope`), so that what it checks of the instruction
// budget or the memory cap can never lose a race with the time a busy
// machine takes. A run keeps the clock it started with.
using RunClock = std::chrono::steady_clock::time_point (*)() noexcept;
// The CPU time the calling thread has spent, which a run measures its CPU
// allowance by (the thread's CPU clock, unless a test gives another).
using RunCpuClock = std::chrono::nanoseconds (*)() noexcept;

// While one lives, every run started takes `clock` and `cpu_clock`. Scopes
// nest; they are meant for tests, one at a time.
class RunClockScope {
 public:
  RunClockScope(RunClock clock, RunCpuClock cpu_clock) noexcept;
  ~RunClockScope();
  RunClockScope(const RunClockScope&) = delete;
  RunClockScope& operator=(const RunClockScope&) = delete;

 private:
  RunClock outer_;
  RunCpuClock outer_cpu_;
};

// Globals assigned nil after the libraries are opened, in this order.
inline constexpr std::string_view kRemovedGlobals[] = {
    "os", "io", "package", "require", "dofile", "loadfile", "load", "collectgarbage", "debug"};

// What `getmetatable` gives for a table holding a JSON array, so a script
// tells arrays from objects (which have no metatable) without reaching the
// marker metatable itself.
inline constexpr std::string_view kArrayMarkerName = "array";

// Thrown by the panic handler instead of aborting the process.
class LuaPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Status `protect` returns when not even the call itself could be pushed.
// No error value is left on the stack in that case.
inline constexpr int kStackExhausted = -1000;

class LuaSandbox final : public BoundedLibraryControl {
 public:
  ~LuaSandbox() override;
  LuaSandbox(const LuaSandbox&) = delete;
  LuaSandbox& operator=(const LuaSandbox&) = delete;

  lua_State* state() const noexcept { return state_; }
  // The sandbox owning `L` (the main state or any of its threads).
  static LuaSandbox& of(lua_State* L) noexcept { return **static_cast<LuaSandbox**>(lua_getextraspace(L)); }

  // --- limits (BoundedLibraryControl) ---------------------------------
  // Past the budget, the next instruction trips the run.
  void add_instructions(std::uint64_t instructions) noexcept override;
  std::uint64_t instructions() const noexcept override { return instructions_; }
  std::uint64_t instruction_budget() const noexcept override { return kInstructionBudget; }
  // Past kWallClockBudget since the hook was installed, by the run's clock.
  bool out_of_time() const noexcept override;
  // As the bounded library checks a run, the CPU allowance included.
  bool past_limits() noexcept override;
  bool tripped() const noexcept override { return trip_ != Trip::kNone; }
  // Raises the error of the limit the run went past first: the memory cap
  // when an allocation was refused, else the instruction budget when the
  // counter is past it at the first trip, else the clock.
  [[noreturn]] void raise_limit_error(lua_State* L) override;
  // The Lua layer's text of a tripped run: "runtime error: " and the limits
  // error, or kMemoryErrorText when the memory cap tripped it.
  std::string trip_text() const;

  // --- memory ------------------------------------------------------------
  // Charges the slots `next` went through, one instruction per
  // kSlotsPerInstruction, the rest carried to the next call (so a whole
  // walk of a table costs its slots, however it is split).
  void charge_scanned_slots(std::size_t slots) noexcept {
    scanned_slots_ += slots;
    add_instructions(scanned_slots_ / kSlotsPerInstruction);
    scanned_slots_ %= kSlotsPerInstruction;
  }

  // Bytes the state holds now, charges and handed data included.
  std::size_t memory_used() const noexcept { return used_; }

  // While one lives, the state's allocations hand engine data to the script:
  // they are never refused for the cap (any block size), and what they grow
  // raises the state's ceiling by as much. Scopes nest.
  class HandoverScope {
   public:
    explicit HandoverScope(LuaSandbox& sandbox) noexcept : sandbox_(sandbox), outer_(sandbox.handing_over_) {
      sandbox_.handing_over_ = true;
    }
    ~HandoverScope() { sandbox_.handing_over_ = outer_; }
    HandoverScope(const HandoverScope&) = delete;
    HandoverScope& operator=(const HandoverScope&) = delete;

   private:
    LuaSandbox& sandbox_;
    bool outer_;
  };
  // Charges `bytes` plus kChargePerItem to the state's memory. Past the
  // limit it raises a Lua memory error in `L`. Call only where a Lua error
  // may be raised (inside `protect` or a host function), before copying.
  void charge(lua_State* L, std::size_t bytes);
  // Trips the run on the memory cap and raises a genuine Lua memory error
  // ("not enough memory") in `L`.
  [[noreturn]] static void raise_memory_error(lua_State* L);

  // --- protected host work -------------------------------------------------
  // Runs `body(L)` as a protected call with the top `nargs` values of the
  // stack as its arguments (at indices 1..nargs of its frame). `body`
  // returns void or, like a lua_CFunction, the number of values on its top
  // to return; `nresults` of them are left on the caller's stack. Returns
  // LUA_OK, or a Lua error status with the error value on top of the stack
  // (kStackExhausted: nothing pushed). Lua errors raised by `body` unwind
  // its frames; C++ exceptions are turned into Lua errors first.
  template <typename F>
  int protect(F&& body, int nargs = 0, int nresults = 0);

  // The Lua layer's text of a failed call: pops the error value (see
  // `protect`) and returns kMemoryErrorText, "syntax error:
  // " and the load message, the bare message of a host function error
  // (`raise_host_error`), or "runtime error: " and the value as text (see
  // `value_text`), escaped as script text.
  std::string failure_text(int status);

  // The result of a step that ran script code: nullopt on success, else the
  // step's text. A tripped run fails with `trip_text` whatever the step
  // returned (popping the error value, if any; results of a successful call
  // stay on the stack for the caller to drop).
  std::optional<std::string> step_result(int status);

  // The text of the value at `index` as an error message: a string as it is,
  // a number as `tostring` writes it, else what its `__tostring` returns when
  // that is a string; otherwise (also when `__tostring` fails or trips a
  // limit) "(error object is a {} value)". Escaped as script text
  // (script_text.h); a text whose escaped form passes kMaxRunText bytes
  // keeps what fits of it (whole characters and escapes) and ends in
  // " ... (truncated from {} bytes)", the size of the text before escaping.
  std::string value_text(int index);

  // Raises `message` as a Lua error without position, remembering it so that
  // a step ending with exactly this error reports the bare message.
  [[noreturn]] void raise_host_error(lua_State* L, std::string_view message);

  // Loads `source` as text (never a binary chunk) under `chunk_name` and runs
  // it; nullopt on success, else the step's text. Call inside `protect`.
  std::optional<std::string> execute(std::string_view source, const std::string& chunk_name);

  // Looks up the global `name` (honouring a metatable on the globals table)
  // and pushes it; nullopt on success, else the text of the failed lookup
  // (nothing pushed). Call inside `protect`.
  std::optional<std::string> push_global(std::string_view name);

  // Pushes the shared metatable that marks a table as a JSON array. A
  // script never sees it: `getmetatable` of an array gives kArrayMarkerName,
  // and the metatable cannot be changed or replaced.
  void push_array_marker();

  // The hook's prices of instructions, and what they read of the state.
  const InstructionPricer& pricer() const noexcept { return pricer_; }

 private:
  friend error::Result<std::unique_ptr<LuaSandbox>> make_sandbox(bool calibrating);
  friend error::Result<std::unique_ptr<LuaSandbox>> custom_lint_lua();
  friend std::chrono::nanoseconds budget_cpu_time();
  LuaSandbox() = default;

  enum class Trip : std::uint8_t { kNone, kInstructions, kClock, kMemory };

  static void* allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept;
  // Whether `growth` more bytes stay within the cap.
  bool fits(std::size_t growth) const noexcept;
  // Reallocates `block` (holding `held` bytes) to `size` bytes, large
  // blocks through the thread's BlockCache.
  void* resize(void* block, std::size_t held, std::size_t size) noexcept;
  // Charges the script's allocation that grew a block to `size` by
  // `growth` bytes; `kind` is the type of a new object, else LUA_TNONE.
  void charge_allocation(int kind, std::size_t size, std::size_t growth) noexcept;

  static void count_hook(lua_State* L, lua_Debug* ar);
  // Whether the run has spent its CPU allowance, reading the CPU clock when
  // it is due (see the header comment); past the allowance, the run is
  // charged the rest of its instruction budget.
  bool spent_cpu_allowance() noexcept;
  // Measures budget_cpu_time() in a state of its own, which no clock stops.
  static std::chrono::nanoseconds measure_budget_cpu_time();

  template <typename F>
  static int trampoline(lua_State* L);

  lua_State* state_ = nullptr;
  std::size_t used_ = 0;
  // Bytes grown inside handover scopes; the ceiling is limit_ plus these.
  std::size_t handed_ = 0;
  bool handing_over_ = false;
  // No limit while the state is being built; kMemoryLimit from then on.
  std::size_t limit_ = static_cast<std::size_t>(-1);
  // Whether growth is charged to the instruction counter: from the hook's
  // installation on, except while the chunk loads; bytes below one
  // instruction's worth wait in allocated_.
  bool charging_allocations_ = false;
  std::size_t allocated_ = 0;
  std::size_t scanned_slots_ = 0;
  std::uint64_t instructions_ = 0;
  // The counter value at which the hook reads the clock next.
  std::uint64_t next_clock_check_ = 0;
  RunClock clock_ = nullptr;
  std::chrono::steady_clock::time_point hook_installed_at_{};
  RunCpuClock cpu_clock_ = nullptr;
  std::chrono::nanoseconds cpu_at_hook_{};
  // cpu_allowance's parts, read when the state is made (the calibrating
  // state has none: its clocks stand still).
  std::chrono::nanoseconds budget_cpu_{};
  std::chrono::nanoseconds fresh_memory_cpu_{};
  // The counter value and the coarse clock's reading (in its ticks) at which
  // the CPU clock is read next.
  std::uint64_t next_cpu_check_ = 0;
  std::int64_t cpu_checked_tick_ = 0;
  // Checks left until the coarse clock is read again.
  int until_tick_read_ = kTickReadPeriod;
  Trip trip_ = Trip::kNone;
  // A growth was refused for the cap, and the same request has not
  // succeeded since (Lua retries it after an emergency collection).
  bool refusal_pending_ = false;
  struct Request {
    void* block = nullptr;
    std::size_t old_size = 0;
    std::size_t new_size = 0;
    bool operator==(const Request&) const = default;
  };
  Request refused_;
  InstructionPricer pricer_;
  std::optional<std::string> host_error_;
};

// Builds a new sandboxed state: the base, table, string, utf8 and math
// libraries (with the bounded library's functions and `print`, a `setmetatable`
// that refuses `__gc`, an `xpcall` whose handler runs after unwinding, the
// base functions that fill lazy tables first (lazy_json.h), and no
// `string.dump`, since bytecode is never loaded), the protected array
// marker, the memory limit, the nine globals removed, the hook installed
// with the clocks of the current RunClockScope (the monotonic clock and the
// thread's CPU clock). Errors:
// "failed to prepare custom lint VM: {}", "failed to set custom lint memory
// limit: {}", "failed to restrict custom lint global {}: {}".
error::Result<std::unique_ptr<LuaSandbox>> custom_lint_lua();

// The label a lint file's chunk runs under: the path's normal components
// from the last one named "lint" on ("vendor/lint/x/y.lua" -> "lint/x/y.lua"),
// else "lint/" and the file name, else "lint/custom.lua". Lossy UTF-8.
std::string safe_lua_chunk_label(std::string_view path);
// "=" followed by the label, so Lua messages show the label as the source.
std::string lua_chunk_name(std::string_view path);

// The type name of the value at `index`: "nil", "boolean", "lightuserdata",
// "integer", "number", "string", "table", "function", "userdata", "thread".
std::string_view lua_value_type_name(lua_State* L, int index);

// "error converting Lua {type} to {target}", with " ({detail})" when given.
std::string conversion_error(std::string_view type_name, std::string_view target, std::string_view detail = {});

// Runs a host function body so that no C++ exception of its own crosses the
// Lua frame that called it: std::bad_alloc becomes a Lua memory error, any
// other std::exception a Lua error carrying its what(). Lua's own errors
// pass through untouched.
template <typename F>
int call_host(lua_State* L, F& body) {
  bool out_of_memory = false;
  // The message is copied out of the handler: raising from inside it would
  // throw while the caught exception is still alive.
  char message[256] = {};
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, lua_State*>>) {
      body(L);
      return 0;
    } else {
      return body(L);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception& e) {
    std::strncpy(message, e.what(), sizeof message - 1);
  }
  if (out_of_memory) LuaSandbox::raise_memory_error(L);
  lua_pushstring(L, message);
  return lua_error(L);
}

// ---------------------------------------------------------------------------

template <typename F>
int LuaSandbox::trampoline(lua_State* L) {
  auto& body = *static_cast<F*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  return call_host(L, body);
}

template <typename F>
int LuaSandbox::protect(F&& body, int nargs, int nresults) {
  using Body = std::remove_reference_t<F>;
  if (!lua_checkstack(state_, 2 + nresults)) return kStackExhausted;
  lua_pushcfunction(state_, &LuaSandbox::trampoline<Body>);
  lua_pushlightuserdata(state_, const_cast<void*>(static_cast<const void*>(&body)));
  if (nargs > 0) lua_rotate(state_, -(nargs + 2), 2);
  return lua_pcall(state_, nargs + 1, nresults, 0);
}

}  // namespace vesnar::lua_lint
