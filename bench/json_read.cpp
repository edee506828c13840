// Throughput of the JSON reader (MB/s) on package-like documents: catalog
// schemas and samples are objects of short keys, strings, numbers and small
// arrays. Also the compact writer on the same value, for comparison.
#include <string>

#include <benchmark/benchmark.h>

#include "platform/json/json.h"

namespace {

std::string make_document(int entries) {
  std::string text = "{\"entries\":[";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) text += ',';
    text += "{\"id\":\"entry_" + std::to_string(i) + "\",\"enabled\":" + (i % 2 ? "true" : "false") +
            ",\"weight\":" + std::to_string(i * 0.25) + ",\"count\":" + std::to_string(i * 7) +
            ",\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"label\":\"Caf\\u00e9 \xE2\x82\xAC line\\n two\"," +
            "\"nested\":{\"min\":-5,\"max\":1e3,\"ratio\":0.125,\"note\":null}}";
  }
  text += "]}";
  return text;
}

void BM_JsonRead(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = vesnar::platform::json::read(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonRead)->Arg(16)->Arg(4096);

// nlohmann's own parser on the same text, as a yardstick.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(4096);

void BM_JsonWriteCompact(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  const auto value = vesnar::platform::json::read(text).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = vesnar::platform::json::write_compact(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteCompact)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
