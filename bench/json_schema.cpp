// Validating a catalog entry of twenty properties (patterns, formats,
// bounds, enums, a nested object, an array, required, additionalProperties
// false) against its compiled schema, valid and invalid; and compiling that
// schema. The same files feed bench/json_schema_py.py, which measures two
// Python validators as yardsticks. Last, the "regex" format check of a
// caller's text, hostile and honest.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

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

void BM_FormatRegexRepeated(benchmark::State& state, std::string_view unit) {
  std::string repeated;
  while (repeated.size() + unit.size() <= static_cast<std::size_t>(state.range(0))) repeated += unit;
  const js::Value text(repeated);
  for (auto _ : state) benchmark::DoNotOptimize(regex_format().is_valid(text));
  state.counters["bytes"] = static_cast<double>(repeated.size());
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

}  // namespace

BENCHMARK_MAIN();
