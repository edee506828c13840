// What making hydrated views' members costs against what it is charged
// (resolve/hydrate.h): ns_per_step, the time over the steps charged, freeing
// what was made included (about 10 when the charges are right). Rows:
//   scalars     an entry of 50 numbers, its map made, once per iteration
//               (one hydration for all, as a query has one per call)
//   references  an entry listing 50 references: the list made, the
//               referenced entries' views made, not read
//   mesh        ten entries each referring to three others and to the nine
//               others in a list, every view read until 200,000 steps are
//               spent (the views of every chain through them), a hydration
//               per iteration
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "lint/runtime/runtime.h"
#include "platform/cel/env.h"
#include "platform/json/json.h"
#include "resolve/hydrate.h"
#include "tests/support/reference_graphs.h"

namespace {

using vesnar::lint::runtime::RuntimePackage;
using vesnar::platform::cel::Kind;
using vesnar::platform::cel::Value;
namespace graphs = vesnar::testing::reference_graphs;
using graphs::key;
using Json = vesnar::platform::json::Value;

RuntimePackage model() {
  RuntimePackage out;
  auto& schemas = out.catalog_schemas;
  auto& entries = out.catalog_entries;
  schemas["w"] = vesnar::platform::json::read(R"({"type":"object","properties":{
      "l":{"type":"array","items":{"type":"string","x-vesnar-ref":"catalog=t"}}}})")
                     .value();
  schemas["t"] = vesnar::platform::json::read(R"({"type":"object","properties":{
      "r":{"type":"string","x-vesnar-ref":"catalog=w"}}})")
                     .value();
  schemas["mesh"] = vesnar::platform::json::read(graphs::schema_files().at("model/catalogs/mesh.schema.json")).value();
  Json scalars = Json::object();
  for (int k = 0; k < 50; ++k) scalars["member" + std::to_string(k)] = k;
  entries["w"]["scalars"] = scalars;
  Json references = Json::array();
  for (int k = 0; k < 50; ++k) {
    references.push_back(key('t', k));
    entries["t"][key('t', k)] = Json{{"n", k}};
  }
  entries["w"]["references"] = Json{{"l", references}};
  graphs::add_mesh(entries, 10);
  return out;
}

// Reads every list and map below `view` until the budget is spent.
void read_all(const Value& view, const vesnar::platform::cel::EvalBudget& budget) {
  std::vector<const Value*> unread{&view};
  while (!unread.empty() && budget.exhausted.empty()) {
    const Value* value = unread.back();
    unread.pop_back();
    if (value->kind() == Kind::Map) {
      for (const auto& member : value->as_map().entries()) unread.push_back(&member.second);
    } else if (value->kind() == Kind::List) {
      for (const Value& element : value->as_list()) unread.push_back(&element);
    }
  }
}

void BM_MakeMembers(benchmark::State& state, const std::string& kind) {
  const RuntimePackage package = model();
  const bool mesh = kind == "mesh";
  const std::string catalog = mesh ? "mesh" : "w";
  const auto& entry = *package.catalog_entries.at(catalog).find(mesh ? key('m', 0) : kind);
  const vesnar::platform::cel::EvalLimits unlimited{.max_steps = 1ULL << 50, .max_built_bytes = 1ULL << 50};
  vesnar::platform::cel::EvalBudget shared(unlimited);
  vesnar::resolve::hydrate::Hydration hydration(package, &shared);
  std::uint64_t steps = 0;
  double ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (mesh) {
      vesnar::platform::cel::EvalBudget budget(vesnar::platform::cel::EvalLimits{.max_steps = 200'000});
      {
        vesnar::resolve::hydrate::Hydration own(package, &budget);
        read_all(own.hydrate_catalog_entry(catalog, entry.first, entry.second), budget);
      }
      steps += 200'000 - budget.steps_left;
    } else {
      const std::uint64_t before = shared.steps_left;
      {
        const Value view = hydration.hydrate_catalog_entry(catalog, entry.first, entry.second);
        const Value* list = view.as_map().find("l");
        if (list != nullptr) benchmark::DoNotOptimize(list->as_list().size());
      }
      hydration.views_released();
      steps += before - shared.steps_left;
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ns_per_step"] = ns / static_cast<double>(steps);
  state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}

const bool registered = [] {
  for (const char* kind : {"scalars", "references", "mesh"}) {
    benchmark::RegisterBenchmark((std::string("BM_MakeMembers/") + kind).c_str(), BM_MakeMembers, std::string(kind))
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
