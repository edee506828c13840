// What a loaded package keeps in memory, per variable and per catalog entry,
// at 2,000 and 20,000 variables. Target: at most 3 KB per variable beyond
// the package's source text.
//
// Each size generates three packages into temporary directories:
//   mixed     a tenth of the variables are catalog queries, a tenth
//             catalog-typed rules, a tenth list-typed, one in fifty an
//             allocation, the rest string, number and bool rules; most rule
//             conditions also read the variable before them, so they are
//             all different, the others are shared by many variables;
//             5 evaluation contexts with 4 samples each, 10 catalogs with 1
//             entry in all, 2 lists, the layers of the allocations and
//             2 trace policies
//   entries   the same with 5,000 catalog entries (the per-entry figures)
//   distinct  the same as mixed with every condition made different from
//             every other (the worst case for sharing)
//
// Bytes are counted by replacing the global operator new of this program:
// "kept" is what releasing the loaded package (Package::load_with_options)
// frees. The breakdown compiles the mixed package by hand and takes the
// model apart one kind at a time, each figure being what that step frees:
//   programs     the expressions' planned programs and evaluation plans
//   references   what the expressions read (context paths, ids, ...)
//   texts        the expressions' texts
//   validators   the compiled evaluation-context validators
//   contexts     the context schemas and the sets of compatible contexts
//   catalogs     catalog schemas and entries
//   lists        the lists
//   variables    the rest: resolutions, declared values, the maps
//   record       the package record around the model (summary of the
//                package's files, its root, the trace channel)
// The lint snapshot (semantic index, reference index, documents and their
// texts) is what a load holds only while it compiles, shown for scale; the
// package keeps none of it, nor any source text.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lint/lint.h"
#include "lint/runtime/runtime.h"
#include "platform/cel/parser.h"
#include "run_task.h"
#include "sdk/package.h"
#include "temp_dirs.h"

// ---------------------------------------------------------------- counting allocator

namespace {
std::atomic<std::int64_t> g_live{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
std::size_t aligned_size(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  return (size + a - 1) / a * a;
}
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size == 0 ? 1 : size, align)));
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

namespace fs = std::filesystem;
namespace runtime_model = vesnar::lint::runtime;
using vesnar::sdk::Package;

constexpr double kTargetPerVariable = 3072;
constexpr int kContexts = 5;
constexpr int kSamples = 4;
constexpr int kCatalogs = 10;

// ---------------------------------------------------------------- the generated package

std::size_t g_written = 0;  // bytes of source written by the current generation

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  g_written += text.size();
}

std::string variable_id(int v) { return fmt::format("group_{}/variable_{}", v / 100, v); }

// Entry i of the package lives in catalog i % 10 under the key entry_<i / 10>.
void write_catalogs(const fs::path& root, int entries) {
  for (int c = 0; c < kCatalogs; ++c) {
    write(root / fmt::format("model/catalogs/catalog_{}.schema.json", c),
          R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},)"
          R"("weight":{"type":"number","minimum":0},"region":{"type":"string"},)"
          R"("tags":{"type":"array","items":{"type":"string"}}}})");
  }
  for (int i = 0; i < entries; ++i) {
    write(root / fmt::format("data/catalogs/catalog_{}/entry_{}.toml", i % kCatalogs, i / kCatalogs),
          fmt::format("name = \"entry {0}\"\nweight = {1}\nregion = \"r{2}\"\ntags = [\"t{2}\", \"t{3}\"]\n", i,
                      i % 97, i % 20, i % 7));
  }
}

void write_contexts(const fs::path& root) {
  for (int k = 0; k < kContexts; ++k) {
    const std::string id = fmt::format("context_{}", k);
    write(root / "model/context" / (id + ".schema.json"),
          R"({"type":"object","required":["user"],"properties":{"region":{"type":"string"},)"
          R"("country":{"type":"string"},"user":{"type":"object","required":["id"],"properties":{)"
          R"("tier":{"type":"string"},"id":{"type":"string"},"age":{"type":"integer"}}}}})");
    for (int s = 0; s < kSamples; ++s) {
      write(root / "model/context" / (id + "-samples") / fmt::format("sample_{}.json", s),
            fmt::format(R"({{"region":"r{}","country":"de","user":{{"tier":"gold","id":"u{}","age":{}}}}})", s, s,
                        20 + s));
    }
  }
}

void write_lists(const fs::path& root) {
  std::string regions;
  for (int r = 0; r < 20; ++r) regions += fmt::format("{}\"r{}\"", r == 0 ? "" : ", ", r);
  write(root / "lists/regions.toml", fmt::format("schema_version = 1\ntype = \"string\"\nmembers = [{}]\n", regions));
  write(root / "lists/tiers.toml", "schema_version = 1\ntype = \"string\"\nmembers = [\"gold\", \"silver\"]\n");
}

// One layer per 20 allocations, 2 arms of 10 buckets each.
void write_layers(const fs::path& root, int allocations) {
  for (int layer = 0; layer * 20 < allocations; ++layer) {
    std::string text = "schema_version = 1\nunit = \"context.user.id\"\nbuckets = 400\n";
    for (int a = layer * 20; a < std::min(allocations, (layer + 1) * 20); ++a) {
      text += fmt::format(
          "\n[[allocation]]\nid = \"allocation_{0}\"\nstatus = \"running\"\neligibility = \"context.user.tier in "
          "lists.tiers\"\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"{1}-{2}\"\n[[allocation.arm]]\n"
          "name = \"treatment\"\nbuckets = \"{3}-{4}\"\n",
          a, a % 20 * 20, a % 20 * 20 + 9, a % 20 * 20 + 10, a % 20 * 20 + 19);
    }
    write(root / fmt::format("layers/layer_{}.toml", layer), text);
  }
}

// `distinct` makes every condition differ from every other one.
void write_variables(const fs::path& root, int variables, bool distinct) {
  int allocations = 0;
  for (int v = 0; v < variables; ++v) {
    const std::string head =
        fmt::format("schema_version = 1\ndescription = \"Generated variable number {}\"\n", v);
    const std::string previous =
        v == 0 ? std::string() : fmt::format(" && variables[\\\"{}\\\"] != null", variable_id(v - 1));
    const std::string own = distinct ? fmt::format(" && context.user.id != 'u{}'", v) : std::string();
    std::string text;
    if (v % 50 == 49) {
      text = head + fmt::format(
                        "type = \"string\"\n\n[resolve]\nmethod = \"allocation\"\nallocation = \"allocation_{}\"\n"
                        "default = \"off\"\n\n[[resolve.assign]]\narm = \"control\"\nvalue = \"a\"\n\n"
                        "[[resolve.assign]]\narm = \"treatment\"\nvalue = \"b\"\n",
                        allocations++);
    } else if (v % 10 == 1) {
      text = head + fmt::format(
                        "type = \"array<catalog=catalog_{0}>\"\n\n[resolve]\nmethod = \"query\"\nfrom = "
                        "\"catalog_{0}\"\nfilter = \"entry.weight > context.user.age{1}\"\nsort = \"entry.name\"\n"
                        "limit = 5\n",
                        v % kCatalogs, own);
    } else if (v % 20 == 2) {
      text = head + fmt::format(
                        "type = \"array<catalog=catalog_0>\"\n\n[resolve]\ndefault = [\"entry_0\"]\n\n"
                        "[[resolve.rule]]\nwhen = \"context.user.age > {}{}\"\nvalue = [\"entry_0\", \"entry_0\"]\n",
                        v % 90, previous);
    } else if (v % 20 == 12) {
      text = head + "type = \"catalog=catalog_0\"\n\n[resolve]\ndefault = \"entry_0\"\n";
    } else if (v % 10 == 3) {
      text = head + fmt::format(
                        "type = \"array<list=regions>\"\n\n[resolve]\ndefault = [\"r1\"]\n\n[[resolve.rule]]\n"
                        "when = \"context.region in lists.regions{}\"\nvalue = [\"r2\", \"r3\"]\n",
                        previous);
    } else if (v % 10 == 4) {
      text = head + fmt::format(
                        "type = \"number\"\n\n[resolve]\ndefault = 0.5\n\n[[resolve.rule]]\n"
                        "when = \"context.user.age >= {}{}\"\nvalue = 1.5\n",
                        v % 80, own);
    } else if (v % 10 == 5) {
      text = head + fmt::format(
                        "type = \"bool\"\n\n[resolve]\ndefault = false\n\n[[resolve.rule]]\n"
                        "when = \"context.country == 'de' && context.user.tier in lists.tiers{}\"\nvalue = true\n",
                        own);
    } else {
      text = head + fmt::format(
                        "type = \"string\"\n\n[resolve]\ndefault = \"off\"\n\n[[resolve.rule]]\n"
                        "when = \"context.user.tier == 'gold'{}\"\nvalue = \"on\"\n\n[[resolve.rule]]\n"
                        "when = \"context.region in lists.regions && context.user.age > {}{}\"\nvalue = \"eu\"\n",
                        previous, v % 70, own);
    }
    write(root / "variables" / (variable_id(v) + ".toml"), text);
  }
  write_layers(root, allocations);
}

struct Generated {
  fs::path root;
  std::size_t source_bytes = 0;
};

Generated generate(int variables, int entries, bool distinct) {
  g_written = 0;
  const fs::path root = vesnar::bench::make_temp_dir("vesnar-bench-memory-");
  write(root / "vesnar-package.toml",
        "schema_version = 1\n\n[[trace]]\nwhen = \"env.resolving.variable == 'group_0/variable_7'\"\n\n"
        "[[trace]]\nwhen = \"context.user.tier == 'platinum'\"\n");
  write_contexts(root);
  write_catalogs(root, entries);
  write_lists(root);
  write_variables(root, variables, distinct);
  return {root, g_written};
}

// ---------------------------------------------------------------- measuring

std::int64_t live() { return g_live.load(std::memory_order_relaxed); }

// Syntax-tree nodes freed on a thread are cached for reuse by that thread,
// up to a cap. Filling this thread's cache first makes every node a release
// frees here a real free, so the count sees it.
void fill_node_cache() {
  std::string many = "[0";
  for (int i = 1; i < 6000; ++i) many += ",0";
  many += "]";
  auto parsed = vesnar::platform::cel::parse(many);
  if (!parsed) std::abort();
}

// What `release` frees.
template <typename Release>
double freed_by(Release&& release) {
  fill_node_cache();
  const std::int64_t before = live();
  release();
  return static_cast<double>(before - live());
}

vesnar::lint::PackageLintSnapshot lint(const fs::path& root);

std::shared_ptr<const Package> load(const fs::path& root) {
  auto loaded = vesnar::bench::run_task(
      [root] { return Package::load_with_options(root.string(), vesnar::sdk::LoadOptions::create()); });
  if (!loaded) {
    fmt::print(stderr, "generated package failed to load: {}\n", loaded.error().message);
    for (const auto& diagnostic : lint(root).lint.diagnostics) {
      fmt::print(stderr, "{}\n", vesnar::platform::json::write_compact(vesnar::diagnostics::to_json(diagnostic)));
    }
    std::abort();
  }
  return std::move(*loaded);
}

vesnar::lint::PackageLintSnapshot lint(const fs::path& root) {
  auto snapshot = vesnar::bench::run_task(
      [root] { return vesnar::lint::lint_package_snapshot(vesnar::lint::input::LintInput{root, {}}); });
  if (!snapshot) std::abort();
  return std::move(*snapshot);
}

// Every expression of a compiled model, for dropping them in one step.
template <typename Visit>
void for_each_expression(runtime_model::RuntimePackage& model, Visit&& visit) {
  // The model is the benchmark's own: taking it apart in place is fine.
  auto own = [](const auto* part) { return const_cast<std::remove_const_t<std::remove_pointer_t<decltype(part)>>*>(part); };
  for (auto& [id, variable] : model.variables) {
    const auto& resolution = variable.resolution;
    if (const auto* rules = resolution.rules()) {
      for (auto& rule : own(rules)->rules) visit(rule.when);
    } else if (auto* query = own(resolution.query())) {
      if (query->filter) visit(*query->filter);
      if (query->sort) visit(*query->sort);
    } else if (auto* allocation = own(resolution.allocation())) {
      visit(allocation->unit);
      if (allocation->eligibility) visit(*allocation->eligibility);
    }
  }
  for (auto& policy : model.trace_policies) visit(policy.when);
}

// What releasing a loaded package frees.
double kept_by(const fs::path& root) {
  auto package = load(root);
  return freed_by([&] { package.reset(); });
}

// The breakdown of the mixed package's model, by kind, and the snapshot it
// was compiled from.
std::map<std::string, double> kinds(const fs::path& root) {
  using vesnar::expression::Expression;
  std::map<std::string, double> bytes;
  auto snapshot = lint(root);
  auto compiled = runtime_model::compile_runtime_package_from_snapshot(snapshot);
  if (!compiled) std::abort();
  runtime_model::RuntimePackage& model = *compiled;
  bytes["snapshot"] = freed_by([&] { snapshot = {}; });
  bytes["programs"] = freed_by([&] { for_each_expression(model, [](Expression& e) { e.program = {}; }); });
  bytes["references"] =
      freed_by([&] { for_each_expression(model, [](Expression& e) { e.references = Expression::no_references(); }); });
  bytes["texts"] = freed_by([&] { for_each_expression(model, [](Expression& e) { std::string().swap(e.source); }); });
  bytes["validators"] = freed_by([&] {
    for (auto& [id, context] : model.evaluation_contexts) context.validator.reset();
  });
  bytes["contexts"] = freed_by([&] {
    model.evaluation_contexts.clear();
    for (auto& [id, variable] : model.variables) variable.compatible_contexts.reset();
  });
  bytes["catalogs"] = freed_by([&] {
    model.catalog_schemas.clear();
    model.catalog_entries.clear();
  });
  bytes["lists"] = freed_by([&] { model.lists.clear(); });
  bytes["variables"] = freed_by([&] {
    model.variables.clear();
    model.trace_policies.clear();
  });
  return bytes;
}

void BM_PackageMemory(benchmark::State& state) {
  const int variables = static_cast<int>(state.range(0));
  constexpr int kEntries = 5000;
  const Generated mixed = generate(variables, 1, false);
  const Generated entries = generate(variables, kEntries, false);
  const Generated distinct = generate(variables, 1, true);
  double kept = 0;
  double kept_with_entries = 0;
  double kept_distinct = 0;
  std::map<std::string, double> by_kind;
  for (auto _ : state) {
    kept = kept_by(mixed.root);
    kept_with_entries = kept_by(entries.root);
    kept_distinct = kept_by(distinct.root);
    by_kind = kinds(mixed.root);
  }
  const double n = variables;
  auto source = [](const Generated& generated) { return static_cast<double>(generated.source_bytes); };
  state.counters["kept_B/var"] = kept / n;
  state.counters["beyond_source_B/var"] = (kept - source(mixed)) / n;
  state.counters["target_B/var"] = kTargetPerVariable;
  state.counters["distinct_beyond_source_B/var"] = (kept_distinct - source(distinct)) / n;
  double model = 0;
  for (const auto& [kind, bytes] : by_kind) {
    if (kind != "snapshot") model += bytes;
    state.counters[kind + "_B/var"] = bytes / n;
  }
  state.counters["record_B/var"] = (kept - model) / n;
  state.counters["kept_B/entry"] = (kept_with_entries - kept) / (kEntries - 1);
  state.counters["beyond_source_B/entry"] =
      (kept_with_entries - kept - (source(entries) - source(mixed))) / (kEntries - 1);
}
BENCHMARK(BM_PackageMemory)->ArgName("variables")->Arg(2000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
