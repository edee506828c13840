// A whole lint run to `policy` over a generated package of 2,000 variables,
// 50 catalogs of 100 entries and 20 evaluation contexts with 10 samples
// each, written once to a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "lint/lint.h"
#include "platform/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path generate() {
  std::string pattern = (fs::temp_directory_path() / "vesnar-bench-lint-XXXXXX").string();
  const fs::path root(mkdtemp(pattern.data()));
  write(root / "vesnar-package.toml", "name = \"bench\"\nschema_version = 1\n");
  for (int c = 0; c < 50; ++c) {
    const std::string id = "catalog_" + std::to_string(c);
    write(root / "model/catalogs" / (id + ".schema.json"),
          R"({"type":"object","properties":{"name":{"type":"string"},"weight":{"type":"number"}}})");
    for (int e = 0; e < 100; ++e) {
      write(root / "data/catalogs" / id / ("entry_" + std::to_string(e) + ".toml"),
            "name = \"e" + std::to_string(e) + "\"\nweight = " + std::to_string(e) + "\n");
    }
  }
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

}  // namespace

BENCHMARK_MAIN();
