// Cost of the stable unit hash on the resolution hot path: a short string
// unit (the usual user or session id), and a small object unit that goes
// through the compact writer.
#include <benchmark/benchmark.h>

#include "platform/json/json.h"
#include "resolve/unit_hash.h"

namespace {

void BM_UnitHashShortString(benchmark::State& state) {
  const vesnar::platform::json::Value unit("user-8f3a9c21");
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesnar::resolve::stable_unit_hash("checkout/experiments", unit));
  }
}
BENCHMARK(BM_UnitHashShortString);

void BM_UnitHashObject(benchmark::State& state) {
  const auto unit = vesnar::platform::json::read(R"({"org":"acme","user":1234,"weight":0.5})").value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesnar::resolve::stable_unit_hash("checkout/experiments", unit));
  }
}
BENCHMARK(BM_UnitHashObject);

}  // namespace

BENCHMARK_MAIN();
