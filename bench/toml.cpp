// TOML parse throughput on a generated 1 MB variables document: the spanned
// reader (package documents), the plain reader, and toml++ as a yardstick in
// the same run. Figures are MB/s of input (MB = 10^6 bytes).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/toml/toml.h"

// toml++ only as a yardstick; compiled here in its header-only form.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace {

// A variable file with many rules: `when` expressions, inline tables,
// numbers, escaped and literal strings, arrays, comments.
const std::string& variables_document() {
  static const std::string doc = [] {
    std::string out =
        "# generated variables document\n"
        "schema_version = 1\n"
        "description = \"Checkout theme, chosen per \\\"market\\\" and tier\"\n"
        "type = \"catalog=themes\"\n\n"
        "[resolve]\n"
        "default = \"blue\"\n";
    for (int i = 0; out.size() < 1'000'000; ++i) {
      out += "\n[[resolve.rule]]\n";
      out += "when = 'context.country == \"DE\" && context.tier in [\"gold\", \"silver\"] && context.visits > " +
             std::to_string(i) + "'\n";
      out += "value = { theme = \"dark\\t\\\"v" + std::to_string(i) +
             "\\\"\\u00e9\", weight = " + std::to_string(i * 7) + ", ratio = 0.75, enabled = true }\n";
      out += "tags = [\"alpha\", \"beta\", 1_000, -3.5e2]  # trailing comment\n";
      out += "note = \"\"\"\nmulti-line note\nnumber " + std::to_string(i) + "\"\"\"\n";
    }
    return out;
  }();
  return doc;
}

void report(benchmark::State& state) {
  const double bytes = static_cast<double>(variables_document().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * variables_document().size()));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TomlSpanned(benchmark::State& state) {
  const std::string& doc = variables_document();
  for (auto _ : state) {
    auto result = vesnar::platform::toml::parse_spanned(doc);
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  report(state);
}
BENCHMARK(BM_TomlSpanned)->Unit(benchmark::kMillisecond);

void BM_TomlPlain(benchmark::State& state) {
  const std::string& doc = variables_document();
  for (auto _ : state) {
    auto result = vesnar::platform::toml::parse(doc);
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  report(state);
}
BENCHMARK(BM_TomlPlain)->Unit(benchmark::kMillisecond);

void BM_TomlWrite(benchmark::State& state) {
  auto value = vesnar::platform::toml::parse(variables_document());
  for (auto _ : state) {
    auto text = vesnar::platform::toml::write(*value);
    benchmark::DoNotOptimize(text);
  }
  report(state);
}
BENCHMARK(BM_TomlWrite)->Unit(benchmark::kMillisecond);

void BM_TomlPlusPlus(benchmark::State& state) {
  const std::string& doc = variables_document();
  for (auto _ : state) {
    auto result = toml::parse(doc);
    if (!result) state.SkipWithError("toml++ refused the document");
    benchmark::DoNotOptimize(result);
  }
  report(state);
}
BENCHMARK(BM_TomlPlusPlus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
