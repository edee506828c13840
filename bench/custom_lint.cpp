// Custom lint handlers over a generated package of 2,000 variables: one
// variable= registration whose handler reads a field and returns nothing.
// Every handler run builds a fresh state and converts the whole package
// object, so the lint costs targets x package size; the figures split one
// target's cost into its parts and give the Lua memory of the package
// object against the 16 MiB cap. The package object is built once per
// registration and shared read-only by its runs, never copied per target.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "lint/custom/targets/data.h"
#include "lint/engine.h"
#include "lint/lint.h"
#include "lint/stages.h"
#include "lua_lint/convert.h"
#include "lua_lint/handler.h"
#include "lua_lint/sandbox.h"
#include "platform/runtime/runtime.h"
#include "temp_dirs.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using vesnar::platform::json::Value;

constexpr int kVariables = 2000;

const char* const kLintFile = R"(function check(package, variable)
  local description = variable.description
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/read", title = "Read", help = "Reads.", handler = "check"})
end
)";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The package, with or without its lint file.
fs::path generate(bool with_lint) {
  const fs::path root = vesnar::bench::make_temp_dir("vesnar-bench-custom-");
  write(root / "vesnar-package.toml", "schema_version = 1\n");
  for (int v = 0; v < kVariables; ++v) {
    const std::string id = "variable_" + std::to_string(v);
    write(root / "variables" / (id + ".toml"),
          "schema_version = 1\ntype = \"string\"\ndescription = \"the variable " + id +
              "\"\n\n[resolve]\ndefault = \"off\"\n\n[[resolve.rule]]\nwhen = \"context.tier == 'gold'\"\n"
              "value = \"on\"\n");
  }
  if (with_lint) write(root / "lint/read.lua", kLintFile);
  return root;
}

const fs::path& package_root(bool with_lint) {
  static const fs::path with = generate(true);
  static const fs::path without = generate(false);
  return with_lint ? with : without;
}

asio::awaitable<vesnar::error::Result<void>> to_project(vesnar::lint::engine::LintContext& context) {
  auto run = vesnar::lint::stages::run_until(context, vesnar::diagnostics::LintStage::Project);
  co_return co_await std::move(run);
}

// A context holding the projected package with its lint file.
vesnar::lint::engine::LintContext& projected() {
  static vesnar::lint::engine::LintContext context = [] {
    vesnar::lint::engine::LintContext made(vesnar::lint::input::LintInput{package_root(true), {}});
    std::promise<void> done;
    vesnar::platform::runtime::spawn([&made] { return to_project(made); }, [&done](auto) { done.set_value(); });
    done.get_future().wait();
    return made;
  }();
  return context;
}

void lint_once(benchmark::State& state, bool with_lint) {
  std::promise<std::size_t> done;
  vesnar::platform::runtime::spawn(
      [with_lint] { return vesnar::lint::lint_package_snapshot(vesnar::lint::input::LintInput{package_root(with_lint), {}}); },
      [&done](auto outcome) {
        done.set_value(outcome && *outcome ? (*outcome)->lint.diagnostics.size() : static_cast<std::size_t>(-1));
      });
  const std::size_t diagnostics = done.get_future().get();
  if (diagnostics == static_cast<std::size_t>(-1)) state.SkipWithError("lint run failed");
  state.counters["diagnostics"] = static_cast<double>(diagnostics);
}

// The whole lint run; the difference of the two is the custom lint's share.
void BM_LintWithHandler(benchmark::State& state) {
  for (auto _ : state) lint_once(state, true);
  state.counters["targets"] = kVariables;
  state.counters["per_target_ms"] =
      benchmark::Counter(kVariables, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LintWithHandler)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_LintWithoutLintFile(benchmark::State& state) {
  for (auto _ : state) lint_once(state, false);
}
BENCHMARK(BM_LintWithoutLintFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Part 1, once per registration: the package object.
void BM_BuildPackageObject(benchmark::State& state) {
  auto& context = projected();
  for (auto _ : state) {
    Value package = vesnar::lint::custom::targets::data::registered_lint_package(context);
    benchmark::DoNotOptimize(package);
  }
  const Value package = vesnar::lint::custom::targets::data::registered_lint_package(context);
  state.counters["json_bytes"] = static_cast<double>(vesnar::platform::json::write_compact(package).size());
}
BENCHMARK(BM_BuildPackageObject)->Unit(benchmark::kMillisecond);

// Per target: a fresh sandboxed state.
void BM_StateCreation(benchmark::State& state) {
  for (auto _ : state) {
    auto sandbox = vesnar::lua_lint::custom_lint_lua();
    benchmark::DoNotOptimize(sandbox);
  }
}
BENCHMARK(BM_StateCreation)->Unit(benchmark::kMicrosecond);

// Per target: the package object converted into the state; its Lua memory.
void BM_ConvertPackageObject(benchmark::State& state) {
  const Value package = vesnar::lint::custom::targets::data::registered_lint_package(projected());
  std::size_t lua_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sandbox = vesnar::lua_lint::custom_lint_lua();
    if (!sandbox) {
      state.SkipWithError("no state");
      break;
    }
    const std::size_t before = (*sandbox)->memory_used();
    state.ResumeTiming();
    const int status = (*sandbox)->protect(
        [&](lua_State* L) {
          vesnar::lua_lint::push_json(**sandbox, L, package);
          return 1;
        },
        0, 1);
    state.PauseTiming();
    if (status != LUA_OK) state.SkipWithError("conversion failed");
    lua_bytes = (*sandbox)->memory_used() - before;
    sandbox->reset();
    state.ResumeTiming();
  }
  state.counters["lua_bytes"] = static_cast<double>(lua_bytes);
  state.counters["cap_share"] = static_cast<double>(lua_bytes) / static_cast<double>(vesnar::lua_lint::kMemoryLimit);
}
BENCHMARK(BM_ConvertPackageObject)->Unit(benchmark::kMillisecond);

// Per target: one whole handler run (state, lint file, both conversions,
// the call), and the same run with an empty package object, which leaves
// the handler and the rest of the run.
void handler_run(benchmark::State& state, bool whole_package) {
  auto& context = projected();
  vesnar::lua_lint::RegisteredLintInput input;
  input.path = "lint/read.lua";
  input.source = kLintFile;
  input.handler = "check";
  input.package = std::make_shared<const Value>(
      whole_package ? vesnar::lint::custom::targets::data::registered_lint_package(context) : Value::object());
  input.context = vesnar::lint::custom::targets::data::variable_data(context, context.index.variables.begin()->second);
  for (auto _ : state) {
    auto outputs = vesnar::lua_lint::lint_registered_target_script(input);
    if (!outputs) state.SkipWithError(outputs.error().message.c_str());
    benchmark::DoNotOptimize(outputs);
  }
}
void BM_HandlerRunWithPackage(benchmark::State& state) { handler_run(state, true); }
BENCHMARK(BM_HandlerRunWithPackage)->Unit(benchmark::kMillisecond);
void BM_HandlerRunWithEmptyPackage(benchmark::State& state) { handler_run(state, false); }
BENCHMARK(BM_HandlerRunWithEmptyPackage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
