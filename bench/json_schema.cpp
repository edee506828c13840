// Validating a catalog entry of twenty properties (patterns, formats,
// bounds, enums, a nested object, an array, required, additionalProperties
// false) against its compiled schema, valid and invalid; and compiling that
// schema. The same files feed bench/json_schema_py.py, which measures two
// Python validators as yardsticks. Last, the "regex" format check of a
// caller's text and the compiling of a schema's "pattern", hostile and
// honest. And "uniqueItems" over long arrays, which must stay near-linear.
// Last, what a validation step costs: schemas that spend their steps, at
// three sizes (bench/regex.cpp sets "pattern" searches beside the steps
// they are charged).
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/json_schema/json_schema.h"

namespace {

namespace js = vesnar::platform::json_schema;

js::Value load(const char* name) {
  std::ifstream in(std::string(VESNAR_SOURCE_DIR) + "/bench/data/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return js::Value::parse(text);
}

const js::Options& options() {
  static const js::Options kOptions = js::Options().set_assert_formats(true);
  return kOptions;
}

std::shared_ptr<const js::Validator> compiled() {
  static const auto kValidator = js::Validator::build(load("catalog_entry.schema.json"), options()).value();
  return kValidator;
}

void BM_SchemaCompile(benchmark::State& state) {
  const js::Value schema = load("catalog_entry.schema.json");
  for (auto _ : state) {
    auto validator = js::Validator::build(schema, options());
    benchmark::DoNotOptimize(validator);
  }
}
BENCHMARK(BM_SchemaCompile)->Unit(benchmark::kMicrosecond);

void BM_ValidateValid(benchmark::State& state) {
  const auto validator = compiled();
  const js::Value entry = load("catalog_entry.valid.json");
  if (!validator->is_valid(entry)) state.SkipWithError("the valid entry does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(validator->is_valid(entry));
}
BENCHMARK(BM_ValidateValid);

void BM_ValidateInvalid(benchmark::State& state) {
  const auto validator = compiled();
  const js::Value entry = load("catalog_entry.invalid.json");
  if (validator->is_valid(entry)) state.SkipWithError("the invalid entry validates");
  for (auto _ : state) benchmark::DoNotOptimize(validator->is_valid(entry));
}
BENCHMARK(BM_ValidateInvalid);

// The invalid entry with the first error's display text built, as the lint
// rules ask for it.
void BM_FirstErrorInvalid(benchmark::State& state) {
  const auto validator = compiled();
  const js::Value entry = load("catalog_entry.invalid.json");
  for (auto _ : state) benchmark::DoNotOptimize(validator->first_error(entry));
}
BENCHMARK(BM_FirstErrorInvalid);

void BM_FirstErrorValid(benchmark::State& state) {
  const auto validator = compiled();
  const js::Value entry = load("catalog_entry.valid.json");
  for (auto _ : state) benchmark::DoNotOptimize(validator->first_error(entry));
}
BENCHMARK(BM_FirstErrorValid);

// A caller's text checked against "format": "regex": hostile texts (a unit
// repeated to the size in bytes: counted repetitions, which RE2 writes out
// before it can tell anything, and Unicode property classes, each of
// hundreds of ranges) and, as the honest yardstick, a realistic pattern.
// Every size must be answered well under 0.2 s, the check being made with
// the interpreter lock held.
const js::Validator& regex_format() {
  static const auto kValidator =
      js::Validator::build(js::Value::parse(R"({"type": "string", "format": "regex"})"), options()).value();
  return *kValidator;
}

// `unit` repeated to at most the row's size in bytes, which the row reports.
std::string repeated_to_size(benchmark::State& state, std::string_view unit) {
  std::string repeated;
  while (repeated.size() + unit.size() <= static_cast<std::size_t>(state.range(0))) repeated += unit;
  state.counters["bytes"] = static_cast<double>(repeated.size());
  return repeated;
}

void BM_FormatRegexRepeated(benchmark::State& state, std::string_view unit) {
  const js::Value text(repeated_to_size(state, unit));
  for (auto _ : state) benchmark::DoNotOptimize(regex_format().is_valid(text));
}
BENCHMARK_CAPTURE(BM_FormatRegexRepeated, counted_repetitions, std::string_view("a{1000}"))
    ->Arg(2 << 10)
    ->Arg(16 << 10)
    ->Arg(210 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatRegexRepeated, property_classes, std::string_view("\\p{Lu}"))
    ->Arg(2 << 10)
    ->Arg(16 << 10)
    ->Arg(210 << 10)
    ->Unit(benchmark::kMillisecond);

void BM_FormatRegexHonest(benchmark::State& state) {
  const js::Value text("^[a-z][a-z0-9_]{2,31}(\\.[a-z][a-z0-9_]{2,31}){0,8}@[\\w.-]+\\.(com|org|net)$");
  if (!regex_format().is_valid(text)) state.SkipWithError("the honest pattern is refused");
  for (auto _ : state) benchmark::DoNotOptimize(regex_format().is_valid(text));
}
BENCHMARK(BM_FormatRegexHonest)->Unit(benchmark::kMicrosecond);

// Building a schema whose "pattern" is a unit repeated to the size in bytes
// (the largest a pattern may be is 16 KiB): counted repetitions RE2 would
// write out a thousand times each, of a literal and of ".", which ECMA-262
// stops at four line terminators, so it is a class of several instructions,
// and a Unicode property class of some 1,200 instructions.
// A package's schemas are built at every load and refresh.
void BM_PatternCompileRepeated(benchmark::State& state, std::string_view unit) {
  const js::Value schema = {{"type", "string"}, {"pattern", repeated_to_size(state, unit)}};
  for (auto _ : state) benchmark::DoNotOptimize(js::Validator::build(schema, options()));
}
BENCHMARK_CAPTURE(BM_PatternCompileRepeated, counted_literals, std::string_view("a{1000}"))
    ->Arg(2 << 10)
    ->Arg(8 << 10)
    ->Arg(16 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatternCompileRepeated, counted_dots, std::string_view(".{1000}"))
    ->Arg(7)
    ->Arg(2 << 10)
    ->Arg(16 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatternCompileRepeated, property_classes, std::string_view("\\p{L}"))
    ->Arg(210)
    ->Arg(2 << 10)
    ->Arg(16 << 10)
    ->Unit(benchmark::kMillisecond);

// Honest patterns as catalogs write them, each built into its own schema.
void BM_PatternCompileHonest(benchmark::State& state) {
  const char* const kPatterns[] = {
      "^[a-z]{2,32}$",
      "^\\d{4}-\\d{2}-\\d{2}$",
      "[a-f0-9]{64}",
      "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
      "^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}$",
      "^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,63}$",
      "^.{1,255}$",
  };
  std::vector<js::Value> schemas;
  for (const char* pattern : kPatterns) {
    schemas.push_back({{"type", "string"}, {"pattern", pattern}});
    if (!js::Validator::build(schemas.back(), options())) state.SkipWithError("an honest pattern is refused");
  }
  for (auto _ : state) {
    for (const js::Value& schema : schemas) benchmark::DoNotOptimize(js::Validator::build(schema, options()));
  }
}
BENCHMARK(BM_PatternCompileHonest)->Unit(benchmark::kMicrosecond);

// "uniqueItems" over an array of the row's size: distinct texts (every
// item hashed and sorted, none compared), texts repeating the first half
// (the first pair is 0 and n/2), and NaN, which equals nothing (all alike
// to the hash) with one repeated text at the end. Each should cost about
// the same per item at every size.
void BM_UniqueItems(benchmark::State& state, int kind) {
  static const auto kValidator = js::Validator::build(js::Value::parse(R"({"uniqueItems": true})")).value();
  const auto n = static_cast<std::size_t>(state.range(0));
  js::Value items = js::Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    if (kind == 2) {
      items.push_back(i + 2 < n ? js::Value(std::numeric_limits<double>::quiet_NaN()) : js::Value("x"));
    } else {
      items.push_back("item-" + std::to_string(kind == 1 ? i % (n / 2) : i));
    }
  }
  const bool unique = kind == 0;
  if (kValidator->is_valid(items) != unique) state.SkipWithError("wrong answer");
  for (auto _ : state) benchmark::DoNotOptimize(kValidator->first_error(items));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK_CAPTURE(BM_UniqueItems, distinct, 0)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UniqueItems, repeated, 1)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UniqueItems, nan, 2)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Schemas that spend their validation steps, each at three sizes: "anyOf"
// branches that multiply (3 x (2^depth - 1) + 1 steps, past the limit at
// the last size), and arrays of objects or of numbers under "allOf" and
// "not" (a step per schema node with subschemas). ns/step is what a
// validation step costs.
js::Value any_of_tree(int depth) {
  js::Value defs = js::Value::object();
  defs["a0"] = {{"type", "string"}};
  for (int k = 1; k <= depth; ++k) {
    const std::string below = fmt::format("#/$defs/a{}", k - 1);
    defs[fmt::format("a{}", k)] = {{"anyOf", js::Value::array({{{"$ref", below}}, {{"$ref", below}}})}};
  }
  return {{"$defs", defs}, {"$ref", fmt::format("#/$defs/a{}", depth)}};
}

void report_steps(benchmark::State& state, double steps) {
  state.counters["steps"] = steps;
  state.counters["ns/step"] =
      benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StepsAnyOf(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const auto validator = js::Validator::build(any_of_tree(depth)).value();
  const js::Value instance = 1;
  for (auto _ : state) benchmark::DoNotOptimize(validator->first_error(instance));
  report_steps(state, std::min(3.0 * std::ldexp(1.0, depth) - 2, static_cast<double>(js::kMaxEvaluationSteps)));
}
BENCHMARK(BM_StepsAnyOf)->Arg(14)->Arg(18)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_StepsItems(benchmark::State& state, const char* schema, bool objects, int nodes_per_item) {
  const auto validator = js::Validator::build(js::Value::parse(schema)).value();
  js::Value instance = js::Value::array();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    instance.push_back(objects ? js::Value{{"x", i}} : js::Value(i));
  }
  if (validator->first_error(instance)) state.SkipWithError("the instance does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(validator->first_error(instance));
  report_steps(state, static_cast<double>(state.range(0) * nodes_per_item + 1));
}
BENCHMARK_CAPTURE(BM_StepsItems, objects, R"({"items": {"properties": {"x": {"type": "integer"}}}})", true, 1)
    ->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StepsItems, not_not, R"({"items": {"allOf": [{"not": {"not": {"minimum": 0}}}]}})", false, 3)
    ->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
