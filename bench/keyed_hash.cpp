// The keyed hash against std::hash: texts of 8, 16, 64 and 1,024 bytes and
// 64-bit words, one hash at a time as a table lookup makes them. The
// figures in platform/hash/keyed_hash.h come from here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/hash/keyed_hash.h"

namespace {

namespace hash = vesnar::platform::hash;

void BM_TextStdHash(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(std::hash<std::string_view>{}(text));
  }
}
BENCHMARK(BM_TextStdHash)->Arg(8)->Arg(16)->Arg(64)->Arg(1024);

void BM_TextKeyedHash(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(hash::bytes(text));
  }
}
BENCHMARK(BM_TextKeyedHash)->Arg(8)->Arg(16)->Arg(64)->Arg(1024);

void BM_WordStdHash(benchmark::State& state) {
  std::uint64_t x = 12345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(std::hash<std::uint64_t>{}(x));
  }
}
BENCHMARK(BM_WordStdHash);

void BM_WordKeyedHash(benchmark::State& state) {
  std::uint64_t x = 12345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(hash::word(x));
  }
}
BENCHMARK(BM_WordKeyedHash);

}  // namespace

BENCHMARK_MAIN();
