// Validating a catalog entry of twenty properties (patterns, formats,
// bounds, enums, a nested object, an array, required, additionalProperties
// false) against its compiled schema, valid and invalid; and compiling that
// schema. The same files feed bench/json_schema_py.py, which measures two
// Python validators as yardsticks.
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
