// The sandboxed state: allocator, hook, library set-up, error texts, chunk
// names. Invariant: the allocator and the hook see the LuaSandbox through
// the allocator's user data and the main thread's extra space; the sandbox
// outlives its state (the destructor closes the state first).
#include "lua_lint/sandbox.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lua_lint/lazy_json.h"
#include "lua_lint/script_text.h"
#include "platform/text/utf8.h"

namespace vesnar::lua_lint {

error::Result<std::unique_ptr<LuaSandbox>> make_sandbox(bool calibrating);

namespace {

int panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  throw LuaPanic(message != nullptr ? message : "unprotected error in the Lua state");
}

constexpr const char* kGcRefusal = "__gc metamethods are not allowed in custom lint";
constexpr const char* kErrorInErrorHandling = "error in error handling";

// setmetatable(table, metatable) as the base library defines it, except that
// a metatable holding __gc is refused: Lua runs finalizers with hooks off,
// so a looping __gc would hang the run (even closing a finished state). A
// metatable holding __mode is refused too (the field can never be written
// into a table afterwards: instruction_price.h), so no table is weak.
int sandbox_setmetatable(lua_State* L) {
  int type = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
  // The metatable of a lazy table is its contents.
  fill_lazy_table(L, 1);
  if (type == LUA_TTABLE) {
    fill_lazy_table(L, 2);
    struct Refused {
      const char* field;
      const char* message;
    };
    for (const Refused refused : {Refused{"__gc", kGcRefusal}, Refused{"__mode", kModeRefusal}}) {
      lua_pushstring(L, refused.field);
      const bool present = lua_rawget(L, 2) != LUA_TNIL;
      lua_pop(L, 1);
      if (present) return luaL_error(L, "%s", refused.message);
    }
  }
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// An error caught costs the run what raising and unwinding it takes
// (kStepsPerCaughtError): otherwise a loop catching errors would spend
// far more time than its instructions stand for.
void charge_caught_error(lua_State* L) { LuaSandbox::of(L).add_instructions(kStepsPerCaughtError); }

// pcall(f, ...) as the stock one (no coroutine can yield across it here),
// charging the error it catches.
int sandbox_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushboolean(L, 1);
  lua_insert(L, 1);  // true, f, args...
  const int status = lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 0);
  if (status == LUA_OK) return lua_gettop(L);
  charge_caught_error(L);
  lua_pushboolean(L, 0);
  lua_rotate(L, -2, 1);
  return 2;
}

// xpcall(f, handler, ...) returning as the stock one, but the handler runs
// after the failed call has unwound, as an ordinary protected call under the
// hook. (Lua runs a message handler for an error raised in the hook with
// hooks off, so a looping handler would never be stopped.) A failing handler
// gives false and "error in error handling"; it is not called again.
int sandbox_xpcall(lua_State* L) {
  int count = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  luaL_checkstack(L, 3, nullptr);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 1);  // f, handler, f, args...
  int status = lua_pcall(L, count - 2, LUA_MULTRET, 0);
  if (status == LUA_OK) {
    lua_pushboolean(L, 1);
    lua_replace(L, 2);  // f, true, results...
    return lua_gettop(L) - 1;
  }
  // f, handler, error
  charge_caught_error(L);
  if (status == LUA_ERRMEM) {
    // As the stock xpcall: no handler for a memory error.
    lua_pushboolean(L, 0);
    lua_rotate(L, -2, 1);
    return 2;
  }
  lua_pushvalue(L, 2);
  lua_rotate(L, -2, 1);  // f, handler, handler, error
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    lua_pushboolean(L, 0);
    lua_pushstring(L, kErrorInErrorHandling);
    return 2;
  }
  lua_pushboolean(L, 0);
  lua_rotate(L, -2, 1);
  return 2;
}

// Keys (by address) in the registry: the array marker metatable, and the
// texts a tripped run raises, made with the state so that raising them
// allocates nothing (a full heap cannot turn them into memory errors).
const char kArrayMarkerKey = 0;
const char kInstructionLimitKey = 0;
const char kWallClockLimitKey = 0;
const char kNotEnoughMemoryKey = 0;

void anchor_text(lua_State* L, const char* key, std::string_view text) {
  lua_pushlstring(L, text.data(), text.size());
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

std::chrono::steady_clock::time_point monotonic_now() noexcept { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The coarse monotonic clock, in nanoseconds that move a few milliseconds
// at a time: a read costs a few nanoseconds, where the thread's CPU clock
// is a system call, so the checks of a run read this one (every
// kTickReadPeriod-th check: even a few nanoseconds before every instruction
// would slow a plain loop by half) and that one when this one has moved.
std::int64_t coarse_tick() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::atomic<RunClock> run_clock{&monotonic_now};
std::atomic<RunCpuClock> run_cpu_clock{&thread_cpu_time};

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

void open_libraries(lua_State* L) {
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  // Bytecode can never be loaded here (sources load as text only), so the
  // one function that makes it goes too.
  lua_pushnil(L);
  lua_setfield(L, -4, "dump");  // the string table, under utf8, math and the nil
  lua_pop(L, 5);
  lua_pushcfunction(L, sandbox_setmetatable);
  lua_setglobal(L, "setmetatable");
  lua_pushcfunction(L, sandbox_xpcall);
  lua_setglobal(L, "xpcall");
  lua_pushcfunction(L, sandbox_pcall);
  lua_setglobal(L, "pcall");
  // The marker is protected: getmetatable gives its name, setmetatable
  // refuses to replace it, so a script can never add a field (a __gc) that
  // arrays converted later would carry.
  lua_createtable(L, 0, 1);
  lua_pushlstring(L, kArrayMarkerName.data(), kArrayMarkerName.size());
  lua_setfield(L, -2, "__metatable");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey);
  anchor_text(L, &kInstructionLimitKey, kInstructionLimitMessage);
  anchor_text(L, &kWallClockLimitKey, kWallClockLimitMessage);
  anchor_text(L, &kNotEnoughMemoryKey, kNotEnoughMemory);
  install_lazy_json(L);
}

// Replaces the registry's table of loaded libraries with copies holding
// their functions as the state starts. Lua names a function an argument
// error blames by searching that table's libraries for it; the libraries
// themselves are the script's to grow (100,000 globals, or as many fields
// in `string`), which would make every such error search them all.
void snapshot_loaded_libraries(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  const int loaded = lua_gettop(L);
  lua_newtable(L);
  const int copies = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, loaded) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
      const int library = lua_gettop(L);
      lua_newtable(L);
      lua_pushnil(L);
      while (lua_next(L, library) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
          lua_pushvalue(L, -2);
          lua_insert(L, -2);
          lua_rawset(L, -4);
        } else {
          lua_pop(L, 1);
        }
      }
      lua_pushvalue(L, -3);  // the library's name
      lua_insert(L, -2);
      lua_rawset(L, copies);
    }
    lua_pop(L, 1);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pop(L, 1);
}

// cpu_allowance for these parts, saturating.
std::chrono::nanoseconds allowance_for(std::chrono::nanoseconds budget, std::chrono::nanoseconds fresh_memory,
                                       std::size_t handed_bytes) noexcept {
  const double budgets = 1.0 + static_cast<double>(handed_bytes) / static_cast<double>(kHandedBytesPerBudget);
  const double allowance = static_cast<double>(kCpuBackstopFactor) * static_cast<double>(budget.count()) * budgets +
                           static_cast<double>(kFreshMemoryFactor) * static_cast<double>(fresh_memory.count());
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  return std::chrono::nanoseconds(allowance >= static_cast<double>(kMax) ? kMax
                                                                          : static_cast<std::int64_t>(allowance));
}

// The costliest honest work (see budget_cpu_time): texts, tables and
// formatted numbers, for about a quarter of the budget (its first run pays
// for the measurement inside its own time limits; 7,500 rounds fill the
// table and replace most of it, as a whole budget of this work does).
constexpr const char* kCostliestHonestWork = R"(
local t, n = {}, 0
while n < 7500 do
  n = n + 1
  local k = 'key' .. n .. ':' .. (n * 2)
  t[n % 4096 + 1] = {name = k, size = #string.format('%d-%s', n, k)}
end
)";

std::chrono::nanoseconds stopped_cpu_clock() noexcept { return {}; }
std::chrono::steady_clock::time_point stopped_clock() noexcept { return {}; }

}  // namespace

std::chrono::nanoseconds LuaSandbox::measure_budget_cpu_time() {
  auto made = make_sandbox(true);
  if (!made) return std::chrono::milliseconds(100);
  LuaSandbox& sandbox = **made;
  const auto started = thread_cpu_time();
  sandbox.protect([&](lua_State*) { sandbox.execute(kCostliestHonestWork, "=calibration"); });
  const auto spent = thread_cpu_time() - started;
  // The instructions it took stand for a whole budget in proportion.
  const auto instructions = std::max<std::uint64_t>(std::min(sandbox.instructions(), kInstructionBudget), 1);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<double>(spent.count()) * static_cast<double>(kInstructionBudget) / static_cast<double>(instructions)));
}

namespace {
// Set by adopt_cpu_calibration, before the first reading.
std::optional<std::chrono::nanoseconds> adopted_budget_cpu;
std::optional<std::chrono::nanoseconds> adopted_fresh_memory_cpu;
}  // namespace

void adopt_cpu_calibration(std::chrono::nanoseconds budget, std::chrono::nanoseconds fresh_memory) noexcept {
  adopted_budget_cpu = budget;
  adopted_fresh_memory_cpu = fresh_memory;
}

std::chrono::nanoseconds budget_cpu_time() {
  static const std::chrono::nanoseconds measured =
      adopted_budget_cpu ? *adopted_budget_cpu : LuaSandbox::measure_budget_cpu_time();
  return measured;
}

std::chrono::nanoseconds fresh_memory_cpu_time() {
  static const std::chrono::nanoseconds measured = adopted_fresh_memory_cpu ? *adopted_fresh_memory_cpu : [] {
    const auto started = thread_cpu_time();
    void* pages = mmap(nullptr, kMemoryLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return std::chrono::nanoseconds(std::chrono::milliseconds(100));
    const long page = sysconf(_SC_PAGESIZE);
    auto* bytes = static_cast<volatile unsigned char*>(pages);
    for (std::size_t at = 0; at < kMemoryLimit; at += static_cast<std::size_t>(page > 0 ? page : 4096)) bytes[at] = 1;
    munmap(pages, kMemoryLimit);
    return thread_cpu_time() - started;
  }();
  return measured;
}

std::chrono::nanoseconds cpu_allowance(std::size_t handed_bytes) noexcept {
  return allowance_for(budget_cpu_time(), fresh_memory_cpu_time(), handed_bytes);
}

// ---------------------------------------------------------------------------
// Allocator and hook

namespace {

// Frees a block of `held` bytes; a large one goes back to the thread's cache.
void free_block(void* block, std::size_t held) noexcept {
  if (held >= kLargeBlock) {
    thread_block_cache().give(block);
  } else {
    std::free(block);
  }
}

}  // namespace

void* LuaSandbox::allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept {
  auto* sandbox = static_cast<LuaSandbox*>(ud);
  // With no block, old_size tells the kind of object, not a size.
  std::size_t held = block != nullptr ? old_size : 0;
  if (new_size == 0) {
    free_block(block, held);
    sandbox->used_ -= held;
    return nullptr;
  }
  // One block above the cap is refused even while the state is built
  // (raise_memory_error relies on it); data handed over is never refused.
  if (new_size > held && !sandbox->handing_over_ && (new_size > kMemoryLimit || !sandbox->fits(new_size - held))) {
    // Lua may collect and ask again; unless that very request then grows,
    // the allocation failed for good at the script's next instruction.
    sandbox->refusal_pending_ = sandbox->limit_ != kNoLimit;
    sandbox->refused_ = Request{block, old_size, new_size};
    return nullptr;
  }
  // Lua's retry of a refused request, after its emergency collection.
  const bool retry = sandbox->refusal_pending_ && sandbox->refused_ == Request{block, old_size, new_size};
  void* moved = sandbox->resize(block, held, new_size);
  if (moved == nullptr) {
    // Lua requires that a shrink never fails: keep the larger block.
    if (new_size <= held) {
      sandbox->used_ = sandbox->used_ - held + new_size;
      return block;
    }
    return nullptr;
  }
  if (new_size > held) {
    // Another block growing meanwhile (a C function run as the error
    // unwinds) leaves the refusal standing.
    if (retry) sandbox->refusal_pending_ = false;
    if (sandbox->handing_over_) {
      sandbox->handed_ += new_size - held;
    } else if (sandbox->charging_allocations_) {
      sandbox->charge_allocation(block == nullptr ? old_size : LUA_TNONE, new_size, new_size - held);
    }
  }
  sandbox->used_ = sandbox->used_ - held + new_size;
  return moved;
}

void LuaSandbox::charge_allocation(int kind, std::size_t size, std::size_t growth) noexcept {
  // A new object: with no block, Lua passes the object's type.
  if (kind >= LUA_TSTRING && kind <= kLastObjectType) add_instructions(kInstructionsPerObject);
  if (size < kChargedBlockSize) return;
  allocated_ += growth;
  if (allocated_ >= kAllocatedBytesPerInstruction) {
    add_instructions(allocated_ / kAllocatedBytesPerInstruction);
    allocated_ %= kAllocatedBytesPerInstruction;
  }
}

void* LuaSandbox::resize(void* block, std::size_t held, std::size_t size) noexcept {
  // A large block is served from the state's own large blocks when it is
  // made, or grows past what its block holds.
  if (size < kLargeBlock || (block != nullptr && malloc_usable_size(block) >= size)) return std::realloc(block, size);
  void* moved = thread_block_cache().take(size);
  if (moved == nullptr || block == nullptr) return moved;
  std::memcpy(moved, block, std::min(held, size));
  free_block(block, held);
  return moved;
}

bool LuaSandbox::fits(std::size_t growth) const noexcept {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t ceiling = handed_ > kMax - limit_ ? kMax : limit_ + handed_;
  return used_ <= ceiling && growth <= ceiling - used_;
}

void LuaSandbox::count_hook(lua_State* L, lua_Debug* ar) {
  LuaSandbox& sandbox = of(L);
  if (sandbox.trip_ != Trip::kNone || sandbox.refusal_pending_) [[unlikely]] {
    if (sandbox.trip_ == Trip::kNone) sandbox.trip_ = Trip::kMemory;
    sandbox.raise_limit_error(L);
  }
  // The instruction about to run counts before it runs, with what its
  // operands' bytes cost: one charged past the budget never starts.
  sandbox.add_instructions(1 + sandbox.pricer_.steps(L, ar));
  // The counter is checked before the clocks; the wall clock is read once a
  // period.
  if (sandbox.instructions_ > kInstructionBudget || sandbox.spent_cpu_allowance()) sandbox.raise_limit_error(L);
  if (sandbox.instructions_ >= sandbox.next_clock_check_) {
    sandbox.next_clock_check_ = sandbox.instructions_ + kHookPeriod;
    if (sandbox.out_of_time()) sandbox.raise_limit_error(L);
  }
}

bool LuaSandbox::spent_cpu_allowance() noexcept {
  if (instructions_ < next_cpu_check_ && --until_tick_read_ > 0) return false;
  until_tick_read_ = kTickReadPeriod;
  // A run on a clock of a test's ticks by that clock alone.
  const std::int64_t tick = clock_ == &monotonic_now ? coarse_tick() : clock_().time_since_epoch().count();
  if (instructions_ < next_cpu_check_ && tick == cpu_checked_tick_) return false;
  next_cpu_check_ = instructions_ + kHookPeriod;
  cpu_checked_tick_ = tick;
  if (cpu_clock_() - cpu_at_hook_ <= allowance_for(budget_cpu_, fresh_memory_cpu_, handed_)) return false;
  instructions_ = std::max(instructions_, kInstructionBudget + 1);
  return true;
}

bool LuaSandbox::out_of_time() const noexcept { return clock_() - hook_installed_at_ > kWallClockBudget; }

bool LuaSandbox::past_limits() noexcept {
  return tripped() || instructions_ > kInstructionBudget || spent_cpu_allowance() || out_of_time();
}

void LuaSandbox::add_instructions(std::uint64_t instructions) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  instructions_ = instructions > kMax - instructions_ ? kMax : instructions_ + instructions;
}

void LuaSandbox::raise_limit_error(lua_State* L) {
  if (trip_ == Trip::kNone) trip_ = instructions_ > kInstructionBudget ? Trip::kInstructions : Trip::kClock;
  const char* text = trip_ == Trip::kMemory        ? &kNotEnoughMemoryKey
                     : trip_ == Trip::kInstructions ? &kInstructionLimitKey
                                                    : &kWallClockLimitKey;
  lua_rawgetp(L, LUA_REGISTRYINDEX, text);
  lua_error(L);
  std::abort();  // lua_error never returns
}

std::string LuaSandbox::trip_text() const {
  switch (trip_) {
    case Trip::kMemory:
      return std::string(kMemoryErrorText);
    case Trip::kInstructions:
      return fmt::format("runtime error: {}", kInstructionLimitMessage);
    case Trip::kClock:
      return fmt::format("runtime error: {}", kWallClockLimitMessage);
    case Trip::kNone:
      break;
  }
  return fmt::format("runtime error: {}", kLimitsMessage);
}

void LuaSandbox::charge(lua_State* L, std::size_t bytes) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  std::size_t cost = bytes > kMax - kChargePerItem ? kMax : bytes + kChargePerItem;
  // Garbage not yet collected would otherwise count against the copy, as an
  // allocation gets an emergency collection before it fails.
  if (!fits(cost)) lua_gc(L, LUA_GCCOLLECT);
  if (!fits(cost)) raise_memory_error(L);
  used_ += cost;
}

void LuaSandbox::raise_memory_error(lua_State* L) {
  // The allocator refuses any single block above the cap outside a handover
  // (whose scope is restored as the error unwinds it), so this raises Lua's
  // own memory error (after an emergency collection), tripping the run.
  LuaSandbox& sandbox = of(L);
  sandbox.handing_over_ = false;
  if (sandbox.trip_ == Trip::kNone) sandbox.trip_ = Trip::kMemory;
  lua_newuserdatauv(L, kMemoryLimit + 1, 0);
  // Not reached unless the allocator changed; keep the promise anyway.
  lua_pushliteral(L, "not enough memory");
  lua_error(L);
  std::abort();
}

LuaSandbox::~LuaSandbox() {
  if (state_ != nullptr) lua_close(state_);
}

// ---------------------------------------------------------------------------
// Texts of failures


namespace {

// An error text as a message may quote it: escaped as script text, cut
// (between characters or escapes) where it would pass kMaxRunText bytes,
// with a note of how long the text was.
std::string bounded_error_text(std::string_view bytes) {
  std::string text;
  text.reserve(std::min(bytes.size(), kMaxRunText));
  const bool whole = put_script_text(bytes, [&text](std::string_view unit) {
    if (text.size() + unit.size() > kMaxRunText) return false;
    text += unit;
    return true;
  });
  if (whole) return text;
  return fmt::format("{} ... (truncated from {} bytes)", text, bytes.size());
}

}  // namespace

std::string LuaSandbox::value_text(int index) {
  index = lua_absindex(state_, index);
  int type = lua_type(state_, index);
  if (type == LUA_TSTRING) {
    std::size_t size = 0;
    const char* bytes = lua_tolstring(state_, index, &size);
    return bounded_error_text(std::string_view(bytes, size));
  }
  std::optional<std::string> text;
  if (!lua_checkstack(state_, 1)) return fmt::format("(error object is a {} value)", lua_value_type_name(state_, index));
  lua_pushvalue(state_, index);
  int status = protect(
      [&](lua_State* L) {
        if (lua_type(L, 1) == LUA_TNUMBER) {
          // tostring of a number: converts the copy in place.
          std::size_t size = 0;
          const char* bytes = lua_tolstring(L, 1, &size);
          text.emplace(bytes, size);
          return;
        }
        if (luaL_getmetafield(L, 1, "__tostring") == LUA_TNIL) return;
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
        if (lua_type(L, -1) == LUA_TSTRING) {
          std::size_t size = 0;
          const char* bytes = lua_tolstring(L, -1, &size);
          text.emplace(bytes, size);
        }
      },
      1);
  if (status != LUA_OK) {
    if (status != kStackExhausted) lua_pop(state_, 1);
    text.reset();
  }
  if (!text) return fmt::format("(error object is a {} value)", lua_value_type_name(state_, index));
  return bounded_error_text(*text);
}

std::string LuaSandbox::failure_text(int status) {
  if (status == kStackExhausted || status == LUA_ERRMEM) {
    if (status == LUA_ERRMEM) lua_pop(state_, 1);
    return std::string(kMemoryErrorText);
  }
  bool host_message = false;
  if (status == LUA_ERRRUN && host_error_ && lua_type(state_, -1) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* bytes = lua_tolstring(state_, -1, &size);
    host_message = std::string_view(bytes, size) == *host_error_;
  }
  std::string text = value_text(-1);
  lua_pop(state_, 1);
  if (host_message) return text;
  if (status == LUA_ERRSYNTAX) return "syntax error: " + text;
  return "runtime error: " + text;
}

std::optional<std::string> LuaSandbox::step_result(int status) {
  if (tripped()) {
    if (status != LUA_OK && status != kStackExhausted) lua_pop(state_, 1);
    return trip_text();
  }
  if (status == LUA_OK) return std::nullopt;
  return failure_text(status);
}

void LuaSandbox::raise_host_error(lua_State* L, std::string_view message) {
  host_error_.emplace(message);
  lua_pushlstring(L, message.data(), message.size());
  lua_error(L);
  std::abort();
}

// ---------------------------------------------------------------------------
// Steps

std::optional<std::string> LuaSandbox::execute(std::string_view source, const std::string& chunk_name) {
  if (!lua_checkstack(state_, 1)) return std::string(kMemoryErrorText);
  // Compiling is not the script's work: its memory counts, its bytes do not
  // cost instructions (a plain loop trips exactly at the budget).
  const bool charging = std::exchange(charging_allocations_, false);
  int status = luaL_loadbufferx(state_, source.data(), source.size(), chunk_name.c_str(), "t");
  charging_allocations_ = charging;
  if (status != LUA_OK) return step_result(status);
  return step_result(lua_pcall(state_, 0, 0, 0));
}

std::optional<std::string> LuaSandbox::push_global(std::string_view name) {
  int status = protect(
      [&](lua_State* L) {
        lua_pushglobaltable(L);
        lua_pushlstring(L, name.data(), name.size());
        lua_gettable(L, -2);
        return 1;
      },
      0, 1);
  if (auto failure = step_result(status)) {
    if (status == LUA_OK) lua_pop(state_, 1);
    return failure;
  }
  return std::nullopt;
}

void LuaSandbox::push_array_marker() { lua_rawgetp(state_, LUA_REGISTRYINDEX, &kArrayMarkerKey); }

// ---------------------------------------------------------------------------
// Building a state

error::Result<std::unique_ptr<LuaSandbox>> custom_lint_lua() {
  // Measured before the first state is made, outside it.
  const auto budget = budget_cpu_time();
  const auto fresh_memory = fresh_memory_cpu_time();
  auto made = make_sandbox(false);
  if (made) {
    (*made)->budget_cpu_ = budget;
    (*made)->fresh_memory_cpu_ = fresh_memory;
  }
  return made;
}

error::Result<std::unique_ptr<LuaSandbox>> make_sandbox(bool calibrating) {
  std::unique_ptr<LuaSandbox> sandbox(new LuaSandbox());
  // The calibrating state's clocks stand still, and its allowance is never
  // reached.
  sandbox->budget_cpu_ = std::chrono::nanoseconds::max() / (2 * kCpuBackstopFactor);
  try {
    lua_State* L = lua_newstate(&LuaSandbox::allocate, sandbox.get());
    // No cap applies yet: the system refused the state's first block.
    if (L == nullptr) return error::fail("failed to prepare custom lint VM: memory error: not enough memory");
    sandbox->state_ = L;
    *static_cast<LuaSandbox**>(lua_getextraspace(L)) = sandbox.get();
    lua_atpanic(L, &panic);
    // Nothing built here is garbage: collecting while building only walks it.
    lua_gc(L, LUA_GCSTOP);

    int status = sandbox->protect([](lua_State* L) { open_libraries(L); });
    if (status != LUA_OK) return error::failf("failed to prepare custom lint VM: {}", sandbox->failure_text(status));
    if (auto installed = install_bounded_library(L, *sandbox); !installed) {
      return error::failf("failed to prepare custom lint VM: {}", installed.error().message);
    }
    status = sandbox->protect([&](lua_State* L) {
      sandbox->pricer_.prepare(L);
      snapshot_loaded_libraries(L);
    });
    if (status != LUA_OK) return error::failf("failed to prepare custom lint VM: {}", sandbox->failure_text(status));
    // Lua seeds the generator from the time and an address; a run starts
    // from the fixed seed instead, so the same script on the same package
    // reports the same on every run.
    status = sandbox->protect([](lua_State* L) {
      lua_getglobal(L, LUA_MATHLIBNAME);
      lua_getfield(L, -1, "randomseed");
      lua_call(L, 0, 0);
    });
    if (status != LUA_OK) return error::failf("failed to prepare custom lint VM: {}", sandbox->failure_text(status));

    // From here on every allocation counts against the cap.
    sandbox->limit_ = kMemoryLimit;
    if (sandbox->used_ > sandbox->limit_) {
      return error::failf("failed to set custom lint memory limit: {}", kMemoryErrorText);
    }

    for (std::string_view name : kRemovedGlobals) {
      status = sandbox->protect([&](lua_State* L) {
        lua_pushnil(L);
        lua_setglobal(L, std::string(name).c_str());
      });
      if (status != LUA_OK) {
        return error::failf("failed to restrict custom lint global {}: {}", name, sandbox->failure_text(status));
      }
    }

    sandbox->clock_ = calibrating ? &stopped_clock : run_clock.load();
    sandbox->cpu_clock_ = calibrating ? &stopped_cpu_clock : run_cpu_clock.load();
    sandbox->hook_installed_at_ = sandbox->clock_();
    sandbox->cpu_at_hook_ = sandbox->cpu_clock_();
    sandbox->cpu_checked_tick_ = sandbox->clock_ == &monotonic_now ? coarse_tick() : 0;
    sandbox->instructions_ = 0;
    sandbox->next_clock_check_ = kHookPeriod;
    sandbox->next_cpu_check_ = kHookPeriod;
    lua_gc(L, LUA_GCRESTART);
    lua_sethook(L, &LuaSandbox::count_hook, LUA_MASKCOUNT, 1);
    sandbox->charging_allocations_ = true;
    return sandbox;
  } catch (const LuaPanic& panic_error) {
    return error::failf("failed to prepare custom lint VM: runtime error: {}", escaped_script_text(panic_error.what()));
  }
}

RunClockScope::RunClockScope(RunClock clock, RunCpuClock cpu_clock) noexcept
    : outer_(run_clock.exchange(clock)), outer_cpu_(run_cpu_clock.exchange(cpu_clock)) {}

RunClockScope::~RunClockScope() {
  run_clock.store(outer_);
  run_cpu_clock.store(outer_cpu_);
}

// ---------------------------------------------------------------------------
// Names

std::string safe_lua_chunk_label(std::string_view path) {
  std::vector<std::string_view> normal;
  bool ends_in_parent = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      ends_in_parent = component == "..";
      if (!ends_in_parent) normal.push_back(component);
    }
    start = end + 1;
  }
  for (std::size_t i = normal.size(); i-- > 0;) {
    if (normal[i] != "lint") continue;
    std::string label;
    for (std::size_t j = i; j < normal.size(); ++j) {
      if (j > i) label += '/';
      label += platform::text::decode_lossy(normal[j]);
    }
    return label;
  }
  if (!normal.empty() && !ends_in_parent) return "lint/" + platform::text::decode_lossy(normal.back());
  return "lint/custom.lua";
}

std::string lua_chunk_name(std::string_view path) { return "=" + safe_lua_chunk_label(path); }

std::string_view lua_value_type_name(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return "nil";
    case LUA_TBOOLEAN:
      return "boolean";
    case LUA_TLIGHTUSERDATA:
      return "lightuserdata";
    case LUA_TNUMBER:
      return lua_isinteger(L, index) ? "integer" : "number";
    case LUA_TSTRING:
      return "string";
    case LUA_TTABLE:
      return "table";
    case LUA_TFUNCTION:
      return "function";
    case LUA_TUSERDATA:
      return "userdata";
    case LUA_TTHREAD:
      return "thread";
    default:
      return "other";
  }
}

std::string conversion_error(std::string_view type_name, std::string_view target, std::string_view detail) {
  if (detail.empty()) return fmt::format("error converting Lua {} to {}", type_name, target);
  return fmt::format("error converting Lua {} to {} ({})", type_name, target, detail);
}

}  // namespace vesnar::lua_lint
