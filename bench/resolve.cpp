// Variable resolution on one thread, the way the package facade calls it.
// Figures to watch (targets in parentheses):
//   BM_ResolveRulesValidated    three rules, a validated 5-key context (500 ns)
//   BM_ResolveAllocation        an allocation variable (300 ns)
//   BM_ResolveQuery1000         filter and sort over 1,000 entries (100 us)
//   BM_ResolveCostlyRules/n, BM_ResolveCostlyFilter/n, BM_ResolveCostlyBody/*
//                               what one call costs at most under its
//                               evaluation budget, however many costly rules
//                               or entries it runs, and whatever data its
//                               steps touch: long lists searched, large
//                               values compared, long texts scanned,
//                               regular expressions compiled and run,
//                               values converted to JSON (100 ms each)
//   BM_ResolveSharedView/*      the added functions that read JSON shapes,
//                               over a hydrated entry whose JSON form is
//                               2^30 times larger than the entry (100 ms)
//   BM_ResolveForcedView/*      queries that force such hydrated values
//                               whole (an equality, a walk of a dense
//                               graph): refused with the budget's step or
//                               memory limit (100 ms); sort keys holding
//                               them: refused as not comparable, named by
//                               excerpts (message_bytes under 1,000; 1 ms)
//   BM_ResolveLargeSortKeys     a sort key that is a list of 10,000 texts for
//                               each of 1,000 entries (100 ms)
//   BM_ResolveRealistic/*       realistic calls, with the share of the
//                               budget they use (budget_use well below 1)
// The packages are projected in memory and compiled once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compile_package.h"
#include "lint/runtime/runtime.h"
#include "platform/cel/env.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "tests/support/costly_resolution.h"
#include "tests/support/reference_graphs.h"

namespace {

using vesnar::lint::runtime::RuntimePackage;
using vesnar::testing::context_with_numbers;
using vesnar::testing::costly_condition;
using vesnar::testing::tagged_entries;
namespace reference_graphs = vesnar::testing::reference_graphs;
using Json = vesnar::platform::json::Value;

const RuntimePackage& package() {
  static const RuntimePackage model = [] {
    std::map<std::string, std::string> files{
        {"vesnar-package.toml", "schema_version = 1\n"},
        {"model/context/web.schema.json", R"({"type":"object","required":["user","country"],"properties":{
            "user":{"type":"string"},"tier":{"type":"string","enum":["free","pro","gold"]},
            "age":{"type":"integer","minimum":0},"country":{"type":"string","minLength":2,"maxLength":2},
            "beta":{"type":"boolean"}}})"},
        {"variables/theme.toml", R"(schema_version = 1
type = "string"
[resolve]
default = "light"
[[resolve.rule]]
when = "context.tier == 'gold'"
value = "gold"
[[resolve.rule]]
when = "context.country == 'de' && context.age >= 18"
value = "dark"
[[resolve.rule]]
when = "context.beta"
value = "beta"
)"},
        {"layers/checkout.toml", R"(schema_version = 1
unit = "context.user"
buckets = 10000
[[allocation]]
id = "button"
[[allocation.arm]]
name = "control"
buckets = "0-4999"
[[allocation.arm]]
name = "treatment"
buckets = "5000-9999"
)"},
        {"variables/button.toml", R"(schema_version = 1
type = "string"
[resolve]
method = "allocation"
allocation = "button"
default = "grey"
[[resolve.assign]]
arm = "control"
value = "blue"
[[resolve.assign]]
arm = "treatment"
value = "green"
)"},
        {"model/catalogs/offers.schema.json", R"({"type":"object","properties":{
            "name":{"type":"string"},"rank":{"type":"integer"},"region":{"type":"string"},"enabled":{"type":"boolean"}}})"},
        {"variables/offers.toml", R"(schema_version = 1
type = "array<catalog=offers>"
[resolve]
method = "query"
from = "offers"
filter = "entry.enabled && entry.region == context.country"
sort = "entry.rank"
order = "desc"
limit = 10
)"},
    };
    for (int i = 0; i < 1000; ++i) {
      files["data/catalogs/offers/offer_" + std::to_string(i) + ".toml"] =
          "name = \"Offer " + std::to_string(i) + "\"\nrank = " + std::to_string((i * 7919) % 1000) +
          "\nregion = \"" + (i % 3 == 0 ? "de" : "fr") + "\"\nenabled = " + (i % 5 == 0 ? "false" : "true") + "\n";
    }
    return vesnar::bench::compile_package(files);
  }();
  return model;
}

const Json& context() {
  static const Json value = vesnar::platform::json::read(
                                R"({"user":"user-4711","tier":"pro","age":34,"country":"fr","beta":true})")
                                .value();
  return value;
}

// What the facade does for a validated, untraced resolution.
void BM_ResolveRulesValidated(benchmark::State& state) {
  const RuntimePackage& model = package();
  for (auto _ : state) {
    auto valid = model.validate_context_for_variable("theme", context());
    auto resolved = vesnar::resolve::resolve_variable_unchecked(model, "theme", context());
    benchmark::DoNotOptimize(valid);
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveRulesValidated);

void BM_ValidateContext(benchmark::State& state) {
  const RuntimePackage& model = package();
  for (auto _ : state) {
    auto valid = model.validate_context_for_variable("theme", context());
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateContext);

void BM_ResolveAllocation(benchmark::State& state) {
  const RuntimePackage& model = package();
  for (auto _ : state) {
    auto resolved = vesnar::resolve::resolve_variable_unchecked(model, "button", context());
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveAllocation);

void BM_ResolveQuery1000(benchmark::State& state) {
  const RuntimePackage& model = package();
  for (auto _ : state) {
    auto resolved = vesnar::resolve::resolve_variable_unchecked(model, "offers", context());
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveQuery1000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The evaluation budget of one call

std::string rule_doc(const std::string& type, const std::string& default_value, const std::vector<std::string>& whens) {
  std::string doc = "schema_version = 1\ntype = \"" + type + "\"\n[resolve]\ndefault = " + default_value + "\n";
  for (std::size_t i = 0; i < whens.size(); ++i) {
    doc += "[[resolve.rule]]\nwhen = \"" + whens[i] + "\"\nvalue = " + (type == "bool" ? "true" : std::to_string(i)) +
           "\n";
  }
  return doc;
}

std::string query_doc(const std::string& catalog, const std::string& filter, const std::string& sort = "") {
  return "schema_version = 1\ntype = \"array<catalog=" + catalog + ">\"\n[resolve]\nmethod = \"query\"\nfrom = \"" +
         catalog + "\"\nfilter = \"" + filter + "\"\n" + (sort.empty() ? "" : "sort = \"" + sort + "\"\n");
}

// Loop bodies of the kinds that cost most per step, and bodies whose one
// step touches much data (costly_context): package lists and context lists
// of 100 to 10,000 members searched, lists and maps of 10,000 and texts of
// 1 MiB compared, texts of 1 MiB searched, a regular expression whose
// program is wide run over 64 KiB, a dynamic pattern of 1.8 KiB compiled;
// and one taking the size of a list, which counts it without looking into
// it.
const std::vector<std::pair<std::string, std::string>>& costly_bodies() {
  static const std::vector<std::pair<std::string, std::string>> bodies = [] {
    std::string clauses = "b < 0";
    for (int i = 0; i < 249; ++i) clauses += " || b < 0";
    return std::vector<std::pair<std::string, std::string>>{
        {"compare", "b < 0"},
        {"250_clauses", clauses},
        {"concat", "size(string(b) + 'x') < 0"},
        {"timestamps", "timestamp('2024-01-01T00:00:00Z') < timestamp('2023-01-01T00:00:00Z')"},
        {"literal_regex", "matches(string(b), 'x.*z')"},
        {"dynamic_regex", "matches('abcdefghijkl', string(b % 7) + 'x.*z')"},
        {"in_list_of_100", "string(b) in lists.big"},
        {"in_list_of_1000", "string(b) in lists.big1000"},
        {"in_list_of_10000", "string(b) in lists.big10000"},
        {"in_context_list_of_1000", "string(b) in context.l1000"},
        {"in_context_list_of_10000", "string(b) in context.l10000"},
        {"equal_lists", "context.la == context.lb"},
        {"equal_maps", "context.ma == context.mb"},
        {"equal_texts", "context.sa == context.sb"},
        {"ordered_texts", "context.sb < context.sa"},
        {"contains_text", "contains(context.text, 'needle')"},
        {"contains_worst", "contains(context.aaa, context.aab)"},
        {"starts_with_text", "startsWith(context.sa, context.sb)"},
        {"matches_text", "matches(context.text, 'ne+dle')"},
        {"matches_wide", "matches(context.abtext, 'a[ab]{30}c')"},
        {"dynamic_long_pattern", "matches('abc', context.pattern)"},
        {"size_of_list_of_100", "size(lists.big) < 0"},
    };
  }();
  return bodies;
}

// Filters over the chain's hydrated entries: a pointer read in a loop, and
// a search of the whole entry.
const std::vector<std::pair<std::string, std::string>>& shared_view_filters() {
  static const std::vector<std::pair<std::string, std::string>> filters{
      {"present", costly_condition("!present(entry, '/a/a/b')")},
      {"path", costly_condition("path(entry, '/a/b/id') == ''")},
      {"contains", "contains(entry, 'x')"},
  };
  return filters;
}

// Queries that force hydrated values far larger than the entries: a sort
// key that is the whole entry of the chain (2^30 times larger; the error
// names the keys by excerpts of their forms), the equality of the chain's two
// references, and a filter walking six references deep through ten entries
// that all refer to each other (every chain through them its own view; a
// reference back into the chain stays a text).
const std::vector<std::pair<std::string, std::string>>& forced_view_queries() {
  static const std::vector<std::pair<std::string, std::string>> queries{
      {"sort_key", query_doc("chain", "true", "entry")},
      {"equality", query_doc("chain", "entry.a == entry.b")},
      {"dense_walk", query_doc("dense", "entry.next.exists(a, type(a) == map && a.next.exists(b, type(b) == map && "
                                        "b.next.exists(c, type(c) == map && c.next.exists(d, type(d) == map && "
                                        "d.next.exists(e, type(e) == map && e.next.exists(f, type(f) == map && "
                                        "f.id == 'none'))))))")},
      {"mesh_path", query_doc("mesh", "entry.id == 'm000000' && size(path(entry, '')) > 0")},
      {"mesh_sort_key", query_doc("mesh", "true", "entry.id == 'm000000' ? dyn(entry) : dyn(0)")},
      {"mesh_result", query_doc("mesh", "entry.id == 'm000000' ? entry : false")},
      {"mesh_equality", query_doc("mesh", "entry.id == 'm000000' && entry.a.a == entry.a.all[1]")},
      {"ring_in", query_doc("loop", "entry.id == 'l000000' && entry in [entry.ahead]")},
      {"ring_equality", query_doc("loop", "entry.id == 'l000000' && entry == entry.ahead")},
  };
  return queries;
}

const std::vector<int>& costly_sizes() {
  static const std::vector<int> sizes{1, 10, 100};
  return sizes;
}

// Members "<prefix>0" ... "<prefix><n - 1>" as a TOML array.
std::string toml_members(const std::string& prefix, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + prefix + std::to_string(i) + "\"";
  return out + "]";
}

Json json_texts(const std::string& prefix, int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The context of the costly bodies: context_with_numbers(3000) and the data
// their steps touch. Each pair compared differs only at its end (lb, mb and
// sb from la, ma and sa), so that every comparison looks at all of it and
// the body stays false.
const Json& costly_context() {
  static const Json context = [] {
    Json c = context_with_numbers(3000);
    c["l1000"] = json_texts("m", 1000);
    c["l10000"] = json_texts("m", 10000);
    c["la"] = json_texts("m", 10000);
    c["lb"] = json_texts("m", 10000);
    c["lb"].back() = "z";
    Json ma = Json::object();
    for (int i = 0; i < 10000; ++i) ma["k" + std::to_string(i)] = i;
    c["ma"] = ma;
    ma["k9999"] = -1;
    c["mb"] = ma;
    c["sa"] = std::string(1 << 20, 'x');
    c["sb"] = std::string((1 << 20) - 1, 'x') + "y";
    std::string text;
    while (text.size() < (1u << 20)) text += "lorem ipsum dolor sit amet ";
    c["text"] = text;
    c["aaa"] = std::string(1 << 20, 'a');
    c["aab"] = std::string(300, 'a') + "b";
    std::string ab;
    unsigned x = 12345;
    for (int i = 0; i < (1 << 16); ++i) {
      x = x * 1103515245u + 12345u;
      ab += ((x >> 16) & 1) ? 'a' : 'b';
    }
    c["abtext"] = ab;
    std::string pattern;
    for (int i = 0; i < 300; ++i) pattern += "a{1,9}";
    c["pattern"] = pattern;
    return c;
  }();
  return context;
}

const RuntimePackage& budget_package() {
  static const RuntimePackage model = [] {
    std::map<std::string, std::string> files{
        {"vesnar-package.toml", "schema_version = 1\n"},
        {"model/catalogs/tagged.schema.json", R"({"type":"object"})"},
        {"data/catalogs/tagged/seed.toml", "tags = []\n"},
        {"variables/tagged.toml", query_doc("tagged", "entry.tags.exists(t, t == context.tag)", "entry.rank")},
        {"variables/built.toml", query_doc("tagged", "context.tag + '!' in entry.tags.map(t, t + '!')")},
    };
    std::string members;
    for (int i = 0; i < 100; ++i) members += (i ? ", \"m" : "\"m") + std::to_string(i) + "\"";
    files["lists/big.toml"] = "schema_version = 1\ntype = \"string\"\nmembers = [" + members + "]\n";
    for (int n : {1000, 10000}) {
      files["lists/big" + std::to_string(n) + ".toml"] =
          "schema_version = 1\ntype = \"string\"\nmembers = " + toml_members("m", n) + "\n";
    }
    // An allow list of 1,000 texts of which one, k999, is a tag.
    files["lists/allow.toml"] =
        "schema_version = 1\ntype = \"string\"\nmembers = " + toml_members("x", 999).insert(1, "\"k999\", ") + "\n";
    files["variables/allowed.toml"] = query_doc("tagged", "entry.tags[0] in lists.allow");
    files["variables/present.toml"] = query_doc("tagged", "present(entry, '/tags/9') && entry.rank < 100");
    files["variables/regex.toml"] = query_doc("tagged", "matches(entry.tags[0], '^k99[0-9]$')");
    // A chain of 31 entries, each referring twice to the next: the hydrated
    // c0 shares one view of c1, which shares one of c2, ...
    files["model/catalogs/chain.schema.json"] = R"({"type":"object","properties":{
        "a":{"type":"string","x-vesnar-ref":"catalog=chain"},"b":{"type":"string","x-vesnar-ref":"catalog=chain"}}})";
    for (int i = 0; i < 30; ++i) {
      const std::string next = "c" + std::to_string(i + 1);
      files["data/catalogs/chain/c" + std::to_string(i) + ".toml"] = "a = \"" + next + "\"\nb = \"" + next + "\"\n";
    }
    files["data/catalogs/chain/c30.toml"] = "v = 1\n";
    for (const auto& [name, filter] : shared_view_filters()) {
      files["variables/shared_" + name + ".toml"] = query_doc("chain", filter);
    }
    files["model/catalogs/dense.schema.json"] =
        R"({"type":"object","properties":{"next":{"type":"array","items":{"x-vesnar-ref":"catalog=dense"}}}})";
    for (int i = 0; i < 10; ++i) {
      files["data/catalogs/dense/d" + std::to_string(i) + ".toml"] =
          "next = [\"d0\", \"d1\", \"d2\", \"d3\", \"d4\", \"d5\", \"d6\", \"d7\", \"d8\", \"d9\"]\n";
    }
    // Ten entries, each referring to the next three and, in an array, to
    // the nine others; a ring of 20,000 entries each referring to the next,
    // far deeper than views may nest (both made after compiling).
    for (const auto& [path, text] : reference_graphs::schema_files()) {
      if (path.ends_with("/mesh.schema.json") || path.ends_with("/loop.schema.json")) files[path] = text;
    }
    files["data/catalogs/mesh/seed.toml"] = "n = 0\n";
    files["data/catalogs/loop/seed.toml"] = "n = 0\n";
    for (const auto& [name, doc] : forced_view_queries()) files["variables/forced_" + name + ".toml"] = doc;
    files["model/catalogs/plain.schema.json"] = R"({"type":"object"})";
    for (int i = 0; i < 1000; ++i) files["data/catalogs/plain/p" + std::to_string(i) + ".toml"] = "n = 1\n";
    files["variables/sorted_by_list.toml"] = query_doc("plain", "true", "context.la");
    for (int n : costly_sizes()) {
      files["variables/costly_rules_" + std::to_string(n) + ".toml"] =
          rule_doc("bool", "false", std::vector<std::string>(n, costly_condition("b < 0")));
      const std::string catalog = "items" + std::to_string(n);
      files["model/catalogs/" + catalog + ".schema.json"] = R"({"type":"object"})";
      files["data/catalogs/" + catalog + "/seed.toml"] = "n = 1\n";
      files["variables/costly_filter_" + std::to_string(n) + ".toml"] = query_doc(catalog, costly_condition("b < 0"));
    }
    for (const auto& [name, body] : costly_bodies()) {
      files["variables/costly_body_" + name + ".toml"] = rule_doc("bool", "false", {costly_condition(body)});
    }
    std::vector<std::string> plain;
    for (int i = 0; i < 200; ++i) plain.push_back("context.tier == 't" + std::to_string(i) + "' && context.age >= 18");
    files["variables/plain_rules.toml"] = rule_doc("int", "-1", plain);
    constexpr int kChain = 200;
    for (int i = 0; i < kChain; ++i) {
      files["variables/chain_" + std::to_string(i) + ".toml"] =
          rule_doc("int", std::to_string(i), {"variables.chain_" + std::to_string(i + 1) + " > 1000"});
    }
    files["variables/chain_" + std::to_string(kChain) + ".toml"] = rule_doc("int", "1", {});
    RuntimePackage compiled = vesnar::bench::compile_package(files);
    for (int n : costly_sizes()) {
      auto& entries = compiled.catalog_entries.at("items" + std::to_string(n));
      for (int i = 1; i < n; ++i) entries.emplace("i" + std::to_string(i), Json::object());
    }
    compiled.catalog_entries.at("tagged") = tagged_entries(10'000);
    for (const char* catalog : {"mesh", "loop"}) compiled.catalog_entries.at(catalog).clear();
    reference_graphs::add_mesh(compiled.catalog_entries, 10);
    reference_graphs::add_loop(compiled.catalog_entries, 20'000);
    return compiled;
  }();
  return model;
}

// Resolves `variable` once outside the timing to report what it spends:
// budget_use and built_use (the shares of the steps and of the bytes),
// refused (1 when the call fails, the start of its message the label,
// its length message_bytes), first_ms (that first call's time, the
// state's release included).
void resolve_within_budget(benchmark::State& state, const std::string& variable, const Json& context) {
  const RuntimePackage& model = budget_package();
  const auto start = std::chrono::steady_clock::now();
  auto probe = std::make_unique<vesnar::resolve::ResolutionState>(std::nullopt, model, context);
  bool refused = false;
  std::size_t message_bytes = 0;
  {
    const auto first = vesnar::resolve::resolve_variable_with_state(model, *probe, variable);
    constexpr std::size_t kShown = 160;
    if (!first) state.SetLabel(first.error().message.substr(0, kShown));
    refused = !first.has_value();
    if (refused) message_bytes = first.error().message.size();
  }
  const vesnar::platform::cel::EvalBudget spent = probe->budget;
  probe.reset();
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const vesnar::platform::cel::EvalLimits limits;
  const auto share = [](std::uint64_t left, std::uint64_t whole) {
    return static_cast<double>(whole - left) / static_cast<double>(whole);
  };
  state.counters["budget_use"] = share(spent.steps_left, limits.max_steps);
  state.counters["built_use"] = share(spent.built_bytes_left, limits.max_built_bytes);
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["message_bytes"] = static_cast<double>(message_bytes);
  for (auto _ : state) {
    auto resolved = vesnar::resolve::resolve_variable_unchecked(model, variable, context);
    benchmark::DoNotOptimize(resolved);
  }
}

// n rules each spending a sixth of the budget: 100 cost what 6 do.
void BM_ResolveCostlyRules(benchmark::State& state) {
  static const Json context = context_with_numbers(400);
  resolve_within_budget(state, "costly_rules_" + std::to_string(state.range(0)), context);
}
BENCHMARK(BM_ResolveCostlyRules)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The same condition as the filter of a query over n entries.
void BM_ResolveCostlyFilter(benchmark::State& state) {
  static const Json context = context_with_numbers(400);
  resolve_within_budget(state, "costly_filter_" + std::to_string(state.range(0)), context);
}
BENCHMARK(BM_ResolveCostlyFilter)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// One rule whose loop runs until the budget is spent.
void BM_ResolveCostlyBody(benchmark::State& state, const std::string& name) {
  resolve_within_budget(state, "costly_body_" + name, costly_context());
}

void BM_ResolveSharedView(benchmark::State& state, const std::string& name) {
  resolve_within_budget(state, "shared_" + name, costly_context());
}

void BM_ResolveForcedView(benchmark::State& state, const std::string& name) {
  resolve_within_budget(state, "forced_" + name, costly_context());
}

void BM_ResolveLargeSortKeys(benchmark::State& state) {
  resolve_within_budget(state, "sorted_by_list", costly_context());
}
BENCHMARK(BM_ResolveLargeSortKeys)->Unit(benchmark::kMillisecond);

// Queries over 10,000 entries whose filter runs a comprehension over each
// entry's ten tags, builds a list of them, looks the first up in an allow
// list of 1,000 texts, reads a JSON pointer or runs a regular expression;
// 200 plain rules; a chain of 200 variables.
void BM_ResolveRealistic(benchmark::State& state, const std::string& variable) {
  static const Json context = vesnar::platform::json::read(R"({"tier":"gold","age":30,"tag":"k999"})").value();
  resolve_within_budget(state, variable, context);
}

const bool registered = [] {
  for (const auto& [name, body] : costly_bodies()) {
    benchmark::RegisterBenchmark(("BM_ResolveCostlyBody/" + name).c_str(), BM_ResolveCostlyBody, name)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, filter] : shared_view_filters()) {
    benchmark::RegisterBenchmark(("BM_ResolveSharedView/" + name).c_str(), BM_ResolveSharedView, name)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, doc] : forced_view_queries()) {
    benchmark::RegisterBenchmark(("BM_ResolveForcedView/" + name).c_str(), BM_ResolveForcedView, name)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* variable : {"tagged", "built", "allowed", "present", "regex", "plain_rules", "chain_0"}) {
    benchmark::RegisterBenchmark((std::string("BM_ResolveRealistic/") + variable).c_str(), BM_ResolveRealistic,
                                 std::string(variable))
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
