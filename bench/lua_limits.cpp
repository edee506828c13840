// How long a custom lint run that spends its whole budget takes, by what it
// spends it on. Each figure is one fresh sandbox running one chunk that
// loops until a limit stops it: a plain loop of VM instructions, pattern
// matching, and the library functions and operators whose work grows with
// their input. Work inside a library call is charged to the instruction
// budget, so every run should end by that budget (ended_by_budget = 1) in a
// time of the order of the plain loop's, far below the 2-second wall clock
// (ended_by_budget = 0 means the clock ended it). run_cpu_ms is the CPU
// time the longest of a row's runs spent executing its chunk.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <optional>
#include <string>

#include "lua_lint/sandbox.h"

namespace {

using namespace vesnar::lua_lint;

// CPU time the calling thread has spent.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_RunToTheLimit(benchmark::State& state, const char* chunk) {
  bool by_budget = true;
  double run_cpu_ms = 0;
  for (auto _ : state) {
    auto sandbox = custom_lint_lua();
    if (!sandbox) {
      state.SkipWithError("no sandbox");
      return;
    }
    LuaSandbox& box = **sandbox;
    std::optional<std::string> failure;
    const double started = thread_cpu_ms();
    box.protect([&](lua_State*) { failure = box.execute(chunk, "=lint/limits.lua"); });
    run_cpu_ms = std::max(run_cpu_ms, thread_cpu_ms() - started);
    if (!box.tripped()) {
      state.SkipWithError(failure ? failure->c_str() : "the chunk ended by itself");
      return;
    }
    by_budget = by_budget && box.instructions() > kInstructionBudget;
  }
  state.counters["ended_by_budget"] = by_budget ? 1 : 0;
  // The CPU time of the longest run, the chunk's execution alone.
  state.counters["run_cpu_ms"] = run_cpu_ms;
}

#define LIMIT_BENCH(name, chunk) \
  BENCHMARK_CAPTURE(BM_RunToTheLimit, name, chunk)->Unit(benchmark::kMillisecond)->Iterations(3)

LIMIT_BENCH(plain_loop, "local i = 0 while true do i = i + 1 end");
LIMIT_BENCH(pattern_backtracking,
            "local s, p = string.rep('a', 40000), string.rep('a-', 25) .. 'b' while true do s:find(p) end");
LIMIT_BENCH(pattern_gmatch, "local s = ('x'):rep(1 << 20) while true do for _ in s:gmatch('x-y') do end end");
LIMIT_BENCH(gsub_megabyte, "local s = ('ab'):rep(1 << 19) while true do s:gsub('b', 'c') end");
LIMIT_BENCH(plain_find, "local s = ('a'):rep(4 << 20) while true do s:find('b', 1, true) end");
LIMIT_BENCH(rep_4mb, "while true do local s = ('x'):rep(4 << 20) end");
LIMIT_BENCH(concat_operator, "local s = ('x'):rep(2 << 20) while true do local t = s .. s end");
LIMIT_BENCH(table_concat,
            "local t = {} for i = 1, 100000 do t[i] = 'xxxxxxxxxx' end while true do table.concat(t) end");
LIMIT_BENCH(format_strings, "local s = ('x'):rep(2 << 20) while true do local t = string.format('%s%s', s, s) end");
LIMIT_BENCH(upper_4mb, "local s = ('x'):rep(4 << 20) while true do local t = s:upper() end");
LIMIT_BENCH(sort_long_strings,
            "local a = ('x'):rep(2 * 1024 * 1024) local b = a:sub(1, -2) .. 'y' local t = {a, b} "
            "while #t < 200000 do table.move(t, 1, math.min(#t, 200000 - #t), #t + 1) end "
            "while true do table.sort(t) end");
LIMIT_BENCH(utf8_len, "local s = ('x'):rep(4 << 20) while true do utf8.len(s) end");
LIMIT_BENCH(unpack_list,
            "local t = {1} while #t < 200000 do table.move(t, 1, math.min(#t, 200000 - #t), #t + 1) end "
            "while true do local n = select('#', table.unpack(t)) end");
LIMIT_BENCH(byte_list, "local s = ('x'):rep(100000) while true do local n = select('#', s:byte(1, -1)) end");
LIMIT_BENCH(tonumber_spaces, "local s = (' '):rep(4 << 20) .. '1' while true do tonumber(s) end");
LIMIT_BENCH(compare_long_strings,
            "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'y' while true do local c = a < b end");
LIMIT_BENCH(equal_long_strings,
            "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' while true do local c = a == b end");
LIMIT_BENCH(equal_long_string_constant,
            "local a = ('x'):rep(4 << 20) while true do local c = a == 'x' end");
LIMIT_BENCH(compare_nul_strings,
            "local a = ('\\0'):rep(4 << 20) local b = a:sub(1, -2) .. '\\1' while true do local c = a < b end");
LIMIT_BENCH(compare_short_nul_strings,
            "local a = ('\\0'):rep(40) local b = ('\\0'):rep(39) .. '\\1' while true do local c = a < b end");
LIMIT_BENCH(sort_nul_strings,
            "local a = ('\\0'):rep(1 << 20) local b = a:sub(1, -2) .. '\\1' local t = {a, b} "
            "while #t < 1000 do table.move(t, 1, math.min(#t, 1000 - #t), #t + 1) end "
            "while true do table.sort(t) end");
LIMIT_BENCH(long_key_lookup,
            "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' local t = {[a] = true} "
            "while true do local c = t[b] end");
LIMIT_BENCH(long_key_index_chain,
            "local a = ('x'):rep(1 << 20) local b = a:sub(1, -2) .. 'y' local t = {[a] = true} "
            "for i = 1, 1999 do t = setmetatable({[a] = true}, {__index = t}) end "
            "while true do local c = t[b] end");
LIMIT_BENCH(rawequal_long_strings,
            "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' while true do rawequal(a, b) end");
LIMIT_BENCH(next_long_key,
            "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' local t = {[a] = true} "
            "while true do next(t, b) end");
// Library calls and instructions whose work is not an allocation: items
// unpacked, bytes a format option or an iterator goes through, digits a
// number conversion works out, numerals read and floats written as text
// wherever Lua converts them, varargs copied, and a memory error caught and
// retried with a full heap (each refusal collects the whole heap first; the
// run ends by the memory cap, so ended_by_budget is 0 there).
LIMIT_BENCH(string_unpack_items,
            "local f, s = ('i1'):rep(200000), ('\\1'):rep(200000) while true do string.unpack(f, s) end");
LIMIT_BENCH(string_packsize_spaces, "local f = (' '):rep(4 << 20) while true do string.packsize(f) end");
LIMIT_BENCH(utf8_codes_continuation,
            "local s = ('\\x80'):rep(4 << 20) local step = utf8.codes('') while true do step(s, 0) end");
LIMIT_BENCH(format_float, "while true do local s = string.format('%99.99f', 1e308) end");
LIMIT_BENCH(format_quoted, "local s = ('\\1'):rep(1 << 20) while true do local q = string.format('%q', s) end");
LIMIT_BENCH(concat_refused_at_the_cap,
            "local t = {} for i = 1, 100000 do t[i] = {i} end local s = ('x'):rep(1 << 20) "
            "while true do pcall(function() return s .. s .. s .. s .. s .. s .. s .. s end) end");
LIMIT_BENCH(numeral_arithmetic, "local s = (' '):rep(4 << 20) .. '1' while true do local y = s + 0 end");
LIMIT_BENCH(numeral_argument, "local s = (' '):rep(4 << 20) .. '1' while true do local y = ('x'):sub(s) end");
LIMIT_BENCH(numeral_for_limit, "local s = (' '):rep(4 << 20) .. '1' while true do for i = 1, s do end end");
LIMIT_BENCH(float_text_concat, "local x = 1e308 while true do local s = x .. '' end");
LIMIT_BENCH(float_tostring, "while true do local s = tostring(1e308) end");
LIMIT_BENCH(select_varargs,
            "local t = {} for i = 1, 100000 do t[i] = i end "
            "local function f(...) while true do local n = select('#', ...) end end f(table.unpack(t))");

// Instructions whose work no price foresees: a key read along an __index
// chain of 1,990 tables (also by ipairs, table.concat and gsub), a lookup in
// a chain of Lua's hash that every key lands in, next over emptied slots,
// an argument error naming its function among 100,000 globals, errors
// caught, and texts built in fresh pages. The thread's CPU time ends them
// by the budget (ended_by_budget = 1) soon after what the budget stands
// for (kCpuAllowance).
#define CHAIN_OVER(base) base " local t = b for i = 1, 1990 do t = setmetatable({}, {__index = t}) end "
LIMIT_BENCH(index_chain, CHAIN_OVER("local b = {x = 1}") "while true do local c = t.x end");
LIMIT_BENCH(ipairs_over_chain,
            CHAIN_OVER("local b = {} for i = 1, 100 do b[i] = i end") "while true do for _ in ipairs(t) do end end");
LIMIT_BENCH(concat_over_chain,
            CHAIN_OVER("local b = {} for i = 1, 100 do b[i] = 'x' end") "while true do table.concat(t, '', 1, 100) end");
LIMIT_BENCH(gsub_over_chain,
            CHAIN_OVER("local b = {a = 'b'}") "local s = ('a'):rep(100) while true do s:gsub('a', t) end");
LIMIT_BENCH(colliding_integer_keys,
            "local t, m = {}, 8191 for j = 1, 8000 do t[j * m] = true end while true do local c = t[9000 * m] end");
LIMIT_BENCH(next_over_emptied_slots,
            "local t = {} for i = 1, 1 << 16 do t[i] = true end for i = 1, (1 << 16) - 1 do t[i] = nil end "
            "while true do next(t) end");
LIMIT_BENCH(argument_error_among_globals,
            "for i = 1, 100000 do _G['g' .. i] = i end while true do pcall(string.rep) end");
LIMIT_BENCH(error_caught, "while true do pcall(error) end");
LIMIT_BENCH(tostring_long_name,
            "local t = setmetatable({}, {__name = ('x'):rep(4 << 20)}) while true do local s = tostring(t) end");
LIMIT_BENCH(reverse_4mb, "local s = ('x'):rep(4 << 20) while true do local t = s:reverse() end");
LIMIT_BENCH(text_past_128k, "local b = ('x'):rep(64 << 10) while true do local s = b .. b .. 'x' end");

}  // namespace

BENCHMARK_MAIN();
