// A whole lint run to `policy` over a generated package of 2,000 variables,
// 50 catalogs of 100 entries and 20 evaluation contexts with 10 samples
// each, written once to a temporary directory. Every catalog schema carries
// widget hints, reference specs and a "$ref" into the next catalog; every
// entry refers to entries of its own and the next catalog and to a list.
//
// BM_CatalogRule times one catalog rule function over the catalogs at 1x
// and 4x that many catalogs, projected once beforehand.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lint/builtins/catalog.h"
#include "lint/engine.h"
#include "lint/lint.h"
#include "lint/stages.h"
#include "platform/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------- catalogs

constexpr int kEntriesPerCatalog = 100;

// Catalog c's schema: hints on most properties, a list spec, an any-catalog
// spec, a spec on its own entries and a "$ref" to the next catalog's.
std::string catalog_schema(int c, int catalogs) {
  return fmt::format(
      R"({{"type":"object","required":["name"],"properties":{{)"
      R"("name":{{"type":"string","x-vesnar-ui":{{"widget":"textarea","rows":2}}}},)"
      R"("weight":{{"type":"number","minimum":0,"maximum":1000,"x-vesnar-ui":{{"widget":"slider","step":1}}}},)"
      R"("region":{{"type":"string","enum":["north","south"],"x-vesnar-ref":"list=catalog_regions",)"
      R"("x-vesnar-ui":{{"widget":"radio"}}}},)"
      R"("peer":{{"$ref":"catalog_{1}.schema.json#/$defs/key"}},)"
      R"("tags":{{"type":"array","items":{{"$ref":"#/$defs/key"}},"x-vesnar-ui":{{"widget":"tags"}}}},)"
      R"("source":{{"type":"object","x-vesnar-ref":true}}}},)"
      R"("$defs":{{"key":{{"type":"string","x-vesnar-ref":"catalog=catalog_{0}"}}}}}})",
      c, (c + 1) % catalogs);
}

std::string catalog_entry(int c, int e, int catalogs) {
  return fmt::format(
      "name = \"e{0}\"\nweight = {0}\nregion = \"north\"\npeer = \"entry_{1}#/name\"\n"
      "tags = [\"entry_{1}\", \"entry_{2}\"]\nsource = {{ catalog = \"catalog_{3}\", entry = \"entry_{0}\", "
      "pointer = \"/weight\" }}\n",
      e, (e + 1) % kEntriesPerCatalog, (e + 2) % kEntriesPerCatalog, (c + 1) % catalogs);
}

void write_catalogs(const fs::path& root, int catalogs) {
  write(root / "lists/catalog_regions.toml", "schema_version = 1\ntype = \"string\"\nmembers = [\"north\", \"south\"]\n");
  for (int c = 0; c < catalogs; ++c) {
    const std::string id = fmt::format("catalog_{}", c);
    write(root / "model/catalogs" / (id + ".schema.json"), catalog_schema(c, catalogs));
    for (int e = 0; e < kEntriesPerCatalog; ++e) {
      write(root / "data/catalogs" / id / fmt::format("entry_{}.toml", e), catalog_entry(c, e, catalogs));
    }
  }
}

// ---------------------------------------------------------------- whole lint

fs::path generate() {
  std::string pattern = (fs::temp_directory_path() / "vesnar-bench-lint-XXXXXX").string();
  const fs::path root(mkdtemp(pattern.data()));
  write(root / "vesnar-package.toml", "name = \"bench\"\nschema_version = 1\n");
  write_catalogs(root, 50);
  for (int k = 0; k < 20; ++k) {
    const std::string id = "context_" + std::to_string(k);
    write(root / "model/context" / (id + ".schema.json"),
          R"({"type":"object","properties":{"user":{"type":"object","properties":{"tier":{"type":"string"}}}}})");
    for (int s = 0; s < 10; ++s) {
      write(root / "model/context" / (id + "-samples") / ("sample_" + std::to_string(s) + ".json"),
            R"({"user":{"tier":"gold"}})");
    }
  }
  for (int v = 0; v < 2000; ++v) {
    const std::string catalog = "catalog_" + std::to_string(v % 50);
    std::string text = "schema_version = 1\ntype = \"catalog=" + catalog +
                       "\"\n[resolve]\nmethod = \"rules\"\ndefault = \"entry_1\"\n[[resolve.rule]]\nwhen = \"context.user.tier == 'gold'";
    if (v > 0) text += " && variables.variable_" + std::to_string(v - 1) + " != ''";
    text += "\"\nvalue = \"entry_2\"\n";
    write(root / "variables" / ("variable_" + std::to_string(v) + ".toml"), text);
  }
  return root;
}

void BM_LintGeneratedPackage(benchmark::State& state) {
  static const fs::path root = generate();
  std::size_t diagnostics = 0;
  for (auto _ : state) {
    std::promise<std::size_t> done;
    vesnar::platform::runtime::spawn(
        [] { return vesnar::lint::lint_package_snapshot(vesnar::lint::input::LintInput{root, {}}); },
        [&done](auto outcome) {
          done.set_value(outcome && *outcome ? (*outcome)->lint.diagnostics.size() : static_cast<std::size_t>(-1));
        });
    diagnostics = done.get_future().get();
  }
  state.counters["diagnostics"] = static_cast<double>(diagnostics);
}
BENCHMARK(BM_LintGeneratedPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------- catalog rules

asio::awaitable<vesnar::error::Result<void>> project_catalogs(vesnar::lint::engine::LintContext& context) {
  auto run = vesnar::lint::stages::run_until(context, vesnar::diagnostics::LintStage::Register);
  co_return co_await std::move(run);
}

// A package of 50 x `size` catalogs, projected once per size (validators
// compiled); the catalog rules only read it.
vesnar::lint::engine::LintContext& projected_catalogs(int size) {
  static std::map<int, std::unique_ptr<vesnar::lint::engine::LintContext>> contexts;
  if (const auto found = contexts.find(size); found != contexts.end()) return *found->second;
  std::string pattern = (fs::temp_directory_path() / "vesnar-bench-catalogs-XXXXXX").string();
  const fs::path root(mkdtemp(pattern.data()));
  write(root / "vesnar-package.toml", "schema_version = 1\n");
  write_catalogs(root, 50 * size);
  auto context = std::make_unique<vesnar::lint::engine::LintContext>(vesnar::lint::input::LintInput{root, {}});
  std::promise<void> done;
  vesnar::platform::runtime::spawn([&context] { return project_catalogs(*context); },
                                   [&done](auto) { done.set_value(); });
  done.get_future().get();
  return *contexts.emplace(size, std::move(context)).first->second;
}

void BM_CatalogRule(benchmark::State& state, vesnar::lint::stages::BuiltinRule rule) {
  auto& context = projected_catalogs(static_cast<int>(state.range(0)));
  const std::size_t before = context.diagnostics.size();
  std::size_t found = 0;
  for (auto _ : state) {
    rule(context);
    found = context.diagnostics.size() - before;
    context.diagnostics.erase(context.diagnostics.begin() + static_cast<std::ptrdiff_t>(before), context.diagnostics.end());
  }
  state.counters["catalogs"] = static_cast<double>(context.index.catalogs.size());
  state.counters["diagnostics"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_CatalogRule, lint_catalog_shapes, &vesnar::lint::builtins::catalog::lint_catalog_shapes)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatalogRule, lint_catalog_entries, &vesnar::lint::builtins::catalog::lint_catalog_entries)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
