// Ordinary Lua patterns through the bounded string library against the stock
// functions of the same Lua: word search, "%d+", a key=value capture, a gsub
// of "%s+" over 1 MB and a trim. Each figure is one call of a small Lua
// function in a state of its own; the bounded run charges a control with no
// hook.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "lua_lint/bounded_library.h"

namespace {

using vesnar::lua_lint::BoundedLibraryControl;

class BenchControl final : public BoundedLibraryControl {
 public:
  void add_instructions(std::uint64_t n) noexcept override { counter_ += n; }
  std::uint64_t instructions() const noexcept override { return counter_; }
  std::uint64_t instruction_budget() const noexcept override { return ~std::uint64_t{0}; }
  bool out_of_time() const noexcept override { return false; }
  bool tripped() const noexcept override { return false; }
  [[noreturn]] void raise_limit_error(lua_State* L) override {
    lua_pushliteral(L, "custom lint exceeded Lua execution limits");
    lua_error(L);
    __builtin_unreachable();
  }

 private:
  std::uint64_t counter_ = 0;
};

// Builds the subjects once per state, then returns the named operation.
constexpr char kSetup[] = R"lua(
local words = {}
for i = 1, 20000 do words[#words + 1] = 'word' .. (i % 97) .. ' lorem ipsum dolor' end
local text = table.concat(words, '  \t ')                       -- about 1 MB
local config = {}
for i = 1, 3000 do config[#config + 1] = 'key' .. i .. '=value' .. i end
local conf = table.concat(config, '; ')
local numbers = ('abc def '):rep(4000) .. '12345'
local ops = {}
ops.word = function() return text:find('needle') end
ops.word_pattern = function() local n = 0 for w in text:sub(1, 65536):gmatch('%a+') do n = n + 1 end return n end
ops.digits = function() return numbers:match('%d+') end
ops.key_value = function() local n = 0 for k, v in conf:gmatch('(%w+)=(%w+)') do n = n + 1 end return n end
ops.gsub_spaces = function() return text:gsub('%s+', ' ') end
local padded = '   ' .. ('some words here '):rep(64) .. '   '
ops.trim = function() return padded:match('^%s*(.-)%s*$') end
return ops
)lua";

struct Bench {
  lua_State* L;
  BenchControl control;
  explicit Bench(bool bounded) : L(luaL_newstate()) {
    luaL_openlibs(L);
    if (bounded && !vesnar::lua_lint::install_bounded_library(L, control)) throw std::runtime_error("install");
    if (luaL_loadbuffer(L, kSetup, sizeof kSetup - 1, "=setup") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      throw std::runtime_error(lua_tostring(L, -1));
    }
    lua_setglobal(L, "OPS");
  }
  ~Bench() { lua_close(L); }
  void run(const char* op) {
    lua_getglobal(L, "OPS");
    lua_getfield(L, -1, op);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    lua_settop(L, 0);
  }
};

void BM_Pattern(benchmark::State& state, const char* op, bool bounded) {
  Bench bench(bounded);
  for (auto _ : state) bench.run(op);
}

#define PATTERN_BENCH(op)                                                        \
  BENCHMARK_CAPTURE(BM_Pattern, op##_stock, #op, false)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_Pattern, op##_bounded, #op, true)->Unit(benchmark::kMicrosecond)

PATTERN_BENCH(word);
PATTERN_BENCH(word_pattern);
PATTERN_BENCH(digits);
PATTERN_BENCH(key_value);
PATTERN_BENCH(gsub_spaces);
PATTERN_BENCH(trim);

}  // namespace

BENCHMARK_MAIN();
