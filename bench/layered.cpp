// Layered packages: composing a large base and laying an overlay of updates
// over it under governance, and loading a long chain of small packages.
//
// The base: 2,000 variables, 40 lists and 50 catalogs of 100 entries
// (scale 1; scale 4 has four times the files) with a contract that grants
// updates; the overlay: 200 updates (100 catalog entries, 60 variables,
// 40 lists). Figures:
//   BM_CopyBase/scale          the base layer copied into an empty composition
//   BM_Governance/scale        the overlay judged against the composed base
//   BM_HandOnContract/scale    a middle package's own contract judged over the composed base,
//                              the base's contract handed on with what the base declares
//   BM_CopyOverlay/scale       the overlay laid over the composed base
//   BM_LayeredLoad/scale       the whole load of the overlay package extending the base
//                              (both copies, governance, staging, keys; deleting
//                              the composition afterwards is not timed); the
//                              files_per_second counter shows how it scales
//   BM_GovernedChainLoad/scale the same overlay over a middle package that extends the base
//                              and brings its own contract, so the overlay answers to both
//                              contracts (files_per_second counts both copies of the base)
//   BM_Chain32                 a load of 32 small local packages, each extending the next
//   BM_MergeListMembers/n      an update adding n members to a one-member list, in memory:
//                              random floats, and nan (which equals nothing, so each
//                              is added); both should cost about the same per member
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/toml/value.h"
#include "run_task.h"
#include "source/layer/compose.h"
#include "source/layer/enforce.h"
#include "source/load.h"

namespace fs = std::filesystem;
namespace compose = vesnar::source::layer::compose;
namespace enforce = vesnar::source::layer::enforce;
namespace load = vesnar::source::load;
namespace types = vesnar::source::types;

namespace {

using vesnar::bench::run_task;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string variable(int i) {
  return "schema_version = 1\ndescription = \"variable " + std::to_string(i) +
         "\"\ntype = \"int\"\n\n[resolve]\ndefault = " + std::to_string(i) +
         "\n\n[[resolve.rule]]\nwhen = \"context.tier == 'gold'\"\nvalue = " + std::to_string(i + 1) + "\n";
}

struct Trees {
  fs::path dir;
  int scale;
  std::size_t base_files = 0;
  std::size_t overlay_files = 0;

  explicit Trees(int s) : scale(s) {
    dir = fs::temp_directory_path() / ("vesnar-bench-layered-" + std::to_string(::getpid()) + "-" + std::to_string(s));
    const fs::path base = dir / "base";
    put(base / "vesnar-package.toml", "schema_version = 1\n");
    put(base / "governance.toml", "[defaults]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n");
    for (int i = 0; i < 2000 * scale; ++i) {
      put(base / "variables" / ("g" + std::to_string(i / 100)) / ("v" + std::to_string(i) + ".toml"), variable(i));
    }
    for (int i = 0; i < 40 * scale; ++i) {
      put(base / "lists" / ("l" + std::to_string(i) + ".toml"), "description = \"list\"\nmembers = [\"a\", \"b\", \"c\"]\n");
    }
    for (int c = 0; c < 50 * scale; ++c) {
      const std::string catalog = "c" + std::to_string(c);
      put(base / "model/catalogs" / (catalog + ".schema.json"), "{\"type\": \"object\"}");
      for (int e = 0; e < 100; ++e) {
        put(base / "data/catalogs" / catalog / ("e" + std::to_string(e) + ".toml"),
            "name = \"entry " + std::to_string(e) + "\"\nprice = " + std::to_string(e) +
                "\n[spec]\nsize = 1\ncolor = \"red\"\ntags = [\"x\", \"y\"]\n");
      }
    }
    base_files = 2 + 2000 * scale + 40 * scale + 50 * scale * 101;

    // The same overlay over the base, and over a middle package that
    // extends the base and restates its contract with one gate more.
    for (const auto& [name, extends] : {std::pair{"app", "../base"}, std::pair{"top", "../mid"}}) {
      const fs::path app = dir / name;
      put(app / "vesnar-package.toml", std::string("schema_version = 1\nextends = [\"") + extends + "\"]\n");
      for (int i = 0; i < 100; ++i) {
        put(app / "data/catalogs" / ("c" + std::to_string(i % (50 * scale))) / ("e" + std::to_string(i) + ".update.toml"),
            "price = 99\n[spec]\nsize = 2\n");
      }
      for (int i = 0; i < 60; ++i) {
        put(app / "variables" / ("g" + std::to_string(i * 30 / 100)) / ("v" + std::to_string(i * 30) + ".update.toml"),
            "[resolve]\ndefault = -1\n");
      }
      for (int i = 0; i < 40; ++i) {
        put(app / "lists" / ("l" + std::to_string(i) + ".update.toml"), "members = [\"d\"]\ndeleted = [\"a\"]\n");
      }
    }
    put(dir / "mid/vesnar-package.toml", "schema_version = 1\nextends = [\"../base\"]\n");
    put(dir / "mid/governance.toml",
        "[defaults]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n\n[catalog.c0]\nallowed_operations = [\"update\"]\n");
    overlay_files = 201;

    for (int i = 0; i < 32; ++i) {
      const fs::path level = dir / "chain" / ("p" + std::to_string(i));
      put(level / "vesnar-package.toml",
          i == 31 ? "schema_version = 1\n" : "schema_version = 1\nextends = [\"../p" + std::to_string(i + 1) + "\"]\n");
      put(level / "variables" / ("v" + std::to_string(i) + ".toml"), variable(i));
    }
  }
  ~Trees() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path fresh_composition() const {
    const fs::path out = dir / "comp";
    std::error_code ignored;
    fs::remove_all(out, ignored);
    return out;
  }
};

Trees& trees(int scale) {
  static Trees one(1);
  static Trees four(4);
  return scale == 1 ? one : four;
}

void BM_CopyBase(benchmark::State& state) {
  const Trees& t = trees(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path comp = t.fresh_composition();
    state.ResumeTiming();
    if (!compose::copy_package_layer_sync("../base", t.dir / "base", comp, nullptr, false)) state.SkipWithError("copy");
  }
  state.counters["files"] = static_cast<double>(t.base_files);
}

void BM_Governance(benchmark::State& state) {
  const Trees& t = trees(static_cast<int>(state.range(0)));
  const fs::path comp = t.fresh_composition();
  compose::copy_package_layer_sync("../base", t.dir / "base", comp, nullptr, false).value();
  for (auto _ : state) {
    if (!enforce::enforce_layer_governance_sync(t.dir / "app", comp)) state.SkipWithError("governance");
  }
  state.counters["files"] = static_cast<double>(t.overlay_files);
}

void BM_HandOnContract(benchmark::State& state) {
  const Trees& t = trees(static_cast<int>(state.range(0)));
  const fs::path comp = t.fresh_composition();
  compose::copy_package_layer_sync("../base", t.dir / "base", comp, nullptr, false).value();
  for (auto _ : state) {
    auto handed = enforce::enforce_layer_governance_sync(t.dir / "mid", comp);
    if (!handed || handed->size() != 1) state.SkipWithError("governance");
  }
  state.counters["declared"] = static_cast<double>(2000 * t.scale + 40 * t.scale + 50 * t.scale);
}

void BM_CopyOverlay(benchmark::State& state) {
  const Trees& t = trees(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path comp = t.fresh_composition();
    compose::copy_package_layer_sync("../base", t.dir / "base", comp, nullptr, false).value();
    state.ResumeTiming();
    if (!compose::copy_package_layer_sync("app", t.dir / "app", comp, nullptr, true)) state.SkipWithError("overlay");
  }
  state.counters["files"] = static_cast<double>(t.overlay_files);
}

// Loads the package `name` of the trees over and over; `files` are the
// files its load copies.
void time_load(benchmark::State& state, const Trees& t, const char* name, std::size_t files) {
  const std::string source = (t.dir / name).string();
  for (auto _ : state) {
    auto loaded = run_task([source]() { return load::load_package_source(source, types::SourceOptions{}); });
    if (!loaded) state.SkipWithError(loaded.error().message.c_str());
    // Deleting the composition is the package's end, not its load.
    state.PauseTiming();
    loaded = vesnar::error::fail("");
    state.ResumeTiming();
  }
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(files) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LayeredLoad(benchmark::State& state) {
  const Trees& t = trees(static_cast<int>(state.range(0)));
  time_load(state, t, "app", t.base_files + t.overlay_files);
}

void BM_GovernedChainLoad(benchmark::State& state) {
  const Trees& t = trees(static_cast<int>(state.range(0)));
  time_load(state, t, "top", 2 * t.base_files + t.overlay_files);
}

void BM_Chain32(benchmark::State& state) {
  const std::string source = (trees(1).dir / "chain/p0").string();
  for (auto _ : state) {
    auto loaded = run_task([source]() { return load::load_package_source(source, types::SourceOptions{}); });
    if (!loaded || loaded->layers.size() != 32) state.SkipWithError("chain");
  }
}

void BM_MergeListMembers(benchmark::State& state, bool nan) {
  namespace toml = vesnar::platform::toml;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> unit;
  toml::Array added;
  added.reserve(n);
  for (std::size_t i = 0; i < n; ++i) added.emplace_back(toml::Value::Data(nan ? std::nan("") : unit(random)));
  const toml::Table update{{"members", toml::Value(std::move(added))}};
  for (auto _ : state) {
    toml::Table list{{"members", toml::Value(toml::Array{toml::Value(toml::Value::Data(2.0))})}};
    if (!compose::merge_list_members(list, update, "lists/l.update.toml")) state.SkipWithError("merge");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_CopyBase)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Governance)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandOnContract)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyOverlay)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayeredLoad)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GovernedChainLoad)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chain32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MergeListMembers, random_floats, false)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MergeListMembers, nan, true)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
