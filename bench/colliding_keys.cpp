// Hash tables fed keys chosen to collide. Figures (targets in parentheses):
//   BM_ContextKeys/<rule>/<keys>/n   one resolution of a rule reading a
//                                    context object of n keys, 16 bytes each:
//                                    keys sharing one std::hash value
//                                    against random keys (colliding within
//                                    3x of random at 50,000 keys)
//   BM_IntegerMapKeys/<keys>/n       a CEL map of n int keys built and every
//                                    key looked up: multiples of 2^20 (equal
//                                    in every low bit) against 0..n-1 (within
//                                    3x)
//   BM_UniqueItems/<keys>/n          a JSON Schema "uniqueItems" check of n
//                                    texts, colliding against random (within
//                                    3x)
// The context is a JSON value in memory, as a call hands it over after
// converting the caller's dict, so the rows show the table work alone.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compile_package.h"
#include "lint/runtime/runtime.h"
#include "platform/cel/value.h"
#include "platform/json/json.h"
#include "platform/json_schema/json_schema.h"
#include "resolve/resolve.h"
#include "tests/support/colliding_keys.h"

namespace {

namespace cel = vesnar::platform::cel;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;

// A bool variable, true when `when` holds.
std::string rule_variable(const std::string& when) {
  return "schema_version = 1\ntype = \"bool\"\n[resolve]\ndefault = false\n[[resolve.rule]]\nwhen = \"" + when +
         "\"\nvalue = true\n";
}

const RuntimePackage& package() {
  static const RuntimePackage model = vesnar::bench::compile_package({
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"variables/labels_in.toml", rule_variable("'admin' in context.labels")},
      {"variables/labels_has.toml", rule_variable("has(context.labels.admin)")},
  });
  return model;
}

// {"labels": {key: 0 for each key}}
Json context_of(const std::vector<std::string>& keys) {
  Json labels = Json::object();
  for (const std::string& key : keys) labels[key] = 0;
  Json context = Json::object();
  context["labels"] = std::move(labels);
  return context;
}

// The largest row's keys, shared by the smaller rows (a prefix of them).
const std::vector<std::string>& keys(bool colliding) {
  static const std::vector<std::string> same_hash = vesnar::testing::std_hash_colliding_keys(100'000);
  static const std::vector<std::string> random = vesnar::testing::random_keys(100'000, 16, 7);
  return colliding ? same_hash : random;
}

void BM_ContextKeys(benchmark::State& state, const char* variable, bool colliding) {
  const RuntimePackage& model = package();
  const auto& all = keys(colliding);
  const Json context = context_of({all.begin(), all.begin() + state.range(0)});
  for (auto _ : state) {
    auto resolved = vesnar::resolve::resolve_variable_unchecked(model, variable, context);
    if (!resolved) state.SkipWithError(resolved.error().message.c_str());
    benchmark::DoNotOptimize(resolved);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(12'500)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_ContextKeys, in/colliding, "labels_in", true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ContextKeys, in/random, "labels_in", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ContextKeys, has/colliding, "labels_has", true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ContextKeys, has/random, "labels_has", false)->Apply(sizes);

// Makes the keys and resolves the largest context of each kind once, so
// that the first row does not pay for the key search or for growing the
// heap (a fresh process's first large contexts fault in their pages).
void warm_up() {
  for (bool colliding : {true, false}) {
    const Json context = context_of(keys(colliding));
    (void)vesnar::resolve::resolve_variable_unchecked(package(), "labels_in", context);
  }
}

void BM_IntegerMapKeys(benchmark::State& state, int shift) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<std::pair<cel::Value, cel::Value>> entries;
    entries.reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) entries.emplace_back(cel::Value::integer(k << shift), cel::Value::null());
    auto map = cel::Map::from_entries(std::move(entries), nullptr);
    for (std::int64_t k = 0; k < n; ++k) benchmark::DoNotOptimize(map->find(cel::Value::integer(k << shift)));
  }
}
BENCHMARK_CAPTURE(BM_IntegerMapKeys, shifted, 20)->Arg(2'500)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IntegerMapKeys, consecutive, 0)->Arg(2'500)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_UniqueItems(benchmark::State& state, bool colliding) {
  namespace js = vesnar::platform::json_schema;
  const auto validator = js::Validator::build(Json::parse(R"({"type": "array", "uniqueItems": true})"), {}).value();
  const auto& all = keys(colliding);
  const Json items(std::vector<std::string>(all.begin(), all.begin() + state.range(0)));
  for (auto _ : state) {
    if (!validator->is_valid(items)) state.SkipWithError("items repeat");
  }
}
BENCHMARK_CAPTURE(BM_UniqueItems, colliding, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_UniqueItems, random, false)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  warm_up();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
