// Glob matching time against text length for patterns that make a
// backtracking matcher exponential or quadratic. The reported complexity
// should be O(N): time per byte stays flat as the text grows.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/text/glob.h"

namespace {

using vesnar::platform::text::Glob;

void run(benchmark::State& state, const std::string& pattern, char fill) {
  const auto glob = Glob::compile(pattern).value();
  const std::string text(static_cast<std::size_t>(state.range(0)), fill);
  for (auto _ : state) {
    benchmark::DoNotOptimize(glob.matches(text));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// "a*a*...*a*b" against "aaaa...": fails only at the very end.
void BM_GlobManyStarsNoMatch(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 16; ++i) pattern += "a*";
  run(state, pattern + "b", 'a');
}
BENCHMARK(BM_GlobManyStarsNoMatch)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

// "*a?b*" against "aaaa...": every position looks like the start of a match.
void BM_GlobMiddleSegmentNoMatch(benchmark::State& state) {
  run(state, "*aaaaaaaab*", 'a');
}
BENCHMARK(BM_GlobMiddleSegmentNoMatch)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

// A typical path pattern that matches.
void BM_GlobPathMatch(benchmark::State& state) {
  run(state, "*[a-z]?a*", 'a');
}
BENCHMARK(BM_GlobPathMatch)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
