// The package facade without Python: resolve_variable_with_options of the
// quick-start rule variable with a validated 5-key context, and its parts
// (context validation alone, resolution alone), so the Python figure of
// bench/resolve_py.py can be split into engine and conversion.
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "lint/runtime/runtime.h"
#include "platform/runtime/runtime.h"
#include "resolve/resolve.h"
#include "sdk/package.h"

namespace {

using vesnar::sdk::Package;

// Loads the package on the runtime and blocks the calling thread until the completion callback has
// filled the promise. The result is shared and const, so a benchmark can keep it for the whole
// run.
std::shared_ptr<const Package> quickstart() {
  std::promise<vesnar::platform::runtime::Outcome<vesnar::error::Result<std::shared_ptr<const Package>>>> promise;
  auto future = promise.get_future();
  vesnar::platform::runtime::spawn(
      [] {
        return Package::load_with_options(std::string(VESNAR_SOURCE_DIR) + "/examples/quickstart",
                                          vesnar::sdk::LoadOptions::create());
      },
      [&promise](auto outcome) { promise.set_value(std::move(outcome)); });
  auto outcome = future.get();
  // Two layers can fail: the outer Outcome is how the task ended, the inner Result is what the
  // load returned. Either one aborts the program, since there would be nothing to measure.
  if (!outcome || !*outcome) std::abort();
  return std::move(**outcome);
}

const vesnar::sdk::EvaluationContext& context() {
  // Parsed once, on the first call; later calls only pass the static's initialization check, so
  // they add little to a timed loop.
  static const auto value = vesnar::sdk::EvaluationContext::from_json(
      vesnar::platform::json::read(R"({"user":"u-1001","country":"de","tier":"gold","age":41,"beta":false})").value());
  return *value;
}

void BM_ResolveValidated(benchmark::State& state) {
  // Google Benchmark may call this function several times while it settles the iteration count;
  // the static keeps the load to one, outside the timed loop.
  static const auto package = quickstart();
  for (auto _ : state) {
    auto resolved = package->resolve_variable_with_options("checkout/theme", context(), {true, false});
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveValidated);

void BM_ValidateOnly(benchmark::State& state) {
  static const auto package = quickstart();
  // Unwrapped before the loop so that only validation is timed.
  const auto& model = **package->runtime();
  for (auto _ : state) {
    auto valid = model.validate_context_for_variable("checkout/theme", context().value);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateOnly);

// Uses the same variable and context as the other two benchmarks, so the three figures compare
// directly.
void BM_ResolveOnly(benchmark::State& state) {
  static const auto package = quickstart();
  const auto& model = **package->runtime();
  for (auto _ : state) {
    auto resolved = vesnar::resolve::resolve_variable_unchecked(model, "checkout/theme", context().value);
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveOnly);

}  // namespace

BENCHMARK_MAIN();
