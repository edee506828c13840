// Governance "*" matching time against text length, for texts that keep
// almost matching a middle piece (a restart-on-mismatch substring search is
// quadratic there). The reported complexity should be O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "source/governance.h"

namespace {

using vesnar::source::governance::glob_match;

void run(benchmark::State& state, const std::string& pattern, const std::string& text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(glob_match(pattern, text));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A middle piece of N/2 "a" then "b" against N "a": never found.
void BM_GovernanceGlobLongPieceNoMatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, "*" + std::string(n / 2, 'a') + "b*", std::string(n, 'a'));
}
BENCHMARK(BM_GovernanceGlobLongPieceNoMatch)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

// A fixed middle piece of 63 "a" then "b" against N "a", with the piece
// repeated so each search starts after the last (failed) one.
void BM_GovernanceGlobRepeatedPieces(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string piece = std::string(63, 'a') + "b";
  run(state, "*" + piece + "*" + piece + "*", std::string(n, 'a') + "b" + std::string(n, 'a'));
}
BENCHMARK(BM_GovernanceGlobRepeatedPieces)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
