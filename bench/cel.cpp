// CEL: parse and evaluation cost of a typical rule condition against a
// five-key context map, and heap allocations per evaluation (counted by
// replacing the global operator new in this program).
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "platform/cel/cel.h"

namespace {
// The benchmarks run on one thread; a plain counter keeps the replaced
// operator new as cheap as the real one.
thread_local std::uint64_t g_allocations = 0;
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace cel = vesnar::platform::cel;

constexpr const char* kExpression = R"(context.country == "fr" && context.age >= 18 && context.plan in ["pro", "team"])";

cel::Value context_map() {
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.emplace_back(cel::Value::string("country"), cel::Value::string("fr"));
  entries.emplace_back(cel::Value::string("age"), cel::Value::uinteger(30));
  entries.emplace_back(cel::Value::string("plan"), cel::Value::string("team"));
  entries.emplace_back(cel::Value::string("user"), cel::Value::string("u-123"));
  entries.emplace_back(cel::Value::string("beta"), cel::Value::boolean(false));
  return cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr));
}

void BM_CelParse(benchmark::State& state) {
  for (auto _ : state) {
    auto ast = cel::parse(kExpression);
    benchmark::DoNotOptimize(ast);
  }
}
BENCHMARK(BM_CelParse);

void BM_CelParseAndPlan(benchmark::State& state) {
  cel::Environment env = cel::Environment::standard();
  for (auto _ : state) {
    auto ast = cel::parse(kExpression);
    cel::Program program = cel::plan(**ast, env);
    benchmark::DoNotOptimize(program);
  }
}
BENCHMARK(BM_CelParseAndPlan);

// Binding the root and evaluating, as a resolution does per condition.
void BM_CelEvaluate(benchmark::State& state) {
  cel::Environment env = cel::Environment::standard();
  auto ast = cel::parse(kExpression);
  cel::Program program = cel::plan(**ast, env);
  cel::Value context = context_map();
  if (!program.evaluate([&] {
         cel::Activation a;
         a.bind("context", context);
         return a;
       }())
           .as_bool())
    state.SkipWithError("expression did not hold");
  std::uint64_t before = g_allocations;
  for (auto _ : state) {
    cel::Activation roots;
    roots.bind("context", context);
    cel::Value result = program.evaluate(roots);
    benchmark::DoNotOptimize(result);
  }
  std::uint64_t allocations = g_allocations - before;
  state.counters["allocs_per_eval"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CelEvaluate);

}  // namespace

BENCHMARK_MAIN();
