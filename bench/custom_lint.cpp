// Custom lint handlers over generated packages of 250 to 10,000 variables
// (with 10 catalogs of 20 entries and 5 evaluation contexts of 4 samples):
// one variable= registration whose handler reads the target's description
// and returns nothing. Its cost must grow with the number of targets, not
// with targets x package size: each run gets a fresh state, but the package
// object reaches it as lazy tables (src/lua_lint/lazy_json.h) instead of a
// whole conversion.
//
// BM_LintWithRule prints the whole lint next to its target (target_s, 0
// where none is set) and the number of vesnar/custom-lint-failed
// diagnostics, which must be 0; BM_LintWithoutLintFile is the same lint
// without the lint file. The other figures split one target's cost: the
// package object (built once per registration), a fresh state, and one
// handler run at three package sizes, with a handler that only reads its
// target and one that also looks its variable up in the package.
//
// Further rows lint packages with lint files of their own: a hostile rule
// comparing long strings and its honest counterpart comparing names (both
// must end without the wall clock), hostile rules looping on library calls
// that work without allocating, an honest rule with one finding per
// variable (all of them delivered) and a hostile one flooding each run with
// findings (what the lint holds stays bounded), and single steps no check
// sees, stopped by the worker's CPU timer with nothing left running after
// the lint. BM_WorkerFirstRun and BM_WorkerNextRun give what running the
// handlers in their worker process costs beside BM_HandlerRunLookingUpPackage.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lint/custom/targets/data.h"
#include "lint/engine.h"
#include "lint/lint.h"
#include "lint/stages.h"
#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/sandbox.h"
#include "lua_lint/worker.h"
#include "lua_lint/worker_protocol.h"
#include "platform/runtime/runtime.h"
#include "run_task.h"
#include "temp_dirs.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using vesnar::platform::json::Value;

constexpr int kCatalogs = 10;
constexpr int kEntries = 20;
constexpr int kContexts = 5;
constexpr int kSamples = 4;

const char* const kLintFile = R"(function check(package, variable)
  local description = variable.description
end

function lookup(package, variable)
  local description = package.variables[variable.id].description
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/read", title = "Read", help = "Reads.", handler = "check"})
end
)";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The lint files of the benchmarks beyond the reading rule: each makes its
// package of its own, named by its text.
const char* const kCompareLongStrings = R"(function compare(package, variable)
  local a = string.rep('x', 4 << 20)
  local b = a:sub(1, -2) .. 'x'
  local same = 0
  for i = 1, 100000 do
    if a == b then same = same + 1 end
  end
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/compare", title = "Compare", help = "Compares.", handler = "compare"})
end
)";

// An honest package= rule looking across all variables: each variable's
// id, path and file URI (about 70 bytes) against its key and the others.
const char* const kCompareNames = R"(function names(package)
  local ids, uris = {}, {}
  for id, variable in pairs(package.variables) do
    if variable.id ~= id then return {{message = "id mismatch " .. id}} end
    ids[#ids + 1] = id
    uris[#uris + 1] = variable.uri
    if variable.path == variable.uri then return {{message = "path is the uri " .. id}} end
  end
  table.sort(ids)
  table.sort(uris)
  for i = 2, #ids do
    if ids[i] == ids[i - 1] or uris[i] == uris[i - 1] then return {{message = "duplicate " .. ids[i]}} end
  end
end

function register(lint)
  lint:rule({id = "acme/names", title = "Names", help = "Compares names.", handler = "names"})
end
)";

// An honest package= rule with one finding per variable.
const char* const kFindingPerVariable = R"(function describe(package)
  local out = {}
  for id in pairs(package.variables) do
    out[#out + 1] = {message = "variable " .. id .. " needs a description", path = "/variables/" .. id .. "/description"}
  end
  return out
end

function register(lint)
  lint:rule({id = "acme/describe", title = "Describe", help = "Give every variable a description.",
             severity = "warning", handler = "describe"})
end
)";

// A variable= rule whose every run returns 5 MB of messages (80 of 64 KiB).
const char* const kFloodingFindings = R"(function flood(package, variable)
  local m = string.rep('m', 65536)
  local out = {}
  for i = 1, 80 do out[i] = {message = m} end
  return out
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/flood", title = "Flood", help = "Floods.", severity = "warning",
             handler = "flood"})
end
)";

fs::path generate(int variables, const char* lint_file) {
  const fs::path root = vesnar::bench::make_temp_dir("vesnar-bench-custom-");
  write(root / "vesnar-package.toml", "schema_version = 1\n");
  for (int c = 0; c < kCatalogs; ++c) {
    const std::string id = fmt::format("catalog_{}", c);
    write(root / "model/catalogs" / (id + ".schema.json"),
          R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},"weight":{"type":"number"}}})");
    for (int e = 0; e < kEntries; ++e) {
      write(root / "data/catalogs" / id / fmt::format("entry_{}.toml", e),
            fmt::format("name = \"entry {}\"\nweight = {}\n", e, e));
    }
  }
  for (int k = 0; k < kContexts; ++k) {
    const std::string id = fmt::format("context_{}", k);
    write(root / "model/context" / (id + ".schema.json"),
          R"({"type":"object","properties":{"tier":{"type":"string"},"age":{"type":"integer"}}})");
    for (int s = 0; s < kSamples; ++s) {
      write(root / "model/context" / (id + "-samples") / fmt::format("sample_{}.json", s),
            fmt::format(R"({{"tier":"gold","age":{}}})", 20 + s));
    }
  }
  for (int v = 0; v < variables; ++v) {
    write(root / "variables" / fmt::format("variable_{}.toml", v),
          fmt::format("schema_version = 1\ntype = \"string\"\ndescription = \"the variable {}\"\n\n[resolve]\n"
                      "default = \"off\"\n\n[[resolve.rule]]\nwhen = \"context.tier == 'gold'\"\nvalue = \"on\"\n",
                      v));
  }
  if (lint_file != nullptr) write(root / "lint/rule.lua", lint_file);
  return root;
}

// The generated packages, by size and lint file (none: nullptr).
const fs::path& package_root(int variables, const char* lint_file) {
  static std::map<std::pair<int, const char*>, fs::path> roots;
  auto found = roots.find({variables, lint_file});
  if (found == roots.end()) {
    found = roots.emplace(std::pair{variables, lint_file}, generate(variables, lint_file)).first;
  }
  return found->second;
}

asio::awaitable<vesnar::error::Result<void>> to_project(vesnar::lint::engine::LintContext& context) {
  auto run = vesnar::lint::stages::run_until(context, vesnar::diagnostics::LintStage::Project);
  co_return co_await std::move(run);
}

// A context holding the projected package of that size with its lint file.
vesnar::lint::engine::LintContext& projected(int variables) {
  static std::map<int, std::unique_ptr<vesnar::lint::engine::LintContext>> contexts;
  auto& context = contexts[variables];
  if (!context) {
    context = std::make_unique<vesnar::lint::engine::LintContext>(
        vesnar::lint::input::LintInput{package_root(variables, kLintFile), {}});
    std::promise<void> done;
    auto* made = context.get();
    vesnar::platform::runtime::spawn([made] { return to_project(*made); }, [&done](auto) { done.set_value(); });
    done.get_future().wait();
  }
  return *context;
}

// Diagnostics of one whole lint run: all of them, the failed handler runs,
// and those of the custom rules (findings and notes of findings left out).
struct LintCount {
  std::size_t diagnostics = 0;
  std::size_t failed_runs = 0;
  std::size_t custom = 0;
  bool ok = false;
};

LintCount lint_once(int variables, const char* lint_file) {
  const fs::path root = package_root(variables, lint_file);
  auto outcome = vesnar::bench::run_task(
      [root] { return vesnar::lint::lint_package_snapshot(vesnar::lint::input::LintInput{root, {}}); });
  LintCount count;
  if (!outcome) return count;
  count.ok = true;
  for (const auto& diagnostic : outcome->lint.diagnostics) {
    ++count.diagnostics;
    if (diagnostic.rule == vesnar::diagnostics::VesnarRuleId::CustomLintFailed) ++count.failed_runs;
    if (!diagnostic.rule.as_string().starts_with("vesnar/")) ++count.custom;
  }
  return count;
}

// Targets for the whole lint with the reading rule, in seconds (0: none set).
double target_seconds(int variables) {
  switch (variables) {
    case 1000:
      return 0.5;
    case 2000:
      return 1.5;
    case 10000:
      return 15;
    default:
      return 0;
  }
}

LintCount lint_with(benchmark::State& state, const char* lint_file) {
  const int variables = static_cast<int>(state.range(0));
  package_root(variables, lint_file);  // written before the clock starts
  LintCount count;
  for (auto _ : state) {
    count = lint_once(variables, lint_file);
    if (!count.ok) state.SkipWithError("lint run failed");
  }
  state.counters["variables"] = variables;
  state.counters["diagnostics"] = static_cast<double>(count.diagnostics);
  if (lint_file != nullptr) state.counters["failed_runs"] = static_cast<double>(count.failed_runs);
  return count;
}

void BM_LintWithRule(benchmark::State& state) {
  lint_with(state, kLintFile);
  state.counters["target_s"] = target_seconds(static_cast<int>(state.range(0)));
}
BENCHMARK(BM_LintWithRule)->Arg(250)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_LintWithoutLintFile(benchmark::State& state) { lint_with(state, nullptr); }
BENCHMARK(BM_LintWithoutLintFile)->Arg(250)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A hostile variable= rule on 40 variables: every run compares two 4 MB
// strings 100,000 times. Each run must end by its instruction budget in
// milliseconds (failed_runs = 40), the 40 of them in at most 3 s.
void BM_LintComparingLongStrings(benchmark::State& state) {
  lint_with(state, kCompareLongStrings);
  state.counters["target_s"] = 3;
}
BENCHMARK(BM_LintComparingLongStrings)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Hostile variable= rules on 40 variables, one per library call that does
// work in proportion to its input without allocating it: each run loops on
// the call until its instruction budget (or, retrying a concatenation the
// memory cap refused, the cap) ends it in milliseconds (failed_runs = 40),
// the 40 of them in at most 3 s.
#define HOSTILE_RULE(body)                                                                                    \
  "function hostile(package, variable)\n" body                                                               \
  "\nend\n\nfunction register(lint)\n  lint:rule({target = \"variable=\", id = \"acme/hostile\", "          \
  "title = \"Hostile\", help = \"Loops.\", handler = \"hostile\"})\nend\n"

const char* const kUnpackItems =
    HOSTILE_RULE("local f, s = ('i1'):rep(200000), ('\\1'):rep(200000) while true do string.unpack(f, s) end");
const char* const kCodesOverContinuationBytes =
    HOSTILE_RULE("local s = ('\\x80'):rep(4 << 20) local step = utf8.codes('') while true do step(s, 0) end");
const char* const kFormatLargeFloat = HOSTILE_RULE("while true do local s = string.format('%99.99f', 1e308) end");
const char* const kConcatRefusedAtTheCap = HOSTILE_RULE(
    "local t = {} for i = 1, 100000 do t[i] = {i} end local s = ('x'):rep(1 << 20)\n"
    "while true do pcall(function() return s .. s .. s .. s .. s .. s .. s .. s end) end");
const char* const kFormatQuoted =
    HOSTILE_RULE("local s = ('\\1'):rep(1 << 20) while true do local q = string.format('%q', s) end");

void BM_LintHostileCalls(benchmark::State& state, const char* lint_file) {
  lint_with(state, lint_file);
  state.counters["target_s"] = 3;
}
BENCHMARK_CAPTURE(BM_LintHostileCalls, unpack_items, kUnpackItems)
    ->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_LintHostileCalls, codes_over_continuation_bytes, kCodesOverContinuationBytes)
    ->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_LintHostileCalls, format_large_float, kFormatLargeFloat)
    ->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_LintHostileCalls, concat_refused_at_the_cap, kConcatRefusedAtTheCap)
    ->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_LintHostileCalls, format_quoted_megabyte, kFormatQuoted)
    ->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Hostile variable= rules on 40 variables, one per instruction whose work
// the CPU clock used to catch (bench/lua_limits names them), priced now:
// each run ends by its instruction budget in milliseconds (failed_runs =
// 40), the 40 of them in at most twice the honest yardstick and 3 s.
#define CHAIN_OVER(base) base " local t = b for i = 1, 1990 do t = setmetatable({}, {__index = t}) end "
const char* const kIndexChain = HOSTILE_RULE(CHAIN_OVER("local b = {x = 1}") "while true do local c = t.x end");
const char* const kIpairsOverChain = HOSTILE_RULE(
    CHAIN_OVER("local b = {} for i = 1, 100 do b[i] = i end") "while true do for _ in ipairs(t) do end end");
const char* const kConcatOverChain = HOSTILE_RULE(
    CHAIN_OVER("local b = {} for i = 1, 100 do b[i] = 'x' end") "while true do table.concat(t, '', 1, 100) end");
const char* const kGsubOverChain =
    HOSTILE_RULE(CHAIN_OVER("local b = {a = 'b'}") "local s = ('a'):rep(100) while true do s:gsub('a', t) end");
const char* const kCollidingIntegerKeys = HOSTILE_RULE(
    "local t, m = {}, 8191 for j = 1, 8000 do t[j * m] = true end while true do local c = t[9000 * m] end");
const char* const kNextOverEmptiedSlots =
    HOSTILE_RULE("local t = {} for i = 1, 1 << 16 do t[i] = true end for i = 1, (1 << 16) - 1 do t[i] = nil end "
                 "while true do next(t) end");
const char* const kArgumentErrorAmongGlobals =
    HOSTILE_RULE("for i = 1, 100000 do _G['g' .. i] = i end while true do pcall(string.rep) end");
const char* const kErrorCaught = HOSTILE_RULE("while true do pcall(error) end");
const char* const kTostringLongName = HOSTILE_RULE(
    "local t = setmetatable({}, {__name = ('x'):rep(4 << 20)}) while true do local s = tostring(t) end");
const char* const kReverse4Mb = HOSTILE_RULE("local s = ('x'):rep(4 << 20) while true do local t = s:reverse() end");
const char* const kUpper4Mb = HOSTILE_RULE("local s = ('x'):rep(4 << 20) while true do local t = s:upper() end");
const char* const kTextPast128k =
    HOSTILE_RULE("local b = ('x'):rep(64 << 10) while true do local s = b .. b .. 'x' end");

// The honest yardstick: a variable= rule on 40 variables whose every run
// does the costliest honest work (what the backstop is calibrated by)
// nearly to the end of its budget and finishes (failed_runs = 0). The
// hostile lints above and below must cost at most twice this lint, and
// never more than 3 s.
const char* const kHonestYardstick = HOSTILE_RULE(
    "local t, n = {}, 0 for i = 1, 29000 do n = n + 1 local k = 'key' .. n .. ':' .. (n * 2) "
    "t[n % 4096 + 1] = {name = k, size = #string.format('%d-%s', n, k)} end");
void BM_LintHonestYardstick(benchmark::State& state) { lint_with(state, kHonestYardstick); }
BENCHMARK(BM_LintHonestYardstick)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#define HOSTILE_LINT(name, file) \
  BENCHMARK_CAPTURE(BM_LintHostileCalls, name, file)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()
HOSTILE_LINT(index_chain, kIndexChain);
HOSTILE_LINT(ipairs_over_chain, kIpairsOverChain);
HOSTILE_LINT(concat_over_chain, kConcatOverChain);
HOSTILE_LINT(gsub_over_chain, kGsubOverChain);
HOSTILE_LINT(colliding_integer_keys, kCollidingIntegerKeys);
HOSTILE_LINT(next_over_emptied_slots, kNextOverEmptiedSlots);
HOSTILE_LINT(argument_error_among_globals, kArgumentErrorAmongGlobals);
HOSTILE_LINT(error_caught, kErrorCaught);
HOSTILE_LINT(tostring_long_name, kTostringLongName);
HOSTILE_LINT(reverse_4mb, kReverse4Mb);
HOSTILE_LINT(upper_4mb, kUpper4Mb);
HOSTILE_LINT(text_past_128k, kTextPast128k);

// Single steps no check between instructions sees, in variable= rules on 1
// and 40 variables: a table resize re-inserting 131,073 colliding integer
// keys along one chain (seconds of work in one instruction), and such
// resizes one after another under pcall, which nothing inside the run would
// end for a minute. The worker's CPU timer stops each run a little past its
// CPU allowance (failed_runs = targets), so the lint takes about targets x
// that; once it has returned, no worker is left (workers_left = 0) and no
// CPU time is spent (cpu_after_ms, the process and its children over the
// second after the return: 0 where the run's thread used to go on).
const char* const kResizeChain =
    HOSTILE_RULE("local m = 262143 local t = {} for i = 1, 131073 do t[i * m] = true end");
const char* const kResizeChainsForever = HOSTILE_RULE(
    "while true do pcall(function() local m = 262143 local t = {} for i = 1, 131073 do t[i * m] = true end end) end");

// CPU time of this process and of its reaped children, in milliseconds.
double process_cpu_ms() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    ms += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

void BM_LintSingleStep(benchmark::State& state, const char* lint_file) {
  lint_with(state, lint_file);
  const double at_return = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state.counters["cpu_after_ms"] = process_cpu_ms() - at_return;
  state.counters["workers_left"] = static_cast<double>(vesnar::lua_lint::lua_worker_counts().running);
}
BENCHMARK_CAPTURE(BM_LintSingleStep, resize_chain, kResizeChain)
    ->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_LintSingleStep, resize_chains_forever, kResizeChainsForever)
    ->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The honest counterpart: one package= rule comparing the ids, paths and
// URIs of every variable (failed_runs = 0).
void BM_LintComparingNames(benchmark::State& state) { lint_with(state, kCompareNames); }
BENCHMARK(BM_LintComparingNames)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// An honest package= rule of warning severity reporting one finding per
// variable: every finding is delivered (findings = variables, failed_runs
// = 0) and the load is not failed by their volume.
void BM_LintFindingPerVariable(benchmark::State& state) {
  const LintCount count = lint_with(state, kFindingPerVariable);
  state.counters["findings"] = static_cast<double>(count.custom);
}
BENCHMARK(BM_LintFindingPerVariable)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A hostile variable= rule on 40 variables whose runs return 5 MB of
// messages each: what the lint holds stays bounded (run alone under
// /usr/bin/time -v to read its peak memory).
void BM_LintFloodingFindings(benchmark::State& state) {
  const LintCount count = lint_with(state, kFloodingFindings);
  state.counters["findings"] = static_cast<double>(count.custom);
}
BENCHMARK(BM_LintFloodingFindings)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Once per registration: the package object and its image.
void BM_BuildPackageObject(benchmark::State& state) {
  auto& context = projected(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto image = std::make_shared<const vesnar::lua_lint::JsonImage>(
        vesnar::lint::custom::targets::data::registered_lint_package(context));
    benchmark::DoNotOptimize(image);
  }
  const Value package = vesnar::lint::custom::targets::data::registered_lint_package(context);
  state.counters["json_bytes"] = static_cast<double>(vesnar::platform::json::write_compact(package).size());
}
BENCHMARK(BM_BuildPackageObject)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Per target: a fresh sandboxed state.
void BM_StateCreation(benchmark::State& state) {
  for (auto _ : state) {
    auto sandbox = vesnar::lua_lint::custom_lint_lua();
    benchmark::DoNotOptimize(sandbox);
  }
}
BENCHMARK(BM_StateCreation)->Unit(benchmark::kMicrosecond);

// Per target: one whole handler run (state, lint file, both arguments, the
// call, closing), which must not grow with the package.
void handler_run(benchmark::State& state, const char* handler) {
  auto& context = projected(static_cast<int>(state.range(0)));
  vesnar::lua_lint::RegisteredLintInput input;
  input.path = "lint/read.lua";
  input.source = kLintFile;
  input.handler = handler;
  input.package = std::make_shared<const vesnar::lua_lint::JsonImage>(
      vesnar::lint::custom::targets::data::registered_lint_package(context));
  input.context = vesnar::lint::custom::targets::data::variable_data(context, context.index.variables.begin()->second);
  for (auto _ : state) {
    auto outputs = vesnar::lua_lint::lint_registered_target_script(input);
    if (!outputs) state.SkipWithError(outputs.error().message.c_str());
    benchmark::DoNotOptimize(outputs);
  }
}
void BM_HandlerRunReadingTarget(benchmark::State& state) { handler_run(state, "check"); }
BENCHMARK(BM_HandlerRunReadingTarget)->Arg(250)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
void BM_HandlerRunLookingUpPackage(benchmark::State& state) { handler_run(state, "lookup"); }
BENCHMARK(BM_HandlerRunLookingUpPackage)->Arg(100)->Arg(250)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What the worker costs (lua_lint/worker.h), beside BM_HandlerRunLookingUpPackage,
// the same run in the benchmark's own process: a session's first run (the
// worker started, the package object sent) and each run after it (the
// request and the reply crossing the socket), at three package sizes.
asio::awaitable<vesnar::error::Result<vesnar::lua_lint::RegisteredLintOutputs>> run_on(
    vesnar::lua_lint::LuaWorkerSession& worker, const vesnar::lua_lint::RegisteredLintInput& input) {
  auto run = worker.lint_target(input);
  co_return co_await std::move(run);
}

vesnar::lua_lint::RegisteredLintInput lookup_input(int variables) {
  auto& context = projected(variables);
  vesnar::lua_lint::RegisteredLintInput input;
  input.path = "lint/read.lua";
  input.source = kLintFile;
  input.handler = "lookup";
  input.package = std::make_shared<const vesnar::lua_lint::JsonImage>(
      vesnar::lint::custom::targets::data::registered_lint_package(context));
  input.context = vesnar::lint::custom::targets::data::variable_data(context, context.index.variables.begin()->second);
  return input;
}

void BM_WorkerFirstRun(benchmark::State& state) {
  const auto input = lookup_input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vesnar::lua_lint::LuaWorkerSession worker;
    auto outputs = vesnar::bench::run_task([&] { return run_on(worker, input); });
    if (!outputs) state.SkipWithError(outputs.error().message.c_str());
  }
  state.counters["package_bytes"] =
      static_cast<double>(vesnar::lua_lint::protocol::image_frame(input.package->value()).size());
}
BENCHMARK(BM_WorkerFirstRun)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerNextRun(benchmark::State& state) {
  const auto input = lookup_input(static_cast<int>(state.range(0)));
  vesnar::lua_lint::LuaWorkerSession worker;
  // The worker started and the package sent, before the clock starts.
  if (!vesnar::bench::run_task([&] { return run_on(worker, input); })) state.SkipWithError("first run failed");
  for (auto _ : state) {
    auto outputs = vesnar::bench::run_task([&] { return run_on(worker, input); });
    if (!outputs) state.SkipWithError(outputs.error().message.c_str());
  }
}
BENCHMARK(BM_WorkerNextRun)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
