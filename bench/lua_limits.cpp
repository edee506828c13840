// How long a custom lint run that spends its whole budget takes, by what it
// spends it on, and where honest rules meet the budget.
//
// BM_RunToTheLimit: one fresh sandbox running one chunk that loops until a
// limit stops it: a plain loop of VM instructions, pattern matching, the
// library functions and operators whose work grows with their input, and
// the instructions whose work used to be caught by the CPU clock alone
// (chains, colliding keys, emptied slots, errors, long texts). The clocks
// stand still, so every run ends by its instruction budget
// (ended_by_budget = 1) and run_cpu_ms is what the budget costs that way;
// cpu_per_plain compares it with a plain loop's (1: as fast per counted
// instruction), which every row should stay within a small multiple of.
//
// BM_HonestBudget: the same for honest loops a rule really runs (the
// bodies of the loops a rule runs N times; package rules get their
// variables handed over first, which the figures leave out), beside the
// calibration of this process: calibrated_ms (what a whole budget of the
// costliest honest work takes here, budget_cpu_time), fresh_memory_ms and
// the CPU allowance of a run given no data (allowance_ms, the backstop).
// BM_HonestLimit: the largest N that still finishes, as this process runs
// it with its real clocks (limit_n: the same in every process, at any load,
// on either build). BM_HonestCount: the instructions honest rules take at
// their sizes. BM_HonestEdge: that N, and N + 1, in any process.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lua_lint/lazy_json.h"
#include "lua_lint/sandbox.h"
#include "platform/json/json.h"

namespace {

using namespace vesnar::lua_lint;

// CPU time the calling thread has spent.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::chrono::nanoseconds frozen_cpu() noexcept { return {}; }
std::chrono::steady_clock::time_point frozen_wall() noexcept { return {}; }

// The CPU time of one whole budget of a plain loop, for comparison.
double plain_budget_ms() {
  static const double ms = [] {
    const RunClockScope frozen(&frozen_wall, &frozen_cpu);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto sandbox = custom_lint_lua();
      LuaSandbox& box = **sandbox;
      const double started = thread_cpu_ms();
      box.protect([&](lua_State*) { box.execute("local i = 0 while true do i = i + 1 end", "=plain"); });
      best = std::min(best, thread_cpu_ms() - started);
    }
    return best;
  }();
  return ms;
}

void BM_RunToTheLimit(benchmark::State& state, const char* chunk) {
  const RunClockScope frozen(&frozen_wall, &frozen_cpu);
  bool by_budget = true;
  double run_cpu_ms = 1e9;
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
    run_cpu_ms = std::min(run_cpu_ms, thread_cpu_ms() - started);
    if (!box.tripped()) {
      state.SkipWithError(failure ? failure->c_str() : "the chunk ended by itself");
      return;
    }
    by_budget = by_budget && box.instructions() > kInstructionBudget;
  }
  state.counters["ended_by_budget"] = by_budget ? 1 : 0;
  // The CPU time of the fastest run, the chunk's execution alone.
  state.counters["run_cpu_ms"] = run_cpu_ms;
  state.counters["cpu_per_plain"] = run_cpu_ms / plain_budget_ms();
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

// Instructions whose work the CPU clock used to catch, each priced now: a
// key read along an __index chain of 1,990 tables (also by ipairs,
// table.concat and gsub), a lookup in a chain of Lua's hash that every key
// lands in, next over emptied slots, an argument error naming its function
// among 100,000 globals, errors caught, and texts built anew.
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

// Honest bodies: loops a rule really runs, N times (the chunk's {n});
// package rules get {n} variables in `package`. The five loops, the
// three rules that sit near the budget at their sizes (a naming report over
// 16,000 ids, 47,500 finding tables, a case-insensitive sort of 5,950 ids),
// and the costliest honest work the process calibrates its backstop by.
struct Honest {
  const char* chunk;
  bool package = false;
};

const Honest kFormat{"local n = 0 for i = 1, {n} do n = n + #string.format('%d-%s-%5.2f', i, 'x', i / 3) end"};
const Honest kFindInText{
    "local a, n = ('a'):rep(300), 0 for i = 1, {n} do if string.find(a .. i, 'a9', 1, true) then n = n + 1 end end"};
const Honest kKeyTexts{"local t = {} for i = 1, {n} do t[i] = 'key' .. i .. ':' .. (i * 2) end"};
const Honest kTostringAppend{"local t = {} for i = 1, {n} do t[#t + 1] = tostring(i) end"};
const Honest kCountingMap{
    "local m = {} for i = 1, {n} do m['k' .. (i % 5000)] = (m['k' .. (i % 5000)] or 0) + 1 end"};
// A naming report: every id that is not in lower case with underscores,
// with the name it should have (one id in ten is not).
const Honest kNamingReport{
    "local out = {} for id in pairs(package.variables) do "
    "local name = id:lower():gsub('-', '_') "
    "if name ~= id then out[#out + 1] = string.format('%s should be named %s', id, name) end end "
    "table.sort(out) return #out",
    true};
// A finding table for each of N items.
const Honest kFindingTables{
    "local out = {} for i = 1, {n} do out[i] = {message = 'item ' .. i .. ' needs an owner', path = '/owner'} end "
    "return out"};
// The ids, sorted without regard to case.
const Honest kCaseInsensitiveSort{
    "local ids = {} for id in pairs(package.variables) do ids[#ids + 1] = id end "
    "table.sort(ids, function(a, b) return a:lower() < b:lower() end) return ids[1]",
    true};
// budget_cpu_time's work (sandbox.cpp).
const Honest kMix{"local t, n = {}, 0 for i = 1, {n} do n = n + 1 local k = 'key' .. n .. ':' .. (n * 2) "
                  "t[n % 4096 + 1] = {name = k, size = #string.format('%d-%s', n, k)} end"};

// A package object of `count` variables with mixed-case ids.
::vesnar::platform::json::Value package_of(long count) {
  using ::vesnar::platform::json::Value;
  Value variables = Value::object();
  for (long i = 0; i < count; ++i) {
    const std::string id = i % 10 == 0 ? fmt::format("Team{}/Feature-Flag_{}", i % 37, i)
                                       : fmt::format("team{}/feature_flag_{}", i % 37, i);
    variables[id] = Value{{"id", id},
                          {"kind", "variable"},
                          {"description", fmt::format("the flag {}", i)},
                          {"path", fmt::format("variables/{}.toml", id)}};
  }
  return Value{{"variables", std::move(variables)}, {"version", 1}};
}

struct HonestRun {
  bool finished = false;
  bool by_budget = false;
  std::uint64_t instructions = 0;
  std::uint64_t body_instructions = 0;
  double cpu_ms = 0;
  double wall_ms = 0;
  std::string failure;
};

HonestRun run_honest(const Honest& body, long n) {
  HonestRun run;
  // The last package made, kept for the next run of the same size.
  static long image_size = -1;
  static std::optional<::vesnar::lua_lint::JsonImage> image;
  if (body.package && image_size != n) {
    image.reset();
    image.emplace(package_of(n));
    image_size = n;
  }
  auto sandbox = custom_lint_lua();
  if (!sandbox) return run;
  LuaSandbox& box = **sandbox;
  std::string chunk = body.chunk;
  for (std::size_t at; (at = chunk.find("{n}")) != std::string::npos;) chunk.replace(at, 3, std::to_string(n));
  std::optional<std::string> failure;
  // The package is handed over first (its tables filled as a walk over it
  // fills them), which the run's instructions do not stand for: its CPU
  // time and instructions are left out of the figures.
  std::uint64_t handover_instructions = 0;
  box.protect([&](lua_State* L) {
    if (body.package) {
      ::vesnar::lua_lint::push_lazy_json(box, L, *image);
      lua_setglobal(L, "package");
      failure = box.execute("for k, v in pairs(package.variables) do end", "=lint/handover.lua");
      handover_instructions = box.instructions();
    }
  });
  const double started = thread_cpu_ms();
  const auto wall_started = std::chrono::steady_clock::now();
  box.protect([&](lua_State*) { if (!failure) failure = box.execute(chunk, "=lint/honest.lua"); });
  run.cpu_ms = thread_cpu_ms() - started;
  run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_started).count();
  run.failure = failure.value_or("");
  run.body_instructions = box.instructions() - handover_instructions;
  run.finished = !failure;
  run.by_budget = box.instructions() > kInstructionBudget;
  run.instructions = box.instructions();
  return run;
}

void BM_HonestBudget(benchmark::State& state, const Honest* body) {
  // The clocks stand still: the instruction budget alone ends the run.
  RunClockScope frozen(&frozen_wall, &frozen_cpu);
  const long n = body->package ? 40'000 : 100'000'000;
  HonestRun run;
  double cpu_ms = 1e9;
  for (auto _ : state) {
    run = run_honest(*body, n);
    cpu_ms = std::min(cpu_ms, run.cpu_ms);
  }
  // A body that runs out of memory first is measured over what it ran.
  const double budget_ms =
      cpu_ms * static_cast<double>(kInstructionBudget) / static_cast<double>(run.body_instructions);
  state.counters["ended_by_budget"] = run.by_budget ? 1 : 0;
  state.counters["instructions"] = static_cast<double>(run.instructions);
  state.counters["budget_cpu_ms"] = budget_ms;
  state.counters["cpu_per_plain"] = budget_ms / plain_budget_ms();
  state.counters["plain_ms"] = plain_budget_ms();
  state.counters["calibrated_ms"] = static_cast<double>(budget_cpu_time().count()) / 1e6;
  state.counters["fresh_memory_ms"] = static_cast<double>(fresh_memory_cpu_time().count()) / 1e6;
  state.counters["allowance_ms"] = static_cast<double>(cpu_allowance(0).count()) / 1e6;
}

void BM_HonestLimit(benchmark::State& state, const Honest* body) {
  long largest = 0;
  for (auto _ : state) {
    // Doubling, then halving the gap: run(low) finishes, run(high) does not.
    long low = 0;
    long high = 1;
    while (run_honest(*body, high).finished) {
      low = high;
      high *= 2;
    }
    while (high - low > 1) {
      const long middle = low + (high - low) / 2;
      (run_honest(*body, middle).finished ? low : high) = middle;
    }
    largest = low;
  }
  state.counters["limit_n"] = static_cast<double>(largest);
}

void BM_HonestCount(benchmark::State& state, const Honest* body) {
  HonestRun run;
  for (auto _ : state) run = run_honest(*body, state.range(0));
  state.counters["instructions"] = static_cast<double>(run.instructions);
  state.counters["body_instructions"] = static_cast<double>(run.body_instructions);
  state.counters["finished"] = run.finished ? 1 : 0;
}
// Each body at the N its limit search finds with stopped clocks, and one
// past it, with this process's real clocks: it finishes at N and meets the
// budget at N + 1 (edge_holds = 1) in every process, on either build, unless
// the machine gives the run so little of a core that it meets the 2-second
// wall clock (the label then says so). worst_cpu_ms and worst_wall_ms are
// the costlier of the two runs, beside the allowance the backstop gives a
// run handed no data (allowance_ms).
void BM_HonestEdge(benchmark::State& state, const Honest* body) {
  const long n = state.range(0);
  bool holds = true;
  double worst_cpu_ms = 0;
  double worst_wall_ms = 0;
  for (auto _ : state) {
    const HonestRun at = run_honest(*body, n);
    const HonestRun past = run_honest(*body, n + 1);
    holds = holds && at.finished && !past.finished && past.by_budget;
    worst_cpu_ms = std::max({worst_cpu_ms, at.cpu_ms, past.cpu_ms});
    worst_wall_ms = std::max({worst_wall_ms, at.wall_ms, past.wall_ms});
    // What ended the run at N, when something did.
    if (!at.finished) state.SetLabel(at.failure);
  }
  state.counters["n"] = static_cast<double>(n);
  state.counters["edge_holds"] = holds ? 1 : 0;
  state.counters["worst_cpu_ms"] = worst_cpu_ms;
  state.counters["worst_wall_ms"] = worst_wall_ms;
  state.counters["calibrated_ms"] = static_cast<double>(budget_cpu_time().count()) / 1e6;
  state.counters["allowance_ms"] = static_cast<double>(cpu_allowance(0).count()) / 1e6;
}
#define EDGE_BENCH(name, body, n) BENCHMARK_CAPTURE(BM_HonestEdge, name, &body)->Arg(n)->Iterations(1)
EDGE_BENCH(format, kFormat, 46'660);
EDGE_BENCH(find_in_300_bytes, kFindInText, 10'404);
EDGE_BENCH(key_texts, kKeyTexts, 64'496);
EDGE_BENCH(tostring_append, kTostringAppend, 95'088);
EDGE_BENCH(counting_map, kCountingMap, 57'220);
EDGE_BENCH(naming_report, kNamingReport, 16'185);
EDGE_BENCH(finding_tables, kFindingTables, 64'484);
EDGE_BENCH(case_insensitive_sort, kCaseInsensitiveSort, 7'620);

BENCHMARK_CAPTURE(BM_HonestCount, naming_report, &kNamingReport)->Arg(16000)->Iterations(1);
BENCHMARK_CAPTURE(BM_HonestCount, finding_tables, &kFindingTables)->Arg(47500)->Iterations(1);
BENCHMARK_CAPTURE(BM_HonestCount, case_insensitive_sort, &kCaseInsensitiveSort)->Arg(5950)->Iterations(1);

#define HONEST_BENCH(name, body)                                                                              \
  BENCHMARK_CAPTURE(BM_HonestBudget, name, &body)->Unit(benchmark::kMillisecond)->Iterations(3);             \
  BENCHMARK_CAPTURE(BM_HonestLimit, name, &body)->Unit(benchmark::kMillisecond)->Iterations(1)

HONEST_BENCH(mix, kMix);
HONEST_BENCH(format, kFormat);
HONEST_BENCH(find_in_300_bytes, kFindInText);
HONEST_BENCH(key_texts, kKeyTexts);
HONEST_BENCH(tostring_append, kTostringAppend);
HONEST_BENCH(counting_map, kCountingMap);
HONEST_BENCH(naming_report, kNamingReport);
HONEST_BENCH(finding_tables, kFindingTables);
HONEST_BENCH(case_insensitive_sort, kCaseInsensitiveSort);

}  // namespace

BENCHMARK_MAIN();
