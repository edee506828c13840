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
//   - CPU time: whatever a run's instructions cost, its thread may spend at
//     most kCpuAllowance of CPU time from the hook's installation, the time
//     its instruction budget stands for, and kCpuPerHandedByte more for
//     every byte handed over to it. Past it the run is charged the
//     rest of its budget, so it ends with the budget's message (the hook
//     and the bounded library's checks read the thread's CPU clock once a
//     kHookPeriod of counted instructions and whenever the coarse
//     monotonic clock, looked at every kTickReadPeriod-th check, has
//     ticked since the last reading, a few milliseconds apart). So
//     instructions whose work no price foresees (a key looked up
//     along a long `__index` chain or a long chain of Lua's hash, `next`
//     over emptied slots, an error naming its function among many globals,
//     text built in fresh pages) end the run within milliseconds of the
//     allowance; honest runs stay far below it;
//   - work a single instruction or library call does in proportion to its
//     input is charged to the same counter: the bytes an instruction is
//     about to compare (long strings compared or used as table keys, priced
//     by the hook before the instruction runs: `instruction_steps`), the
//     bounded library's steps (bounded_library.h), and the bytes of every
//     block of 1 KiB or more the script's code allocates, at
//     kAllocatedBytesPerInstruction (a long concatenation, `string.rep`, a
//     large table's growth). A charge that takes the counter past the
//     budget makes the very next instruction trip (or the instruction
//     charged not start), so the clock is only the last resort.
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
#include "lua_lint/bounded_library.h"

namespace vesnar::lua_lint {

// Fixed limits of every state.
inline constexpr std::size_t kMemoryLimit = 16 * 1024 * 1024;
// Counted instructions between two readings of the clock.
inline constexpr int kHookPeriod = 1'000;
inline constexpr std::uint64_t kInstructionBudget = 1'000'000;
inline constexpr std::chrono::seconds kWallClockBudget{2};
// The CPU time the instruction budget stands for: a plain loop spends the
// budget in 13 ms of CPU time on an idle machine here, and in up to 35 ms
// on the same machine loaded four times over (bench/lua_limits,
// plain_loop); the allowance leaves room beyond that, while 40 runs
// spending it still end within about 3 seconds. A run goes past it by at
// most the cost of the call under way (texts built in fresh pages: up to
// a few tens of milliseconds on a loaded machine).
inline constexpr std::chrono::milliseconds kCpuAllowance{60};
// The run's thread also does the host's work of handing data over (the
// package's lazy tables, filled as the script reads them) and collects it
// with the script's garbage: each byte handed over adds this much to the
// allowance, a few times what it costs here (a rule reading 10,000
// variables hands over about 7 MB).
inline constexpr std::chrono::nanoseconds kCpuPerHandedByte{20};
// The CPU time a run may spend from its hook's installation, once
// `handed_bytes` bytes have been handed over to it, before its own checks
// end it: kCpuAllowance plus kCpuPerHandedByte a byte. A worker process stops
// a run a little past it from outside (worker.h), for the work of a single
// step that no check sees.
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

 private:
  friend error::Result<std::unique_ptr<LuaSandbox>> custom_lint_lua();
  LuaSandbox() = default;

  enum class Trip : std::uint8_t { kNone, kInstructions, kClock, kMemory };

  static void* allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept;
  // Whether `growth` more bytes stay within the cap.
  bool fits(std::size_t growth) const noexcept;

  static void count_hook(lua_State* L, lua_Debug* ar);
  // Whether the run has spent its CPU allowance, reading the CPU clock when
  // it is due (see the header comment); past the allowance, the run is
  // charged the rest of its instruction budget.
  bool spent_cpu_allowance() noexcept;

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
  std::uint64_t instructions_ = 0;
  // The counter value at which the hook reads the clock next.
  std::uint64_t next_clock_check_ = 0;
  RunClock clock_ = nullptr;
  std::chrono::steady_clock::time_point hook_installed_at_{};
  RunCpuClock cpu_clock_ = nullptr;
  std::chrono::nanoseconds cpu_at_hook_{};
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
  // While a chunk loads; the largest string block made meanwhile bounds
  // the size of every constant and name of the run's code.
  bool loading_ = false;
  std::size_t longest_constant_ = 0;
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
