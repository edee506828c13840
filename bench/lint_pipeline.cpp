// Lint runs over a generated package, written once per size to a temporary
// directory. At size 1: 2,000 variables (a chain of rule conditions through
// 1,900 of them, a tenth of them catalog queries and a tenth list-typed,
// 100 resolved by allocation), 50 catalogs of 100 entries, 20 evaluation
// contexts with 10 samples each (their region and tags tied to a list), 10
// layers holding the allocations, 10 lists of 1,000 members, 20 trace
// policies and a governance block per catalog. Size 4 multiplies every count by 4. Every catalog
// schema carries widget hints, reference specs and a "$ref" into the next
// catalog; every entry refers to entries of its own and the next catalog and
// to a list.
//
// BM_LintGeneratedPackage times the whole lint to `policy` at size 1. The
// BM_Rule benchmarks time one package-wide rule function at size 1 and size
// 4 over a context linted once beforehand; BM_CatalogRule times one catalog
// rule function over the catalogs at 1x and 4x that many catalogs,
// projected once beforehand; BM_CatalogAnchorRefs times the entry walk over
// one large entry whose items resolve an "$anchor" of a large schema.
// BM_CompileCatalogValidators times the compilation of every catalog's
// validator over 100 to 3,000 catalog schemas held in memory, each with a
// "$ref" into the next catalog's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lint/builtins/catalog.h"
#include "lint/builtins/evaluation_context.h"
#include "lint/builtins/governance.h"
#include "lint/builtins/graph.h"
#include "lint/builtins/layers.h"
#include "lint/builtins/lists.h"
#include "lint/builtins/naming.h"
#include "lint/builtins/package.h"
#include "lint/builtins/variable.h"
#include "lint/engine.h"
#include "lint/lint.h"
#include "lint/project/catalog.h"
#include "lint/stages.h"
#include "platform/runtime/runtime.h"
#include "temp_dirs.h"

namespace {

namespace fs = std::filesystem;
namespace lint = vesnar::lint;
namespace runtime = vesnar::platform::runtime;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------- common frame

constexpr int kCatalogs = 50;
constexpr int kEntriesPerCatalog = 100;
constexpr int kContexts = 20;
constexpr int kSamples = 10;
constexpr int kVariables = 2000;
constexpr int kAllocatedVariables = 100;  // the last ones; one allocation each

std::string catalog_id(int c) { return fmt::format("catalog_{}", c); }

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

void write_contexts(const fs::path& root, int size) {
  std::string regions;
  for (int r = 0; r < 50; ++r) regions += fmt::format("{}\"r{}\"", r == 0 ? "" : ", ", r);
  write(root / "lists/context_regions.toml",
        fmt::format("schema_version = 1\ntype = \"string\"\nmembers = [{}]\n", regions));
  for (int k = 0; k < kContexts * size; ++k) {
    const std::string id = fmt::format("context_{}", k);
    write(root / "model/context" / (id + ".schema.json"),
          R"({"type":"object","$defs":{"region":{"type":"string","x-vesnar-ref":"list=context_regions"}},)"
          R"("properties":{"region":{"type":"string","$ref":"#/$defs/region"},)"
          R"("tags":{"type":"array","items":{"$ref":"#/$defs/region"}},)"
          R"("user":{"type":"object","properties":{"tier":{"type":"string"},"id":{"type":"string"},)"
          R"("age":{"type":"integer"}}}}})");
    for (int s = 0; s < kSamples; ++s) {
      write(root / "model/context" / (id + "-samples") / fmt::format("sample_{}.json", s),
            fmt::format(R"({{"region":"r{}","tags":["r1","r2"],"user":{{"tier":"gold","id":"u1","age":30}}}})", s));
    }
  }
}

// Rule variables read the one before them, so the rule conditions make one
// long chain; the last variables of the run resolve by allocation.
void write_variables(const fs::path& root, int size) {
  const int count = kVariables * size;
  const int allocated = kAllocatedVariables * size;
  for (int v = 0; v < count; ++v) {
    const std::string catalog = catalog_id(v % (kCatalogs * size));
    std::string text = fmt::format("schema_version = 1\ntype = \"catalog={}\"\n[resolve]\n", catalog);
    if (v >= count - allocated) {
      const int allocation = v - (count - allocated);
      text += fmt::format("method = \"allocation\"\ndefault = \"entry_1\"\nallocation = \"allocation_{}\"\n",
                          allocation);
      for (int arm = 0; arm < 4; ++arm) {
        text += fmt::format("[[resolve.assign]]\narm = \"arm_{}\"\nvalue = \"entry_{}\"\n", arm, arm + 2);
      }
    } else if (v % 10 == 5) {
      // A catalog query whose filter reads the context and the variable before.
      text = fmt::format(
          "schema_version = 1\ntype = \"array<catalog={0}>\"\n[resolve]\nmethod = \"query\"\nfrom = \"{0}\"\n"
          "filter = \"entry.weight > context.user.age && variables[\\\"variable_{1}\\\"] != ''\"\n"
          "sort = \"entry.name\"\norder = \"asc\"\nlimit = 5\n",
          catalog, v - 1);
    } else if (v % 10 == 7) {
      // List values, and a condition testing a list-tied context field.
      text = fmt::format(
          "schema_version = 1\ntype = \"array<list=context_regions>\"\n[resolve]\ndefault = [\"r1\"]\n"
          "[[resolve.rule]]\nwhen = \"context.region in lists.context_regions && context.user.age >= 18 && "
          "variables[\\\"variable_{}\\\"] != ''\"\nvalue = [\"r2\", \"r3\"]\n",
          v - 1);
    } else {
      text += "method = \"rules\"\ndefault = \"entry_1\"\n[[resolve.rule]]\nwhen = \"context.user.tier == 'gold'";
      if (v > 0) text += fmt::format(" && variables[\\\"variable_{}\\\"] != ''", v - 1);
      text += "\"\nvalue = \"entry_2\"\n";
    }
    write(root / "variables" / fmt::format("variable_{}.toml", v), text);
  }
}

// ---------------------------------------------------------------- package-wide documents

constexpr int kLists = 10;
constexpr int kListMembers = 1000;
constexpr int kTracePolicies = 20;
constexpr int kAllocationsPerLayer = 10;  // 4 arms each, sharing the layer's buckets

void write_manifest(const fs::path& root, int size) {
  std::string text = "name = \"bench\"\nschema_version = 1\n";
  for (int t = 0; t < kTracePolicies * size; ++t) {
    text += fmt::format("\n[[trace]]\nwhen = \"context.user.tier in lists.list_{} || env.resolving.variable == "
                        "'variable_{}'\"\n",
                        t % (kLists * size), t);
  }
  write(root / "vesnar-package.toml", text);
}

void write_lists(const fs::path& root, int size) {
  for (int l = 0; l < kLists * size; ++l) {
    std::string members;
    for (int m = 0; m < kListMembers; ++m) members += fmt::format("{}\"member_{}\"", m == 0 ? "" : ", ", m);
    write(root / "lists" / fmt::format("list_{}.toml", l),
          fmt::format("schema_version = 1\ntype = \"string\"\nmembers = [{}]\n", members));
  }
}

void write_layers(const fs::path& root, int size) {
  const int allocations = kAllocatedVariables * size;
  const int buckets = 10000;
  const int width = buckets / (kAllocationsPerLayer * 4);
  for (int layer = 0; layer * kAllocationsPerLayer < allocations; ++layer) {
    std::string text = fmt::format("schema_version = 1\nunit = \"context.user.id\"\nbuckets = {}\n", buckets);
    for (int a = 0; a < kAllocationsPerLayer; ++a) {
      text += fmt::format("\n[[allocation]]\nid = \"allocation_{}\"\nstatus = \"running\"\n"
                          "eligibility = \"context.user.tier in lists.list_0\"\n",
                          layer * kAllocationsPerLayer + a);
      for (int arm = 0; arm < 4; ++arm) {
        const int start = (a * 4 + arm) * width;
        text += fmt::format("[[allocation.arm]]\nname = \"arm_{}\"\nbuckets = \"{}-{}\"\n", arm, start,
                            start + width - 1);
      }
    }
    write(root / "layers" / fmt::format("layer_{}.toml", layer), text);
  }
}

void write_governance(const fs::path& root, int size) {
  std::string text = "[defaults]\nallowed_operations = [\"add\"]\n";
  for (int c = 0; c < kCatalogs * size; ++c) {
    text += fmt::format("\n[catalog.{}]\nallowed_operations = [\"add\", \"update\"]\n"
                        "update_policy = {{ allowed_entries = [\"entry_*\"], allowed_fields = [\"name\", \"w*t\"] }}\n",
                        catalog_id(c));
  }
  write(root / "governance.toml", text);
}

fs::path generate(int size) {
  const fs::path root = vesnar::bench::make_temp_dir("vesnar-bench-lint-");
  write_manifest(root, size);
  write_catalogs(root, kCatalogs * size);
  write_contexts(root, size);
  write_variables(root, size);
  write_lists(root, size);
  write_layers(root, size);
  write_governance(root, size);
  return root;
}

// The generated packages by size.
const fs::path& package(int size) {
  static std::map<int, fs::path> roots;
  auto found = roots.find(size);
  if (found == roots.end()) found = roots.emplace(size, generate(size)).first;
  return found->second;
}

// ---------------------------------------------------------------- whole lint

void BM_LintGeneratedPackage(benchmark::State& state) {
  const fs::path root = package(1);
  std::size_t diagnostics = 0;
  for (auto _ : state) {
    std::promise<std::size_t> done;
    runtime::spawn([root] { return lint::lint_package_snapshot(lint::input::LintInput{root, {}}); },
                   [&done](auto outcome) {
                     done.set_value(outcome && *outcome ? (*outcome)->lint.diagnostics.size()
                                                        : static_cast<std::size_t>(-1));
                   });
    diagnostics = done.get_future().get();
  }
  state.counters["diagnostics"] = static_cast<double>(diagnostics);
}
BENCHMARK(BM_LintGeneratedPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------- one rule at a time

asio::awaitable<vesnar::error::Result<void>> run_to_policy(lint::engine::LintContext& context) {
  auto run = lint::stages::run_until(context, vesnar::diagnostics::LintStage::Policy);
  co_return co_await std::move(run);
}

// A context linted to `policy` once per size; the rules only read it and
// append diagnostics, which each iteration drops again.
lint::engine::LintContext& linted(int size) {
  static std::map<int, std::unique_ptr<lint::engine::LintContext>> contexts;
  auto found = contexts.find(size);
  if (found != contexts.end()) return *found->second;
  auto context = std::make_unique<lint::engine::LintContext>(lint::input::LintInput{package(size), {}});
  std::promise<void> done;
  runtime::spawn([&context] { return run_to_policy(*context); }, [&done](auto) { done.set_value(); });
  done.get_future().get();
  return *contexts.emplace(size, std::move(context)).first->second;
}

// Times `rule` over a prepared context, dropping what each run appends;
// the diagnostics counter is what one run found.
void time_rule(benchmark::State& state, lint::engine::LintContext& context, lint::stages::BuiltinRule rule) {
  const std::size_t before = context.diagnostics.size();
  std::size_t found = 0;
  for (auto _ : state) {
    rule(context);
    found = context.diagnostics.size() - before;
    context.diagnostics.erase(context.diagnostics.begin() + static_cast<std::ptrdiff_t>(before), context.diagnostics.end());
  }
  state.counters["diagnostics"] = static_cast<double>(found);
}

void BM_Rule(benchmark::State& state, lint::stages::BuiltinRule rule) {
  time_rule(state, linted(static_cast<int>(state.range(0))), rule);
}

struct NamedRule {
  const char* name;
  lint::stages::BuiltinRule rule;
};

constexpr NamedRule kRules[] = {
    {"manifest_shape", &lint::builtins::package::lint_manifest_shape},
    {"trace_policies", &lint::builtins::package::lint_trace_policies},
    {"evaluation_context_schemas", &lint::builtins::evaluation_context::lint_evaluation_context_schemas},
    {"list_shapes", &lint::builtins::lists::lint_list_shapes},
    {"layer_shapes", &lint::builtins::layers::lint_layer_shapes},
    {"governance_shape", &lint::builtins::governance::lint_governance_shape},
    {"id_naming", &lint::builtins::naming::lint_id_naming},
    {"variable_shapes", &lint::builtins::variable::lint_variable_shapes},
    {"variable_expression_roots", &lint::builtins::variable::lint_variable_expression_roots},
    {"variable_references", &lint::builtins::variable::lint_variable_references},
    {"evaluation_context_samples", &lint::builtins::evaluation_context::lint_evaluation_context_samples},
    {"variable_values", &lint::builtins::variable::lint_variable_values},
    {"variable_cycles", &lint::builtins::graph::lint_variable_cycles},
    {"shadowed_variable_rules", &lint::builtins::graph::lint_shadowed_variable_rules},
    {"rules_selecting_default_value", &lint::builtins::graph::lint_rules_selecting_default_value},
    {"undeclared_context_paths", &lint::builtins::evaluation_context::lint_undeclared_context_paths},
    {"context_path_types", &lint::builtins::evaluation_context::lint_context_path_types},
    {"evaluation_context_compatibility", &lint::builtins::evaluation_context::lint_evaluation_context_compatibility},
};

const bool kRegistered = [] {
  for (const auto& [name, rule] : kRules) {
    benchmark::RegisterBenchmark(fmt::format("BM_Rule/{}", name).c_str(), BM_Rule, rule)
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// ---------------------------------------------------------------- catalog rules

asio::awaitable<vesnar::error::Result<void>> project_catalogs(vesnar::lint::engine::LintContext& context) {
  auto run = vesnar::lint::stages::run_until(context, vesnar::diagnostics::LintStage::Register);
  co_return co_await std::move(run);
}

// A package written by `write_package` at `size`, projected once per writer
// and size (validators compiled); the catalog rules only read it.
using PackageWriter = void (*)(const fs::path& root, int size);

vesnar::lint::engine::LintContext& projected_catalogs(PackageWriter write_package, int size) {
  static std::map<std::pair<PackageWriter, int>, std::unique_ptr<vesnar::lint::engine::LintContext>> contexts;
  if (const auto found = contexts.find({write_package, size}); found != contexts.end()) return *found->second;
  const fs::path root = vesnar::bench::make_temp_dir("vesnar-bench-catalogs-");
  write(root / "vesnar-package.toml", "schema_version = 1\n");
  write_package(root, size);
  auto context = std::make_unique<vesnar::lint::engine::LintContext>(vesnar::lint::input::LintInput{root, {}});
  std::promise<void> done;
  vesnar::platform::runtime::spawn([&context] { return project_catalogs(*context); },
                                   [&done](auto) { done.set_value(); });
  done.get_future().get();
  return *contexts.emplace(std::pair{write_package, size}, std::move(context)).first->second;
}

// 50 x `size` catalogs of the generated package.
void write_generated_catalogs(const fs::path& root, int size) { write_catalogs(root, kCatalogs * size); }

void BM_CatalogRule(benchmark::State& state, vesnar::lint::stages::BuiltinRule rule) {
  auto& context = projected_catalogs(&write_generated_catalogs, static_cast<int>(state.range(0)));
  time_rule(state, context, rule);
  state.counters["catalogs"] = static_cast<double>(context.index.catalogs.size());
}
BENCHMARK_CAPTURE(BM_CatalogRule, lint_catalog_shapes, &vesnar::lint::builtins::catalog::lint_catalog_shapes)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatalogRule, lint_catalog_entries, &vesnar::lint::builtins::catalog::lint_catalog_entries)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// One catalog whose schema holds 2,000 x `size` definitions and reaches its
// array items through an "$anchor", and one entry of as many items: the walk
// resolves that anchor once per item.
void write_anchor_catalog(const fs::path& root, int size) {
  const int count = 2000 * size;
  std::string defs;
  for (int i = 0; i < count; ++i) defs += fmt::format(R"("d{:06}":{{"type":"string"}},)", i);
  write(root / "model/catalogs/anchored.schema.json",
        fmt::format(R"({{"type":"object","properties":{{"items":{{"type":"array","items":{{"$ref":"#item"}}}}}},)"
                    R"("$defs":{{{}"zz":{{"$anchor":"item","type":"string","x-vesnar-ref":"catalog=anchored"}}}}}})",
                    defs));
  std::string items;
  for (int i = 0; i < count; ++i) items += i == 0 ? "\"one\"" : ", \"one\"";
  write(root / "data/catalogs/anchored/one.toml", fmt::format("items = [{}]\n", items));
}

void BM_CatalogAnchorRefs(benchmark::State& state) {
  auto& context = projected_catalogs(&write_anchor_catalog, static_cast<int>(state.range(0)));
  time_rule(state, context, &vesnar::lint::builtins::catalog::lint_catalog_entries);
}
BENCHMARK(BM_CatalogAnchorRefs)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- catalog validators

// `catalogs` catalogs of the generated package's schema shape, parsed into an
// index without any document behind them.
vesnar::lint::index::SemanticIndex catalog_index(int catalogs) {
  vesnar::lint::index::SemanticIndex index;
  for (int c = 0; c < catalogs; ++c) {
    vesnar::lint::index::nodes::CatalogNode node;
    node.id = catalog_id(c);
    node.path = fmt::format("model/catalogs/{}.schema.json", node.id);
    node.schema = *vesnar::platform::json::read(catalog_schema(c, catalogs));
    index.catalogs.emplace(node.id, std::move(node));
  }
  return index;
}

void BM_CompileCatalogValidators(benchmark::State& state) {
  auto index = catalog_index(static_cast<int>(state.range(0)));
  for (auto _ : state) vesnar::lint::project::catalog::compile_catalog_validators(index);
  std::size_t compiled = 0;
  for (const auto& [id, catalog] : index.catalogs) compiled += catalog.validator != nullptr;
  state.counters["catalogs"] = static_cast<double>(index.catalogs.size());
  state.counters["compiled"] = static_cast<double>(compiled);
}
BENCHMARK(BM_CompileCatalogValidators)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
