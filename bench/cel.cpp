// CEL: parse and evaluation cost of a typical rule condition against a
// five-key context map, and heap allocations per evaluation (counted by
// replacing the global operator new in this program); then what one
// evaluation budget (8,000,000 steps) costs when a loop body spends all of
// it on work that grows with its data, a realistic probe of an allow list,
// and planning a condition whose literal pattern RE2 must compile.
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/cel/cel.h"
#include "platform/json/json.h"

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

// Budget rows ------------------------------------------------------------------

// The data the loop bodies read, bound as `d`, and the loop range `range`.
const cel::Value& budget_data() {
  static const cel::Value data = [] {
    std::mt19937 rng(7);
    const auto text = [](std::size_t n, char c) { return cel::Value::string(std::string(n, c)); };
    const auto ints = [](std::size_t n) {
      cel::List items;
      for (std::size_t i = 0; i < n; ++i) items.push_back(cel::Value::integer(static_cast<std::int64_t>(i)));
      return cel::Value::list(std::move(items));
    };
    const auto keyed = [](std::size_t n) {
      std::vector<std::pair<cel::Value, cel::Value>> entries;
      for (std::size_t i = 0; i < n; ++i)
        entries.emplace_back(cel::Value::string("key-" + std::to_string(i)), cel::Value::integer(1));
      return cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr));
    };
    cel::List allow, nested;
    for (int i = 0; i < 1000; ++i) {
      allow.push_back(cel::Value::string("tag-" + std::to_string(i)));
      nested.push_back(cel::Value::list(cel::List{cel::Value::integer(i)}));
    }
    std::string mib(1 << 20, 'x');
    std::string mib_other = mib;
    mib_other.back() = 'y';
    std::string ab(64 << 10, 'a');
    for (char& c : ab) c = rng() % 2 ? 'a' : 'b';
    std::string letters(1 << 20, 'a');
    for (char& c : letters) c = static_cast<char>('a' + rng() % 26);
    std::string pattern;
    for (int i = 0; i < 300; ++i) pattern += "a{1,9}";
    std::string durations;
    while (durations.size() < (1 << 20)) durations += "1s";
    std::vector<std::pair<cel::Value, cel::Value>> entries = {
        {cel::Value::string("allow"), cel::Value::list(std::move(allow))},
        {cel::Value::string("nested"), cel::Value::list(std::move(nested))},
        {cel::Value::string("ints_a"), ints(100'000)},
        {cel::Value::string("ints_b"), ints(100'000)},
        {cel::Value::string("map_a"), keyed(10'000)},
        {cel::Value::string("map_b"), keyed(10'000)},
        {cel::Value::string("mib"), cel::Value::string(mib)},
        {cel::Value::string("mib_same"), cel::Value::string(mib)},
        {cel::Value::string("mib_other"), cel::Value::string(mib_other)},
        {cel::Value::string("mib_bytes"), cel::Value::bytes(mib)},
        {cel::Value::string("aaa"), text(1 << 20, 'a')},
        {cel::Value::string("near"), cel::Value::string(std::string(300, 'a') + "b")},
        {cel::Value::string("abtext"), cel::Value::string(ab)},
        {cel::Value::string("letters"), cel::Value::string(letters)},
        {cel::Value::string("pattern"), cel::Value::string(pattern)},
        {cel::Value::string("zeros"), text(1 << 20, '0')},
        {cel::Value::string("durations"), cel::Value::string(durations)},
    };
    return cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr));
  }();
  return data;
}

// Runs `range.exists(x, <body>)` over a range of state.range(0) ints (the
// body is false everywhere, so the loop runs until the range or the budget
// ends) and reports the milliseconds an exhausted budget costs:
// budget_ms = the time of one evaluation scaled to 8,000,000 steps by the
// steps it used (the time itself when the budget ran out), and whether it
// ran out.
void BM_CelBudget(benchmark::State& state, const char* body) {
  cel::Environment env = cel::Environment::standard();
  const std::string text = std::string("range.exists(x, ") + body + ")";
  auto ast = cel::parse(text);
  if (!ast) {
    state.SkipWithError("does not parse");
    return;
  }
  const cel::Program program = cel::plan(**ast, env);
  cel::List items;
  for (std::int64_t i = 0; i < state.range(0); ++i) items.push_back(cel::Value::integer(i));
  const cel::Value range = cel::Value::list(std::move(items));
  cel::Activation roots;
  roots.bind("range", range);
  roots.bind("d", budget_data());
  const cel::EvalLimits limits;
  double ms = 0;
  std::uint64_t used = 0;
  bool exhausted = false;
  for (auto _ : state) {
    cel::EvalBudget budget(limits);
    const auto start = std::chrono::steady_clock::now();
    cel::Value result = program.evaluate(roots, budget);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    used += limits.max_steps - budget.steps_left;
    exhausted = result.is_error() && result.as_error().code == cel::ErrorCode::Limit;
    if (result.is_error() && !exhausted) state.SkipWithError(result.as_error().text().c_str());
    benchmark::DoNotOptimize(result);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["budget_ms"] = ms / n * static_cast<double>(limits.max_steps) / (static_cast<double>(used) / n);
  state.counters["exhausted"] = exhausted ? 1 : 0;
}

constexpr std::int64_t kRange = 4'000'000;
BENCHMARK_CAPTURE(BM_CelBudget, in_strings, "'tag-x' in d.allow")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, in_lists, "[-1] in d.nested")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, list_equals, "d.ints_a != d.ints_b")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, map_equals, "d.map_a != d.map_b")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, text_equals, "d.mib != d.mib_same")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, text_less, "d.mib_other < d.mib")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, contains_near, "d.aaa.contains(d.near)")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, starts_with, "d.mib_other.startsWith(d.mib)")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, size_text, "size(d.mib) == 0")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, string_of_bytes, "string(d.mib_bytes) == ''")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, bytes_of_string, "bytes(d.mib) == b''")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, int_of_text, "int(d.zeros) == 1")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, duration_of_text, "duration(d.durations) == duration('1s')")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, matches_wide, "matches(d.abtext, 'a[ab]{30}c')")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, matches_dynamic, "matches('abc', d.pattern)")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, named_zone, "timestamp('2024-01-01T00:00:00Z').getHours('Europe/Paris') < 0")->Arg(kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelBudget, matches_long, "matches(d.letters, 'ne+dle')")->Arg(kRange)->Unit(benchmark::kMillisecond);

// A realistic catalog query: 10,000 entries, each probing an allow list of
// 1,000 strings. Reports the share of the budget one evaluation uses (the
// list is indexed by the first evaluation, which first_share covers).
void BM_CelAllowListProbes(benchmark::State& state) {
  cel::Environment env = cel::Environment::standard();
  const cel::Program program = cel::plan(**cel::parse("entries.filter(e, e.tag in allow).size()"), env);
  cel::List allow, entries;
  for (int i = 0; i < 1000; ++i) allow.push_back(cel::Value::string("tag-" + std::to_string(i)));
  for (int i = 0; i < 10'000; ++i) {
    std::vector<std::pair<cel::Value, cel::Value>> fields;
    fields.emplace_back(cel::Value::string("tag"), cel::Value::string("tag-" + std::to_string(i * 7 % 2000)));
    entries.push_back(cel::Value::map(*cel::Map::from_entries(std::move(fields), nullptr)));
  }
  const cel::Value allow_value = cel::Value::list(std::move(allow));
  const cel::Value entries_value = cel::Value::list(std::move(entries));
  cel::Activation roots;
  roots.bind("allow", allow_value);
  roots.bind("entries", entries_value);
  const cel::EvalLimits limits;
  const auto share = [&] {
    cel::EvalBudget budget(limits);
    cel::Value result = program.evaluate(roots, budget);
    if (result.is_error()) state.SkipWithError(result.as_error().text().c_str());
    return static_cast<double>(limits.max_steps - budget.steps_left) / static_cast<double>(limits.max_steps);
  };
  state.counters["first_share"] = share();
  double steady = 0;
  for (auto _ : state) steady = share();
  state.counters["share"] = steady;
}
BENCHMARK(BM_CelAllowListProbes)->Unit(benchmark::kMillisecond);

// Converting a value to JSON and back, charged to a budget (json.h): 2,000
// objects of 16 numbers, 16 short texts and a list of 10 numbers. Counters:
// ns_per_step, the time of a conversion and of freeing what it made over
// the steps charged (about 10 when the charge is right); bytes_per_value,
// the bytes charged.
void BM_CelConversion(benchmark::State& state, bool to_json) {
  vesnar::platform::json::Value source = vesnar::platform::json::Value::array();
  for (int i = 0; i < 2000; ++i) {
    vesnar::platform::json::Value item = vesnar::platform::json::Value::object();
    for (int k = 0; k < 16; ++k) item["number" + std::to_string(k)] = i + k;
    for (int k = 0; k < 16; ++k) item["text" + std::to_string(k)] = "value " + std::to_string(i * k);
    item["list"] = vesnar::platform::json::Value::array();
    for (int k = 0; k < 10; ++k) item["list"].push_back(k);
    source.push_back(std::move(item));
  }
  const double values = 2000.0 * (1 + 32 + 1 + 10) + 1;
  const cel::Value converted = cel::from_json(source).value();
  const cel::EvalLimits limits{.max_steps = 1ULL << 40, .max_built_bytes = 1ULL << 40};
  std::uint64_t steps = 0;
  std::uint64_t bytes = 0;
  double ns = 0;
  for (auto _ : state) {
    cel::EvalBudget budget(limits);
    const auto start = std::chrono::steady_clock::now();
    if (to_json) {
      auto out = cel::to_json(converted, budget);
      benchmark::DoNotOptimize(out);
    } else {
      auto out = cel::from_json(source, budget);
      benchmark::DoNotOptimize(out);
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    steps += limits.max_steps - budget.steps_left;
    bytes += limits.max_built_bytes - budget.built_bytes_left;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ns_per_step"] = ns / static_cast<double>(steps);
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / n / values;
}
BENCHMARK_CAPTURE(BM_CelConversion, from_json, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelConversion, to_json, true)->Unit(benchmark::kMillisecond);

// Planning a condition whose literal pattern is a unit repeated to the size
// in bytes (an expression may be 100,000 code points): the pattern is
// compiled when the condition is planned, at every load, outside any
// budget. Counted repetitions RE2 writes out and a Unicode property class
// of some 1,200 instructions; and an honest pattern as the yardstick.
void BM_CelPlanLiteralPattern(benchmark::State& state, std::string_view unit) {
  std::string pattern;
  while (pattern.size() + unit.size() <= static_cast<std::size_t>(state.range(0))) pattern += unit;
  const std::string expression = "context.name.matches(r'" + pattern + "')";
  cel::Environment env = cel::Environment::standard();
  auto ast = cel::parse(expression);
  if (!ast) state.SkipWithError("the expression does not parse");
  for (auto _ : state) {
    cel::Program program = cel::plan(**ast, env);
    benchmark::DoNotOptimize(program);
  }
}
BENCHMARK_CAPTURE(BM_CelPlanLiteralPattern, counted_literals, std::string_view("a{1000}"))
    ->Arg(2 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelPlanLiteralPattern, property_classes, std::string_view("\\p{L}"))
    ->Arg(2 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CelPlanLiteralPattern, honest, std::string_view("^[a-z][a-z0-9_]{2,31}@[a-z]+\\.(com|org)$"))
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
