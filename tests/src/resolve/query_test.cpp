// Catalog queries: filter over hydrated entries, stable typed sort, "desc"
// reversing the whole list, limit before the single-result check, raw
// entries with "id" in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "expression/eval.h"
#include "platform/cel/json.h"
#include "model/model.h"
#include "platform/json/json.h"
#include "resolve/hydrate.h"
#include "resolve/resolve.h"
#include "src/lint/runtime/runtime_fixture.h"
#include "support/plain_hydration.h"
#include "support/reference_graphs.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::resolve;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;
using vesnar::model::VariableResolutionSource;

Json json(const char* text) { return vesnar::platform::json::read(text).value(); }
std::string compact(const Json& value) { return vesnar::platform::json::write_compact(value); }

std::string query(const std::string& type, const std::string& keys) {
  return variable_doc(type, "method = \"query\"\nfrom = \"items\"\n" + keys);
}

PackageFiles query_files() {
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/people.schema.json", R"({"type":"object"})"},
      {"data/catalogs/people/ada.toml", "name = \"Ada\"\n"},
      {"data/catalogs/people/bob.toml", "name = \"Bob\"\n"},
      {"model/catalogs/items.schema.json",
       R"({"type":"object","properties":{"owner":{"type":"string","x-vesnar-ref":"catalog=people"}}})"},
      {"data/catalogs/items/a.toml", "rank = 2\nowner = \"ada\"\nmixed = 1\nid = \"stale\"\n"},
      {"data/catalogs/items/b.toml", "rank = 10\nowner = \"bob\"\nmixed = \"1\"\nfrac = 1.5\n"},
      {"data/catalogs/items/c.toml", "rank = 1\nowner = \"ada\"\nmixed = 1\nfrac = 1\n"},
      {"model/catalogs/empty.schema.json", R"({"type":"object"})"},
  };
  const std::pair<const char*, std::string> variables[] = {
      {"all", query("array<catalog=items>", "")},
      {"single_all", query("catalog=items", "")},
      {"single_limit", query("catalog=items", "limit = 1\n")},
      {"single_sorted", query("catalog=items", "sort = \"entry.rank\"\n")},
      {"by_rank", query("array<catalog=items>", "sort = \"entry.rank\"\n")},
      {"by_rank_desc_limit", query("array<catalog=items>", "sort = \"entry.rank\"\norder = \"desc\"\nlimit = 2\n")},
      {"by_text", query("array<catalog=items>", "sort = \"string(entry.rank)\"\n")},
      {"mixed", query("array<catalog=items>", "sort = \"entry.mixed\"\n")},
      {"int_and_float", query("array<catalog=items>", "filter = \"has(entry.frac)\"\nsort = \"entry.frac\"\norder = \"desc\"\n")},
      {"lone_null_key", query("catalog=items", "filter = \"entry.rank == 10u\"\nsort = \"null\"\n")},
      {"equal_keys_desc", query("array<catalog=items>", "sort = \"1\"\norder = \"desc\"\n")},
      {"by_duration", query("array<catalog=items>", "sort = \"duration(string(entry.rank) + 's')\"\n")},
      {"flags", query("array<catalog=items>", "sort = \"entry.rank > 1\"\n")},
      {"by_list", query("array<catalog=items>", "sort = \"[entry.rank, entry.owner.name]\"\n")},
      {"infinite", query("array<catalog=items>", "sort = \"double(entry.rank) / 0.0\"\n")},
      {"ada_items", query("array<catalog=items>", "filter = \"entry.owner.name == 'Ada'\"\n")},
      {"none", query("array<catalog=items>", "filter = \"false\"\n")},
      {"none_default", query("array<catalog=items>", "filter = \"false\"\ndefault = [\"b\"]\n")},
      {"single_none", query("catalog=items", "filter = \"false\"\n")},
      {"single_none_default", query("catalog=items", "filter = \"false\"\ndefault = \"c\"\n")},
      {"reads_context", query("array<catalog=items>", "filter = \"entry.rank > context.min\"\n")},
      {"empty", variable_doc("array<catalog=empty>", "method = \"query\"\nfrom = \"empty\"\n")},
  };
  for (const auto& [id, text] : variables) files[std::string("variables/") + id + ".toml"] = text;
  return files;
}

RuntimePackage compiled_queries() {
  auto package = compile_files(query_files());
  EXPECT_TRUE(package.has_value()) << package.error().message;
  return std::move(*package);
}

constexpr const char* kA = R"({"id":"a","mixed":1,"owner":"ada","rank":2})";
constexpr const char* kB = R"({"frac":1.5,"id":"b","mixed":"1","owner":"bob","rank":10})";
constexpr const char* kC = R"({"frac":1,"id":"c","mixed":1,"owner":"ada","rank":1})";

std::string array_of(std::initializer_list<const char*> entries) {
  std::string out = "[";
  for (const char* entry : entries) out += (out.size() > 1 ? "," : "") + std::string(entry);
  return out + "]";
}

struct QueryCase {
  const char* name;
  const char* variable;
  std::string value;  // compact JSON, empty when the call fails
  VariableResolutionSource source;
  std::string message;
};

TEST(ResolveQuery, Table) {
  const RuntimePackage package = compiled_queries();
  using S = VariableResolutionSource;
  const auto items = [](std::vector<std::string> keys) { return S::catalog_array("items", std::move(keys)); };
  const QueryCase cases[] = {
      {"every entry in key order with its id", "all", array_of({kA, kB, kC}), items({"a", "b", "c"}), ""},
      {"single without sort refuses several", "single_all", "", {}, "query matched 3 entries for variable single_all; add sort or narrow the filter"},
      {"limit applies before the single check", "single_limit", kA, S::catalog("items", "a"), ""},
      {"single with sort takes the first", "single_sorted", kC, S::catalog("items", "c"), ""},
      {"numbers sort by value", "by_rank", array_of({kC, kA, kB}), items({"c", "a", "b"}), ""},
      {"desc then limit", "by_rank_desc_limit", array_of({kB, kA}), items({"b", "a"}), ""},
      {"texts sort bytewise", "by_text", array_of({kC, kB, kA}), items({"c", "b", "a"}), ""},
      {"mixed kinds are refused", "mixed", "", {}, "query sort keys are not comparable for variable mixed: 1 and \"1\""},
      {"integers and floats compare", "int_and_float", array_of({kB, kC}), items({"b", "c"}), ""},
      {"a lone key of any kind", "lone_null_key", kB, S::catalog("items", "b"), ""},
      {"equal keys reversed by desc", "equal_keys_desc", array_of({kC, kB, kA}), items({"c", "b", "a"}), ""},
      // Keys order and compare as their JSON forms: durations as texts.
      {"durations sort as their texts", "by_duration", array_of({kB, kC, kA}), items({"b", "c", "a"}), ""},
      {"flags are refused", "flags", "", {}, "query sort keys are not comparable for variable flags: true and true"},
      {"lists are refused, named as JSON", "by_list", "", {},
       R"(query sort keys are not comparable for variable by_list: [2,"Ada"] and [10,"Bob"])"},
      {"a key without a JSON form fails", "infinite", "", {},
       "expression result is not JSON: double value inf has no JSON form"},
      {"filter reads through references; results stay raw", "ada_items", array_of({kA, kC}), items({"a", "c"}), ""},
      {"array without matches", "none", "[]", items({}), ""},
      {"array default without matches", "none_default", R"([{"frac":1.5,"mixed":"1","owner":"bob","rank":10}])",
       items({"b"}), ""},
      {"single without matches", "single_none", "", {}, "query matched no entries for variable single_none and no default is declared"},
      {"single default", "single_none_default", R"({"frac":1,"mixed":1,"owner":"ada","rank":1})",
       S::catalog("items", "c"), ""},
      {"filter errors end the query", "reads_context", "", {},
       "the expression reads context.min, which the given context does not carry"},
      {"catalog without entries", "empty", "", {}, "catalog has no entries: empty"},
  };
  for (const auto& c : cases) {
    const auto result = resolve_variable_unchecked(package, c.variable, json("{}"));
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_EQ(compact(result->value.json()), c.value) << c.name;
      EXPECT_EQ(result->source, c.source) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << ": " << compact(result->value.json());
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

// A sort key is kept as the evaluation gave it, shared, not as its JSON
// form: a hydrated entry of a chain in which each entry refers twice to the
// next has a form 2^30 times larger than itself. Only excerpts of the keys
// named in the error are written, charged to the call's budget.
TEST(ResolveQuery, SortKeysAreNotConvertedToSort) {
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/chain.schema.json", R"({"type":"object","properties":{
          "a":{"type":"string","x-vesnar-ref":"catalog=chain"},"b":{"type":"string","x-vesnar-ref":"catalog=chain"}}})"},
      {"variables/by_entry.toml", variable_doc("array<catalog=chain>", "method = \"query\"\nfrom = \"chain\"\nsort = \"entry\"\n")},
      {"variables/by_tail.toml",
       variable_doc("array<catalog=chain>",
                    "method = \"query\"\nfrom = \"chain\"\nfilter = \"has(entry.v) || has(entry.a.v)\"\nsort = \"entry\"\n")},
      {"data/catalogs/chain/c30.toml", "v = 1\n"},
  };
  for (int i = 0; i < 30; ++i) {
    const std::string next = "c" + std::to_string(i + 1);
    files["data/catalogs/chain/c" + std::to_string(i) + ".toml"] = "a = \"" + next + "\"\nb = \"" + next + "\"\n";
  }
  auto package = compile_files(files);
  ASSERT_TRUE(package.has_value()) << package.error().message;

  const auto resolve = [&](const char* variable, vesnar::platform::cel::EvalLimits limits) {
    const Json context = json("{}");
    ResolutionState state("2024-05-06T07:08:09Z", *package, context);
    state.budget = vesnar::platform::cel::EvalBudget(limits, "call");
    const auto result = resolve_variable_with_state(*package, state, variable);
    return result ? compact(result->value.json()) : result.error().message;
  };
  EXPECT_EQ(resolve("by_tail", {.max_steps = 100'000}),
            R"(query sort keys are not comparable for variable by_tail: )"
            R"({"a":{"id":"c30","v":1},"b":{"id":"c30","v":1},"id":"c29"} and {"id":"c30","v":1})");
  // Keys whose forms hold 2^30 entries each are named by excerpts of them,
  // which read only the views they show: a small budget pays for that.
  using Limits = vesnar::platform::cel::EvalLimits;
  for (const Limits limits : {Limits{.max_steps = 100'000}, Limits{.max_steps = 100'000'000, .max_built_bytes = 1 << 20}}) {
    const std::string message = resolve("by_entry", limits);
    EXPECT_TRUE(message.starts_with(R"(query sort keys are not comparable for variable by_entry: {"a":{"a":{"a":)"))
        << message;
    EXPECT_TRUE(message.ends_with("...")) << message;
    EXPECT_LT(message.size(), 600u);
  }
}

// Five entries that each refer to the others (the mesh: three by name and
// all four in a list) hydrate into a tree far larger than the package:
// every chain through them is an entry of its own, each with a 2,000-byte
// text here. A sort key holding one is named in the error by a bounded
// excerpt of its JSON form, the form's first bytes, written only as far as
// it is shown.
TEST(ResolveQuery, IncomparableKeysAreQuotedInBrief) {
  namespace graphs = vesnar::testing::reference_graphs;
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"data/catalogs/mesh/seed.toml", "n = 0\n"},
      {"variables/sorted.toml", variable_doc("array<catalog=mesh>",
                                             "method = \"query\"\nfrom = \"mesh\"\n"
                                             "sort = \"entry.id == 'm000000' ? dyn(entry) : dyn(0)\"\n")},
  };
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  auto package = compile_files(files);
  ASSERT_TRUE(package.has_value()) << package.error().message;
  auto& mesh = package->catalog_entries.at("mesh");
  mesh.clear();
  graphs::add_mesh(package->catalog_entries, 5);
  for (auto& [key, entry] : mesh) entry["text"] = std::string(2000, key.back());

  const auto result = resolve_variable_unchecked(*package, "sorted", json("{}"));
  ASSERT_FALSE(result.has_value());
  // The whole form, as the message once quoted it: 864 KB from 10 KB.
  vesnar::resolve::hydrate::Hydration hydration(*package, nullptr);
  const std::string whole = compact(
      vesnar::platform::cel::to_json(hydration.hydrate_catalog_entry("mesh", "m000000", mesh.at("m000000"))).value());
  ASSERT_GT(whole.size(), 800'000u);
  EXPECT_EQ(result.error().message,
            "query sort keys are not comparable for variable sorted: " + whole.substr(0, 256) + "... and 0");
}

// A key's compact JSON keeps JSON's escapes; what JSON writes as it stands
// (DEL, C1 controls, bidirectional formatting) the message escapes.
TEST(ResolveQuery, IncomparableKeysAreEscaped) {
  auto files = query_files();
  files["variables/marked.toml"] =
      query("array<catalog=items>", "sort = \"[entry.rank, '\\\\u202e\\\\n\\\\u007f\\\\u0085']\"\n");
  auto package = compile_files(files);
  ASSERT_TRUE(package.has_value()) << package.error().message;
  const auto result = resolve_variable_unchecked(*package, "marked", json("{}"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, R"(query sort keys are not comparable for variable marked: )"
                                    R"([2,"\u{202e}\n\u{7f}\u{85}"] and [10,"\u{202e}\n\u{7f}\u{85}"])");
}

TEST(ResolveQuery, TraceParts) {
  const RuntimePackage package = compiled_queries();
  const Json context = json("{}");
  ResolutionState state("2024-01-01T00:00:00Z", package, context);
  const auto without = resolve_variable_trace_with_state(package, state, "all");
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(compact(without->default_value), "null");
  EXPECT_EQ(without->default_source, VariableResolutionSource::literal());
  EXPECT_TRUE(without->rules.empty());
  EXPECT_FALSE(without->allocation.has_value());

  const auto with = resolve_variable_trace_with_state(package, state, "single_none_default");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->default_source, VariableResolutionSource::catalog("items", "c"));
}

TEST(ResolveQuery, CatalogHeldWithoutEntries) {
  RuntimePackage package = compiled_queries();
  package.catalog_entries["empty"] = {};
  const auto result = resolve_variable_unchecked(package, "empty", json("{}"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(compact(result->value.json()), "[]");
}

// Threads that query one model at once see the same result, and a copied
// model whose entries differ answers from its own.
TEST(ResolveQuery, AcrossThreadsAndCopies) {
  const RuntimePackage package = compiled_queries();
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto result = resolve_variable_unchecked(package, "ada_items", json("{}"));
        results[i] = result ? compact(result->value.json()) : result.error().message;
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, array_of({kA, kC}));

  RuntimePackage copy = package;
  copy.catalog_entries.at("items").at("a")["owner"] = "bob";
  const auto changed = resolve_variable_unchecked(copy, "ada_items", json("{}"));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(changed->source, VariableResolutionSource::catalog_array("items", {"c"}));
}

// ---------------------------------------------------------------------------
// Reference graphs of any size and shape: a query reads what its filter and
// sort key read, so the cycles of the graph (each entry inside one hydrated
// anew for every chain through it) cost nothing they do not read. People
// and their team refer to each other; steps link both ways; a chain of
// parents 9,000 deep; a ring of 1,000 parents.

RuntimePackage reference_graphs() {
  namespace graphs = vesnar::testing::reference_graphs;
  PackageFiles files{{"vesnar-package.toml", "schema_version = 1\n"}};
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  const auto add = [&files](const char* id, const char* type, const std::string& keys) {
    files[std::string("variables/") + id + ".toml"] = variable_doc(type, "method = \"query\"\n" + keys);
  };
  add("user1", "array<catalog=people>", "from = \"people\"\nfilter = \"entry.name == 'user 1'\"\n");
  add("in_team", "array<catalog=people>",
      "from = \"people\"\nfilter = \"entry.team.name == 'team 0'\"\nsort = \"entry.team.lead\"\n");
  add("team_of_user5", "catalog=teams",
      "from = \"teams\"\nfilter = \"entry.members.exists(m, m.name == 'user 5' && m.team == entry.id)\"\n");
  add("linked", "array<catalog=steps>",
      "from = \"steps\"\nfilter = \"has(entry.next) && has(entry.next.next) && entry.next.prev == entry.id && "
      "entry.next.next.prev == entry.next.id\"\n");
  add("deep", "catalog=chain",
      "from = \"chain\"\nfilter = \"has(entry.parent) && has(entry.parent.parent) && entry.parent.parent.id == "
      "'c008999'\"\n");
  add("ring", "array<catalog=ring>",
      "from = \"ring\"\nfilter = \"entry.parent.parent.parent == entry.id\"\nsort = \"entry.parent.parent.id\"\n");
  add("back_around", "catalog=ring", "from = \"ring\"\nfilter = \"entry.parent.parent.id == 'r000000'\"\n");
  auto compiled = compile_files(files);
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
  RuntimePackage package = std::move(*compiled);
  graphs::add_people_and_teams(package.catalog_entries, 1000, 1);
  graphs::add_steps(package.catalog_entries, 460);
  graphs::add_chain(package.catalog_entries, 9000);
  graphs::add_ring(package.catalog_entries, 1000);
  return package;
}

TEST(ResolveQuery, ReferenceGraphsOfAnySizeAnswer) {
  const RuntimePackage package = reference_graphs();
  const auto keys = [](const vesnar::model::VariableResolution& resolution) -> std::vector<std::string> {
    if (const auto* many = std::get_if<VariableResolutionSource::CatalogArray>(&resolution.source.variant)) {
      return many->values;
    }
    return {std::get<VariableResolutionSource::Catalog>(resolution.source.variant).value};
  };
  struct Case {
    const char* variable;
    std::size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"user1", 1, "u000001", "u000001"},
      // Sorted by a text every entry shares: entry-key order.
      {"in_team", 1000, "u000000", "u000999"},
      {"team_of_user5", 1, "t000000", "t000000"},
      // Inside the cycle a step's next refers back to it as written.
      {"linked", 458, "s000000", "s000457"},
      {"deep", 1, "c008997", "c008997"},
      // Three steps around a ring never come back: only the fourth is cut.
      {"ring", 0, nullptr, nullptr},
      {"back_around", 1, "r000998", "r000998"},
  };
  for (const Case& c : cases) {
    const auto result = resolve_variable_unchecked(package, c.variable, json("{}"));
    ASSERT_TRUE(result.has_value()) << c.variable << ": " << result.error().message;
    const auto got = keys(*result);
    ASSERT_EQ(got.size(), c.count) << c.variable;
    if (c.count == 0) continue;
    EXPECT_EQ(got.front(), c.first) << c.variable;
    EXPECT_EQ(got.back(), c.last) << c.variable;
  }
}

// What a filter forces of hydrated values is charged to the call: the
// equality of an entry's two references to the next entry, on a chain whose
// hydrated form doubles at every entry (2^30 times the entries), spends the
// budget; on a chain 9,000 entries deep it reads deeper than views may nest.
TEST(ResolveQuery, ForcingHugeHydratedValuesEndsTheCall) {
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/chain.schema.json", R"({"type":"object","properties":{
          "a":{"x-vesnar-ref":"catalog=chain"},"b":{"x-vesnar-ref":"catalog=chain"}}})"},
      {"variables/same.toml", variable_doc("array<catalog=chain>",
                                           "method = \"query\"\nfrom = \"chain\"\nfilter = \"entry.a == entry.b\"\n")},
  };
  auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // A budget a quarter of the default one (half its bytes): the same limits,
  // reached sooner.
  const auto limited = [](const RuntimePackage& package, std::uint64_t steps = 2'000'000) {
    const Json context = json("{}");
    ResolutionState state("2024-05-06T07:08:09Z", package, context);
    state.budget = vesnar::platform::cel::EvalBudget({.max_steps = steps, .max_built_bytes = 32 << 20});
    const auto result = resolve_variable_with_state(package, state, "same");
    return result ? compact(result->value.json()) : result.error().message;
  };
  const auto chain = [&](int n, std::uint64_t steps = 2'000'000) {
    RuntimePackage package = *compiled;
    for (int i = 0; i < n; ++i) {
      const std::string next = fmt::format("c{:05}", i + 1);
      package.catalog_entries["chain"][fmt::format("c{:05}", i)] =
          i + 1 < n ? Json{{"a", next}, {"b", next}} : Json{{"v", 1}};
    }
    return limited(package, steps);
  };
  // Which of the budget's limits runs out first depends on its rates.
  const auto spent = [](const std::string& message) {
    return message.starts_with("expression evaluation failed: evaluation step limit of 2,000,000 steps per ") ||
           message.starts_with("expression evaluation failed: evaluation memory limit of 32 MiB of built values per ");
  };
  EXPECT_PRED1(spent, chain(31));
  // 8,192 levels hold views of 8,192 entries on each side, a step per 8
  // bytes of them: the default budget's steps reach that deep.
  EXPECT_EQ(chain(9000, 8'000'000), "expression evaluation failed: catalog entry hydration nests values deeper than the limit of 8,192 levels "
            "while resolving variable://same");

  // Ten entries that all refer to each other, walked six references deep
  // (a reference back into the chain stays a text): each chain through
  // them is a view of its own.
  RuntimePackage dense = *compiled;
  dense.variables.at("same") = compile_files(
      {{"vesnar-package.toml", "schema_version = 1\n"},
       {"model/catalogs/chain.schema.json", R"({"type":"object","properties":{"a":{"items":{"x-vesnar-ref":"catalog=chain"}}}})"},
       {"variables/same.toml",
        variable_doc("array<catalog=chain>",
                     "method = \"query\"\nfrom = \"chain\"\nfilter = \"entry.a.exists(p, type(p) == map && "
                     "p.a.exists(q, type(q) == map && q.a.exists(r, type(r) == map && r.a.exists(s, type(s) == map "
                     "&& s.a.exists(t, type(t) == map && t.a.exists(u, type(u) == map && u.id == 'none'))))))\"\n")}})
                                ->variables.at("same");
  dense.catalog_schemas["chain"] = json(R"({"type":"object","properties":{"a":{"items":{"x-vesnar-ref":"catalog=chain"}}}})");
  const Json all = json(R"(["d0","d1","d2","d3","d4","d5","d6","d7","d8","d9"])");
  for (const Json& key : all) dense.catalog_entries["chain"][key.get<std::string>()] = Json{{"a", all}};
  EXPECT_PRED1(spent, limited(dense));
}

// The bytes of the views an evaluation reads count while they live: a
// filter and a text sort key release theirs with each entry, so a large
// catalog fits a budget that one entry's views barely fit; sort keys that
// hold views keep theirs, and a catalog of them runs out. A key that holds
// only the one owner every entry names (a view kept for the call) holds
// nothing of the entries' views it was read through, which went with each
// evaluation.
TEST(ResolveQuery, ViewsCountTheBytesTheyHold) {
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/people.schema.json", R"({"type":"object"})"},
      {"data/catalogs/people/ada.toml", "name = \"Ada\"\n"},
      {"model/catalogs/items.schema.json", R"({"type":"object","properties":{"owner":{"x-vesnar-ref":"catalog=people"}}})"},
      {"variables/by_owner.toml", query("array<catalog=items>", "filter = \"entry.owner.name == 'Ada'\"\nsort = \"entry.owner.name\"\n")},
      {"variables/owners.toml", query("array<catalog=items>", "sort = \"[entry.owner]\"\n")},
      {"variables/entries.toml", query("array<catalog=items>", "sort = \"[entry]\"\n")},
  };
  auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  RuntimePackage package = std::move(*compiled);
  for (int i = 0; i < 2000; ++i) package.catalog_entries["items"][fmt::format("i{:04}", i)] = Json{{"owner", "ada"}, {"n", i}};
  const auto resolve = [&](const char* variable) {
    const Json context = json("{}");
    ResolutionState state("2024-05-06T07:08:09Z", package, context);
    state.budget = vesnar::platform::cel::EvalBudget({.max_built_bytes = 16 << 10});
    const auto result = resolve_variable_with_state(package, state, variable);
    return result ? std::to_string(result->value.json().size()) + " entries" : result.error().message;
  };
  EXPECT_EQ(resolve("by_owner"), "2000 entries");
  EXPECT_EQ(resolve("entries"), "expression evaluation failed: evaluation memory limit of 16 KiB of built values per evaluation reached "
                              "while resolving variable://entries");
  EXPECT_EQ(resolve("owners"), R"(query sort keys are not comparable for variable owners: )"
                               R"([{"id":"ada","name":"Ada"}] and [{"id":"ada","name":"Ada"}])");
}

// ---------------------------------------------------------------------------
// A query evaluates its filter and sort key once per entry with a fresh
// evaluation each time, over entries hydrated whole. The resolution reuses
// one evaluator per expression and reads lazy views instead; these cases
// compare the two, results and failures alike.

constexpr const char* kNow = "2024-05-06T07:08:09Z";

std::string shown(const vesnar::model::VariableResolution& resolution) {
  return compact(resolution.value.json()) + " from " + compact(vesnar::model::to_json(resolution.source));
}

// An entry hydrated whole: catalog, key and value -> hydrated value.
using WholeEntry = std::function<Json(const std::string&, const std::string&, const Json&)>;

// The query's steps one by one, each expression evaluated on its own, over
// entries hydrated whole by `whole` (by default, views read whole).
std::string fresh_query(const RuntimePackage& package, const std::string& variable, const Json& context,
                        const WholeEntry& whole = nullptr) {
  namespace hydrate = vesnar::resolve::hydrate;
  const auto& query = *package.variables.at(variable).resolution.query();
  ResolutionState state(kNow, package, context);
  const auto catalog = package.catalog_entries.find(query.from);
  if (catalog == package.catalog_entries.end()) return "catalog has no entries: " + query.from;
  struct Kept {
    std::string key;
    Json hydrated;
    Json sort_key;
  };
  hydrate::Hydration hydration(package, nullptr);
  std::vector<Kept> kept;
  for (const auto& [key, value] : catalog->second) {
    Json hydrated =
        whole ? whole(query.from, key, value)
              : vesnar::platform::cel::to_json(hydration.hydrate_catalog_entry(query.from, key, value)).value();
    if (query.filter) {
      const auto keep = query.filter->evaluate_bool(context, &hydrated, kNow, state);
      if (!keep) return keep.error().message;
      if (!*keep) continue;
    }
    kept.push_back({key, std::move(hydrated), nullptr});
  }
  if (query.sort) {
    for (auto& entry : kept) {
      auto sort_key = vesnar::expression::eval::cel_evaluate(query.sort->program, *query.sort->references, context,
                                                             &entry.hydrated, kNow, nullptr, state);
      if (!sort_key) return sort_key.error().message;
      entry.sort_key = std::move(*sort_key);
    }
    for (std::size_t i = 1; i < kept.size(); ++i) {
      const Json& a = kept[i - 1].sort_key;
      const Json& b = kept[i].sort_key;
      if (!(a.is_string() && b.is_string()) && !(a.is_number() && b.is_number())) {
        return fmt::format("query sort keys are not comparable for variable {}: {} and {}", variable, compact(a),
                           compact(b));
      }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.sort_key.is_string()) return a.sort_key.get<std::string>() < b.sort_key.get<std::string>();
      return a.sort_key.get<double>() < b.sort_key.get<double>();
    });
    if (query.descending) std::reverse(kept.begin(), kept.end());
  }
  if (query.limit && *query.limit < kept.size()) kept.resize(*query.limit);

  const std::size_t n = kept.size();
  if (query.single && n >= 2 && !query.sort) {
    return fmt::format("query matched {} entries for variable {}; add sort or narrow the filter", n, variable);
  }
  if (query.single && n >= 1) {
    return shown({variable, raw_entry_with_id(catalog->second, kept[0].key),
                  VariableResolutionSource::catalog(query.from, kept[0].key)});
  }
  if (n == 0 && query.default_value) {
    return shown({variable, query.default_value->value(), selected_value_source(*query.default_value)});
  }
  if (query.single) return fmt::format("query matched no entries for variable {} and no default is declared", variable);
  Json values = Json::array();
  std::vector<std::string> keys;
  for (const auto& entry : kept) {
    values.push_back(raw_entry_with_id(catalog->second, entry.key));
    keys.push_back(entry.key);
  }
  return shown({variable, std::move(values), VariableResolutionSource::catalog_array(query.from, std::move(keys))});
}

TEST(ResolveQuery, SameAsEvaluatingEachEntryAfresh) {
  auto files = query_files();
  files["lists/names.toml"] = "schema_version = 1\ntype = \"string\"\nmembers = [\"Bob\"]\n";
  files["variables/threshold.toml"] =
      variable_doc("int", "default = 0\n\n[[resolve.rule]]\nwhen = \"context.min > 1\"\nvalue = 5\n");
  const std::pair<const char*, std::string> more[] = {
      {"over_threshold", query("array<catalog=items>", "filter = \"entry.rank > variables.threshold\"\n")},
      {"named_in_list", query("array<catalog=items>", "filter = \"entry.owner.name in lists.names\"\n")},
      {"by_owner_and_time", query("array<catalog=items>", "sort = \"entry.owner.name + env.now\"\norder = \"desc\"\n")},
      {"whole_entries", query("array<catalog=items>", "filter = \"size(entry) > 4\"\nsort = \"0 - int(entry.rank)\"\n")},
      {"by_owner_object", query("array<catalog=items>", "sort = \"entry.owner\"\n")},
      {"context_and_entry",
       query("catalog=items", "filter = \"entry.rank >= context.min\"\nsort = \"entry.mixed\"\nlimit = 1\n")},
  };
  for (const auto& [id, text] : more) files[std::string("variables/") + id + ".toml"] = text;
  auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const RuntimePackage& package = *compiled;
  const RuntimePackage copy = package;

  const char* contexts[] = {"{}", R"({"min": 2})", R"({"min": 1.5})", R"({"min": "x"})", R"({"min": null})"};
  for (const auto& [id, variable] : package.variables) {
    if (variable.resolution.query() == nullptr) continue;
    for (const char* text : contexts) {
      const Json context = json(text);
      const std::string want = fresh_query(package, id, context);
      for (const RuntimePackage* model : {&package, &copy}) {
        ResolutionState state(kNow, *model, context);
        const auto got = resolve_variable_with_state(*model, state, id);
        EXPECT_EQ(got ? shown(*got) : got.error().message, want) << id << " / " << text;
      }
    }
  }
}

// The catalog queries a user writes, over a small product catalog whose
// groups and categories many products share, against the plain model that
// builds every view whole for every entry that reaches it: the views a call
// keeps for the entries no chain leads back to change no answer. Then the
// same with the first groups led by a product and the first categories in
// a ring of parents, where the chain decides what a view holds (a group
// reached from its own lead stays a text) and views are made apart.
namespace graphs = vesnar::testing::reference_graphs;

// A package with the reference graphs' schemas and `queries` over the
// products ("catalog/<id>"), holding `n` products of 9 + `extra` fields.
RuntimePackage product_queries(const std::vector<graphs::CatalogQuery>& queries, int n, int extra) {
  PackageFiles files{{"vesnar-package.toml", "schema_version = 1\n"}};
  for (const char* catalog : {"products", "categories", "groups"}) {
    files[std::string("data/catalogs/") + catalog + "/seed.toml"] = "n = 0\n";
  }
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  for (const auto& q : queries) {
    std::string keys = "method = \"query\"\nfrom = \"products\"\n";
    if (*q.filter != '\0') keys += std::string("filter = \"") + q.filter + "\"\n";
    if (*q.sort != '\0') keys += std::string("sort = \"") + q.sort + "\"\n";
    files[std::string("variables/catalog/") + q.id + ".toml"] = variable_doc("array<catalog=products>", keys + q.more);
  }
  auto compiled = compile_files(files);
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
  RuntimePackage package = std::move(*compiled);
  for (const char* catalog : {"products", "categories", "groups"}) package.catalog_entries.at(catalog).clear();
  graphs::add_products(package.catalog_entries, n, extra);
  return package;
}

TEST(ResolveQuery, ViewsKeptForTheCallGiveThePlainAnswers) {
  std::vector<graphs::CatalogQuery> queries = graphs::catalog_queries();
  queries.push_back({"lead_in_own_group", "has(entry.team.lead) && type(entry.team.lead.team) == string", "entry.rank",
                     "limit = 50\n"});
  queries.push_back({"parents", "has(entry.category.parent) && entry.category.parent.parent.team.name != 'core'",
                     "entry.category.parent.name", "order = \"desc\"\n"});
  queries.push_back({"lead_category", "", "has(entry.team.lead) ? entry.team.lead.category.name : entry.name",
                     "limit = 30\n"});
  queries.push_back({"team_text_or_entry",
                     "type(entry.team) == map ? entry.team.name == 'search' : entry.team in ['search', 'g999999']",
                     "type(entry.team) == map ? entry.team.slack : entry.team", ""});
  // Pointers into references, and references compared whole, with what
  // the chain leaves as a text.
  queries.push_back({"path_compared", "path(entry, '/team') == entry.category.team && path(entry, '/team/labels/0') != 'x'",
                     "entry.rank", "limit = 50\n"});
  queries.push_back({"present_deep", "present(entry, '/team/labels/1') || missing(entry, '/category/team/lead/team')",
                     "path(entry, '/category/team/name')", ""});
  queries.push_back({"same_lead", "has(entry.team.lead) && entry.team.lead == entry.category.team.lead", "entry.rank", "limit = 50\n"});
  // Filters read off the tables: a list member, the key, a member several
  // paths start with, a scalar before a reference.
  queries.push_back({"paths_and_key", "entry.tags.exists(t, t == 't3') && entry.id != 'p000003' && entry.team.slack != ''",
                     "entry.team.name", "limit = 40\n"});
  queries.push_back({"scalar_or_reference", "entry.price > 400.0 || entry.team.labels == ['core', 'payments']", "entry.id", ""});
  queries.push_back({"missing_member", "entry.f01 == 'value 4' || entry.nothing == 1", "", ""});
  // Presence tests of the entry's own members, missing in some entries,
  // beside reads of the same members and through them.
  queries.push_back({"has_tier", "has(entry.tier) ? entry.tier == 'gold' : entry.price > 400.0", "", ""});
  queries.push_back({"has_team", "has(entry.team) && !has(entry.nothing) && entry.team.name == 'payments'",
                     "has(entry.tier)", "limit = 30\n"});
  // A presence test beside a comparison, of the member compared or another.
  queries.push_back({"has_and_tier", "has(entry.tier) && entry.tier == 'gold'", "", ""});
  queries.push_back({"tier_and_has_price", "entry.tier != 'gold' && has(entry.price)", "entry.rank", "limit = 60\n"});
  RuntimePackage shared = product_queries(queries, 240, 3);

  RuntimePackage ringed = shared;
  ringed.catalog_schemas["groups"] =
      json(R"({"type":"object","properties":{"lead":{"type":"string","x-vesnar-ref":"catalog=products"}}})");
  ringed.catalog_schemas["categories"] = json(R"({"type":"object","properties":{
      "team":{"type":"string","x-vesnar-ref":"catalog=groups"},
      "parent":{"type":"string","x-vesnar-ref":"catalog=categories"}}})");
  for (int j = 0; j < 4; ++j) ringed.catalog_entries["groups"][graphs::key('g', j)]["lead"] = graphs::key('p', j);
  for (int j = 0; j < 5; ++j) {
    ringed.catalog_entries["categories"][graphs::key('k', j)]["parent"] = graphs::key('k', (j + 1) % 5);
  }

  // Some products name their group by a pointer into it, or name none:
  // the same texts read again give what they gave first, whatever it was.
  RuntimePackage mixed = shared;
  for (int i = 0; i < 240; i += 7) mixed.catalog_entries["products"][graphs::key('p', i)]["team"] = "g000001#/name";
  for (int i = 3; i < 240; i += 11) mixed.catalog_entries["products"][graphs::key('p', i)]["team"] = "g999999";
  for (int i = 5; i < 240; i += 13) mixed.catalog_entries["products"][graphs::key('p', i)].erase("tier");
  for (int i = 6; i < 240; i += 17) mixed.catalog_entries["products"][graphs::key('p', i)].erase("team");

  // The products with their groups written in place, in a catalog whose
  // schema marks no reference: read as written, the members the filters
  // and sort keys name found in them, in groups too; some products lack
  // their price (read by filters after their tier, which decides them).
  RuntimePackage unreferenced = shared;
  unreferenced.catalog_schemas["products"] = json(R"({"type":"object","properties":{"team":{"type":"object"}}})");
  for (auto& [key, product] : unreferenced.catalog_entries["products"]) {
    const std::string group = product["team"].get<std::string>();
    product["team"] = unreferenced.catalog_entries["groups"].at(group);
    product["team"]["id"] = group;
  }
  for (int i = 13; i < 240; i += 40) unreferenced.catalog_entries["products"][graphs::key('p', i)].erase("price");

  // Read through the flat tables of the catalogs, and straight from the
  // entries.
  shared.lay_out_catalogs();
  ringed.lay_out_catalogs();
  mixed.lay_out_catalogs();
  unreferenced.lay_out_catalogs();
  RuntimePackage untabled = shared;
  untabled.catalog_tables = nullptr;
  RuntimePackage unreferenced_untabled = unreferenced;
  unreferenced_untabled.catalog_tables = nullptr;

  const Json context = json(R"({"teams": ["payments", "search"]})");
  std::map<std::string, std::uint64_t> steps_left;  // by model and query
  for (const RuntimePackage* package : {&shared, &ringed, &mixed, &untabled, &unreferenced, &unreferenced_untabled}) {
    const std::string model = package == &shared                  ? "shared"
                              : package == &ringed                ? "ringed"
                              : package == &mixed                 ? "mixed"
                              : package == &unreferenced          ? "unreferenced"
                              : package == &unreferenced_untabled ? "unreferenced untabled"
                                                                  : "untabled";
    const auto plain = [&](const std::string& catalog, const std::string& key, const Json&) {
      return PlainHydration(*package).entry(catalog, key);
    };
    for (const auto& q : queries) {
      const std::string id = std::string("catalog/") + q.id;
      const std::string want = fresh_query(*package, id, context, plain);
      ResolutionState state(kNow, *package, context);
      const auto got = resolve_variable_with_state(*package, state, id);
      EXPECT_EQ(got ? shown(*got) : got.error().message, want) << model << " / " << id;
      steps_left[model + " / " + q.id] = state.budget.steps_left;
    }
  }
  // A filter that reads a member or a reference through a path, or asks
  // whether the entry has a member, reads it off the tables, without a view
  // per entry (10 steps each; 4 where the view's members are read anyway).
  for (const auto& [id, saved] : {std::pair{"one_field", 10}, {"through_reference", 10}, {"has_tier", 4}, {"has_team", 4}}) {
    EXPECT_GE(steps_left["shared / " + std::string(id)], steps_left["untabled / " + std::string(id)] + 240 * saved) << id;
  }
  // So does one over entries read as written, all but the first (whose
  // view tells what the schema makes of every entry), through a map member
  // too; a view made for that member is given back with the values.
  for (const char* id : {"one_field", "through_reference", "has_and_tier"}) {
    EXPECT_GE(steps_left["unreferenced / " + std::string(id)],
              steps_left["unreferenced untabled / " + std::string(id)] + 239 * 10)
        << id;
  }
}

// Entries on a cycle of references compared whole, against the plain
// model: a group reached through a product's team and through its
// category, and a product beside its partner (`==`, and `in` a list).
// Each side is hydrated under its own chain of references, so comparing
// them makes every view of both values, and drops each once compared:
// what the walk holds at once is what lies on its way down. So a budget of
// 192 KiB of built values, a 341st of the default, pays for comparisons
// that make megabytes.
RuntimePackage led_products(const std::vector<graphs::CatalogQuery>& queries, int n, int chained, bool paired) {
  RuntimePackage package = product_queries(queries, 2, 0);
  for (const auto& [path, text] : graphs::led_product_schema_files()) {
    const std::size_t name = path.rfind('/') + 1;
    package.catalog_schemas[path.substr(name, path.find('.', name) - name)] = json(text.c_str());
  }
  for (const char* catalog : {"products", "categories", "groups"}) package.catalog_entries.at(catalog).clear();
  graphs::add_led_products(package.catalog_entries, n, chained, paired);
  package.lay_out_catalogs();
  return package;
}

const std::vector<graphs::CatalogQuery>& cycle_queries() {
  static const std::vector<graphs::CatalogQuery> queries = {
      {"same_team", "entry.team == entry.category.team", "entry.rank", "limit = 50\n"},
      {"next_is_entry", "entry.next == entry", "", ""},
      {"in_next", "entry in [entry.next]", "entry.rank", ""},
  };
  return queries;
}

TEST(ResolveQuery, ComparingEntriesOnACycleHoldsWhatItWalks) {
  struct Model {
    const char* name;
    int products;
    int chained;
    bool paired;
    std::vector<const char*> queries;
  } models[] = {
      {"groups led along a chain", 60, 5, false, {"same_team"}},
      {"partners sharing a category", 40, 3, true, {"next_is_entry", "in_next"}},
  };
  const Json context = json("{}");
  for (const Model& m : models) {
    const RuntimePackage package = led_products(cycle_queries(), m.products, m.chained, m.paired);
    std::map<std::string, Json> whole;
    const auto plain = [&](const std::string& catalog, const std::string& key, const Json&) {
      auto [at, added] = whole.try_emplace(catalog + "/" + key);
      if (added) at->second = PlainHydration(package).entry(catalog, key);
      return at->second;
    };
    for (const char* q : m.queries) {
      const std::string id = std::string("catalog/") + q;
      const std::string want = fresh_query(package, id, context, plain);
      ResolutionState state(kNow, package, context);
      state.budget = vesnar::platform::cel::EvalBudget({.max_built_bytes = 192 << 10});
      const auto got = resolve_variable_with_state(package, state, id);
      EXPECT_EQ(got ? shown(*got) : got.error().message, want) << m.name << " / " << id;
    }
  }
}

// What comparing entries on a cycle costs grows with the comparisons: over
// twice the products, each group led along the same chain and its products
// comparing the same values, a query spends twice the steps.
TEST(ResolveQuery, ComparingEntriesOnACycleCostsWhatItCompares) {
  const Json context = json("{}");
  std::vector<std::uint64_t> spent;
  for (const int n : {80, 160}) {
    const RuntimePackage package = led_products(cycle_queries(), n, 6, false);
    ResolutionState state(kNow, package, context);
    const auto got = resolve_variable_with_state(package, state, "catalog/same_team");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    spent.push_back(vesnar::platform::cel::EvalLimits{}.max_steps - state.budget.steps_left);
  }
  EXPECT_GT(spent[1], spent[0] * 19 / 10) << spent[0] << " then " << spent[1];
  EXPECT_LT(spent[1], spent[0] * 21 / 10) << spent[0] << " then " << spent[1];
}

// The queries whose filters read a reference through a pointer, test a
// pointer into a list, or compare two references to one entry, over as
// many products as the default budget pays 80 steps for each (as for
// 100,000 products): the same answers as under the default budget.
TEST(ResolveQuery, PointerAndSameEntryQueriesFitTheBudgetPerProduct) {
  constexpr int kProducts = 4000;
  std::vector<graphs::CatalogQuery> queries;
  for (const auto& q : graphs::catalog_queries()) {
    if (std::string_view(q.id) == "path_team" || std::string_view(q.id) == "present_tag" ||
        std::string_view(q.id) == "same_team") {
      queries.push_back(q);
    }
  }
  ASSERT_EQ(queries.size(), 3u);
  const RuntimePackage package = product_queries(queries, kProducts, 0);
  const Json context = json("{}");
  for (const auto& q : queries) {
    const std::string id = std::string("catalog/") + q.id;
    ResolutionState plenty(kNow, package, context);
    const auto want = resolve_variable_with_state(package, plenty, id);
    ASSERT_TRUE(want.has_value()) << id << ": " << want.error().message;
    ResolutionState state(kNow, package, context);
    state.budget = vesnar::platform::cel::EvalBudget({.max_steps = 80 * kProducts});
    const auto got = resolve_variable_with_state(package, state, id);
    EXPECT_EQ(got ? shown(*got) : got.error().message, shown(*want)) << id;
  }
}

}  // namespace
