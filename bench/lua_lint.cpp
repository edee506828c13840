// Cost of one custom lint run: every target pays a fresh sandboxed state and
// a re-execution of its lint file.
#include <benchmark/benchmark.h>

#include <string>

#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/registration.h"
#include "lua_lint/sandbox.h"

namespace {

using namespace vesnar::lua_lint;

// A 20-line lint file of the usual shape: a helper, a handler, register.
const char* const kLintFile = R"(local MAX = 80

local function too_long(text)
  return type(text) == "string" and #text > MAX
end

function check_description(package, target)
  local findings = {}
  if too_long(target.description) then
    findings[#findings + 1] = {message = "description is too long", path = "/description"}
  end
  return findings
end

function register(lint)
  lint:rule{target = "variable=", id = "acme/description-length", title = "Description length",
            help = "Keep descriptions short.", severity = "warning", handler = "check_description"}
end
-- end of file
)";

// Times a sandbox with no lint file loaded into it, a baseline for the two script runs below.
void BM_StateCreation(benchmark::State& state) {
  for (auto _ : state) {
    auto sandbox = custom_lint_lua();
    // Nothing else reads the result, so this keeps it from being optimized away. It goes out of
    // scope on each pass, which puts its destruction inside the timing too.
    benchmark::DoNotOptimize(sandbox);
  }
}
BENCHMARK(BM_StateCreation);

void BM_HandlerRun20Lines(benchmark::State& state) {
  RegisteredLintInput input;
  input.path = "lint/description.lua";
  input.source = kLintFile;
  // Must match the global function that kLintFile defines.
  input.handler = "check_description";
  // Built once ahead of the loop, so making the image is not timed.
  input.package = std::make_shared<const JsonImage>(
      vesnar::platform::json::Value{{"version", 1}, {"root", "/pkg"}});
  // 100 characters exceed the script's MAX of 80, so the handler adds its one finding; at 80 or
  // fewer the check below would fail.
  input.context = {{"id", "checkout/enabled"}, {"description", std::string(100, 'x')}};
  for (auto _ : state) {
    auto outputs = lint_registered_target_script(input);
    if (!outputs || outputs->findings.size() != 1) state.SkipWithError("unexpected handler result");
    benchmark::DoNotOptimize(outputs);
  }
}
BENCHMARK(BM_HandlerRun20Lines);

void BM_RegistrationRun20Lines(benchmark::State& state) {
  RegisterLintInput input{"lint/description.lua", kLintFile};
  for (auto _ : state) {
    auto registrations = register_pipeline_lint_script(input);
    // The script's register function calls lint:rule once, hence exactly one registration. Testing
    // for failure first keeps size() off a missing result.
    if (!registrations || registrations->size() != 1) state.SkipWithError("unexpected registration result");
    benchmark::DoNotOptimize(registrations);
  }
}
BENCHMARK(BM_RegistrationRun20Lines);

}  // namespace

BENCHMARK_MAIN();
