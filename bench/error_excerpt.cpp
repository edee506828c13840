// A query whose sort keys do not compare, over the mesh of five entries
// that each refer to the others (three by name, all four in a list), each
// with a 32 KB text: a 164 KB package. The first key is a whole hydrated
// entry, whose JSON form holds the entries once for every chain through
// them (13.4 MB). The error names the keys by excerpts of their forms.
// Counters:
//   message_bytes  the error's length (under 1,000; quoting the whole form
//                  took 13.4 MB and 230 to 410 ms a call)
//   budget_use     the share of the call's evaluation steps it spends
//   Time           one call (under 1 ms: the query and two excerpts)
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "compile_package.h"
#include "platform/cel/env.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "tests/support/reference_graphs.h"

namespace {

namespace graphs = vesnar::testing::reference_graphs;
using vesnar::lint::runtime::RuntimePackage;

RuntimePackage mesh() {
  std::map<std::string, std::string> files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"data/catalogs/mesh/seed.toml", "n = 0\n"},
      {"variables/sorted.toml",
       "schema_version = 1\ntype = \"array<catalog=mesh>\"\n[resolve]\nmethod = \"query\"\nfrom = \"mesh\"\n"
       "sort = \"entry.id == 'm000000' ? dyn(entry) : dyn(0)\"\n"},
  };
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  RuntimePackage model = vesnar::bench::compile_package(files);
  auto& entries = model.catalog_entries.at("mesh");
  entries.clear();
  graphs::add_mesh(model.catalog_entries, 5);
  for (auto& [key, entry] : entries) entry["text"] = std::string(32 << 10, key.back());
  return model;
}

void BM_IncomparableSortKeys(benchmark::State& state) {
  const RuntimePackage model = mesh();
  const auto context = vesnar::platform::json::Value::object();
  std::size_t message_bytes = 0;
  double budget_use = 0;
  for (auto _ : state) {
    vesnar::resolve::ResolutionState call(std::nullopt, model, context);
    const auto resolved = vesnar::resolve::resolve_variable_with_state(model, call, "sorted");
    if (resolved) {
      state.SkipWithError("the sort keys compared");
      return;
    }
    message_bytes = resolved.error().message.size();
    const vesnar::platform::cel::EvalLimits limits;
    budget_use = 1.0 - static_cast<double>(call.budget.steps_left) / static_cast<double>(limits.max_steps);
  }
  state.counters["message_bytes"] = static_cast<double>(message_bytes);
  state.counters["budget_use"] = budget_use;
}
BENCHMARK(BM_IncomparableSortKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
