// Catalog-entry hydration over models built in memory: references by text
// and by object, pointers, schema links, cycle cuts; lazy views read whole
// compared with the plain expansion per path, on fixed and random graphs;
// deep chains read without native recursion; and what reading a view
// spends from the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lint/runtime/runtime.h"
#include "platform/cel/json.h"
#include "platform/hash/keyed_hash.h"
#include "platform/json/json.h"
#include "expression/eval.h"
#include "expression/functions.h"
#include "platform/cel/cel.h"
#include "resolve/hydrate.h"
#include "support/plain_hydration.h"
#include "support/reference_graphs.h"

namespace {

using namespace vesnar::resolve::hydrate;
using vesnar::testing::PlainHydration;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;

Json json(const char* text) { return vesnar::platform::json::read(text).value(); }
std::string compact(const Json& value) { return vesnar::platform::json::write_compact(value); }

using vesnar::platform::cel::EvalBudget;
using vesnar::platform::cel::EvalLimits;
using vesnar::platform::cel::Value;

// The view of an entry of a model, with the hydration that makes it.
struct Viewed {
  Viewed(const RuntimePackage& package, const std::string& catalog, const std::string& key,
         EvalBudget* budget = nullptr)
      : hydration(package, budget) {
    const auto entry = package.catalog_entries.at(catalog).find(key);
    value = hydration.hydrate_catalog_entry(catalog, entry->first, entry->second);
  }
  Hydration hydration;
  Value value;
};

// A view read whole, as JSON, or the conversion's failure.
std::string written(const Value& value) {
  const auto converted = vesnar::platform::cel::to_json(value);
  return converted ? compact(*converted) : "not JSON: " + converted.error();
}

std::string hydrate(const RuntimePackage& package, const std::string& catalog, const std::string& key) {
  return written(Viewed(package, catalog, key).value);
}

// Every entry of `catalog`, hydrated, as JSON: key -> value.
std::map<std::string, std::string> hydrate_all(const RuntimePackage& package, const std::string& catalog) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : package.catalog_entries.at(catalog)) out[key] = hydrate(package, catalog, key);
  return out;
}

// Every entry of every catalog, hydrated both ways.
void expect_same_as_plain_expansion(const RuntimePackage& package, const std::string& name) {
  for (const auto& [catalog, entries] : package.catalog_entries) {
    for (const auto& [key, value] : entries) {
      const std::string plain = compact(PlainHydration(package).entry(catalog, key));
      EXPECT_EQ(hydrate(package, catalog, key), plain) << name << ": " << catalog << "/" << key;
    }
  }
}

RuntimePackage package_of(const char* schemas, const char* entries) {
  RuntimePackage package;
  const Json all_schemas = json(schemas);
  const Json all_entries = json(entries);
  for (const auto& [catalog, schema] : all_schemas.items()) package.catalog_schemas[catalog] = schema;
  for (const auto& [catalog, members] : all_entries.items()) {
    for (const auto& [key, value] : members.items()) package.catalog_entries[catalog][key] = value;
  }
  return package;
}

// people: ada, bob; services: its schema marks `owner` as a people
// reference, `owners` as an array of them, `any` as an object reference.
RuntimePackage people_and_services() {
  RuntimePackage package;
  package.catalog_schemas["people"] = json(R"({"type":"object"})");
  package.catalog_entries["people"]["ada"] = json(R"({"name":"Ada","langs":["en","fr"]})");
  package.catalog_entries["people"]["bob"] = json(R"({"name":"Bob"})");
  package.catalog_schemas["services"] = json(R"({"properties":{
      "owner":{"type":"string","x-vesnar-ref":"catalog=people"},
      "owners":{"items":{"x-vesnar-ref":"catalog=people"}},
      "whole":{"x-vesnar-ref":"catalog=people"},
      "any":{"x-vesnar-ref":true}}})");
  return package;
}

struct TextCase {
  const char* name;
  const char* owner;     // the reference as written (JSON)
  const char* hydrated;  // the member after hydration
};

TEST(Hydrate, ReferenceForms) {
  RuntimePackage package = people_and_services();
  const TextCase cases[] = {
      {"entry key", R"("ada")", R"({"id":"ada","langs":["en","fr"],"name":"Ada"})"},
      {"key and pointer", R"("ada#/name")", R"("Ada")"},
      {"pointer into an array", R"("ada#/langs/1")", R"("fr")"},
      {"bare # is the whole entry", R"("ada#")", R"({"id":"ada","langs":["en","fr"],"name":"Ada"})"},
      {"pointer naming nothing", R"("ada#/age")", R"("ada#/age")"},
      {"index with a leading zero", R"("ada#/langs/01")", R"("ada#/langs/01")"},
      {"# not followed by /", R"("ada#name")", R"("ada#name")"},
      {"text beginning with #", R"("#/name")", R"("#/name")"},
      {"empty text", R"("")", R"("")"},
      {"unknown entry", R"("nobody")", R"("nobody")"},
      {"not a text", "7", "7"},
  };
  for (const auto& c : cases) {
    package.catalog_entries["services"]["s"] = Json{{"owner", json(c.owner)}};
    EXPECT_EQ(hydrate(package, "services", "s"), compact(Json{{"id", "s"}, {"owner", json(c.hydrated)}})) << c.name;
  }
}

TEST(Hydrate, ObjectReferencesItemsAndPlainArrays) {
  RuntimePackage package = people_and_services();
  package.catalog_entries["services"]["s"] = json(R"({
      "any":{"catalog":"people","entry":"ada","pointer":"/name"},
      "owners":["bob","nobody"],
      "whole":["ada"],
      "extra":"ada"})");
  // An object reference without a text "pointer" is the whole entry; one
  // naming a missing entry is walked as an ordinary value.
  package.catalog_entries["services"]["t"] = json(R"({"any":{"catalog":"people","entry":"bob","pointer":3}})");
  package.catalog_entries["services"]["u"] = json(R"({"any":{"catalog":"people","entry":"zed"}})");
  const auto all = hydrate_all(package, "services");
  EXPECT_EQ(all.at("s"),
            R"({"any":"Ada","extra":"ada","id":"s","owners":[{"id":"bob","name":"Bob"},"nobody"],"whole":["ada"]})");
  EXPECT_EQ(all.at("t"), R"({"any":{"id":"bob","name":"Bob"},"id":"t"})");
  EXPECT_EQ(all.at("u"), R"({"any":{"catalog":"people","entry":"zed"},"id":"u"})");
}

TEST(Hydrate, TargetCatalogsInOrder) {
  RuntimePackage package;
  package.catalog_entries["a"]["k"] = json(R"({"from":"a"})");
  package.catalog_entries["b"]["k"] = json(R"({"from":"b"})");
  package.catalog_entries["b"]["only_b"] = json(R"({"from":"b"})");
  package.catalog_schemas["s"] = json(R"({"properties":{
      "x":{"x-vesnar-ref":["list=a","catalog=a",3,"catalog=b"]},
      "y":{"x-vesnar-ref":["catalog=a","catalog=b"]},
      "z":{"x-vesnar-ref":"list=a"}}})");
  package.catalog_entries["s"]["e"] = json(R"({"x":"k","y":"only_b","z":"k"})");
  EXPECT_EQ(hydrate(package, "s", "e"),
            R"({"id":"e","x":{"from":"a","id":"k"},"y":{"from":"b","id":"only_b"},"z":"k"})");
}

TEST(Hydrate, CyclesAreCutWhereTheyCloseAndNonObjectsKeepNoId) {
  RuntimePackage package;
  package.catalog_schemas["c"] = json(R"({"properties":{"next":{"x-vesnar-ref":"catalog=c"}}})");
  package.catalog_entries["c"]["p"] = json(R"({"next":"q"})");
  package.catalog_entries["c"]["q"] = json(R"({"next":"p"})");
  package.catalog_entries["c"]["self"] = json(R"({"next":"self#/next"})");
  package.catalog_entries["c"]["n"] = json("4");
  auto all = hydrate_all(package, "c");
  EXPECT_EQ(all.at("p"), R"({"id":"p","next":{"id":"q","next":"p"}})");
  EXPECT_EQ(all.at("q"), R"({"id":"q","next":{"id":"p","next":"q"}})");
  EXPECT_EQ(all.at("self"), R"({"id":"self","next":"self#/next"})");
  EXPECT_EQ(all.at("n"), "4");
  // A catalog without a schema only gets its id.
  package.catalog_schemas.erase("c");
  EXPECT_EQ(hydrate(package, "c", "p"), R"({"id":"p","next":"q"})");
}

TEST(Hydrate, SchemaLinks) {
  RuntimePackage package = people_and_services();
  package.catalog_schemas["services"] = json(R"({
      "$defs":{"person":{"x-vesnar-ref":"catalog=people"},"plain":{"type":"string"}},
      "properties":{
        "owner":{"$ref":"#/$defs/person"},
        "ignored":{"$ref":"#/$defs/plain","x-vesnar-ref":"catalog=people"},
        "unresolved":{"$ref":"#/$defs/none","x-vesnar-ref":"catalog=people"},
        "combined":{"allOf":[{"type":"string"}],"anyOf":[{"x-vesnar-ref":"catalog=people"}]},
        "shared":{"$ref":"vesnar://catalogs/shared.schema.json#/$defs/who"},
        "by_id":{"$ref":"urn:shared#/$defs/who"}}})");
  package.catalog_schemas["shared"] = json(R"({"$id":"urn:shared","$defs":{"who":{"x-vesnar-ref":"catalog=people"}}})");
  package.catalog_entries["services"]["s"] = json(R"({"owner":"ada#/name","ignored":"ada#/name",
      "unresolved":"ada#/name","combined":"bob#/name","shared":"bob#/name","by_id":"ada#/name"})");
  EXPECT_EQ(hydrate(package, "services", "s"),
            R"({"by_id":"Ada","combined":"Bob","id":"s","ignored":"ada#/name","owner":"Ada","shared":"Bob","unresolved":"Ada"})");
}

TEST(Hydrate, ResolveSchemaRef) {
  RuntimePackage package;
  for (const char* id : {"billing/invoice", "billing/shared/address", "shared/address", "top"}) {
    package.catalog_schemas[id] = Json{{"$defs", {{"n", {{"title", id}}}}}};
  }
  package.catalog_schemas["by_id"] = json(R"({"$id":"https://x/y.schema.json"})");
  struct RefCase {
    const char* name;
    const char* from;
    const char* ref;
    const char* catalog;  // null: no result
    const char* pointer;  // where the node is in that catalog's schema
  } cases[] = {
      {"same schema", "top", "#/$defs/n", "top", "/$defs/n"},
      {"same schema, whole", "top", "", "top", ""},
      {"relative to the folder", "billing/invoice", "shared/address.schema.json", "billing/shared/address", ""},
      {"one level up", "billing/invoice", "../shared/address.schema.json#/$defs/n", "shared/address", "/$defs/n"},
      {"dot segments", "billing/invoice", "./shared/./address.schema.json", "billing/shared/address", ""},
      {"too far up", "billing/invoice", "../../shared/address.schema.json", nullptr, nullptr},
      {"from the root folder", "top", "shared/address.schema.json#", "shared/address", ""},
      {"catalog uri", "top", "vesnar://catalogs/billing/invoice.schema.json#/$defs/n", "billing/invoice", "/$defs/n"},
      {"catalog uri of an unknown catalog", "top", "vesnar://catalogs/.schema.json", nullptr, nullptr},
      {"$id", "top", "https://x/y.schema.json", "by_id", ""},
      {"absolute path", "top", "/shared/address.schema.json", nullptr, nullptr},
      {"other scheme", "top", "https://elsewhere/address.schema.json", nullptr, nullptr},
      {"not a schema file", "top", "shared/address.json", nullptr, nullptr},
      {"anchor fragment", "top", "#anchor", nullptr, nullptr},
      {"pointer naming nothing", "top", "#/$defs/zz", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = resolve_schema_ref(package, c.from, c.ref);
    if (c.catalog == nullptr) {
      EXPECT_FALSE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->first, c.catalog) << c.name;
    EXPECT_EQ(result->second, vesnar::platform::json::find_pointer(package.catalog_schemas.at(c.catalog), c.pointer))
        << c.name;
  }
}

TEST(Hydrate, RefLoopsThatConsumeNothingAreCut) {
  RuntimePackage package = people_and_services();
  package.catalog_schemas["services"] = json(R"({
      "allOf":[{"$ref":"#"}],
      "$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"},"me":{"$ref":"#/$defs/me"}},
      "properties":{
        "owner":{"x-vesnar-ref":"catalog=people"},
        "loop":{"$ref":"#/$defs/a"},
        "self":{"$ref":"#/$defs/me","x-vesnar-ref":"catalog=people"}}})");
  package.catalog_entries["services"]["s"] = json(R"({"owner":"ada#/name","loop":"ada#/name","self":"bob#/name"})");
  // "self" resolves its "$ref" (so its own "x-vesnar-ref" is not used); the
  // loop is cut at "me", whose own keywords then apply: none.
  EXPECT_EQ(hydrate(package, "services", "s"), R"({"id":"s","loop":"ada#/name","owner":"Ada","self":"bob#/name"})");
}

// ---------------------------------------------------------------------------
// Views read whole: the same as the plain expansion per path.

TEST(Hydrate, ViewsAreThoseOfThePlainExpansion) {
  const char* const kNext = R"({"c":{"properties":{"next":{"items":{"x-vesnar-ref":"catalog=c"}},
      "at":{"x-vesnar-ref":"catalog=c"}}}})";
  struct Graph {
    const char* name;
    const char* schemas;
    const char* entries;
  } graphs[] = {
      {"shared targets", kNext, R"({"c":{"a":{"next":["b","c"]},"b":{"next":["d"]},"c":{"next":["d","d"]},"d":{}}})"},
      {"stacked diamonds", kNext,
       R"({"c":{"d0":{"next":["l0","r0"]},"l0":{"next":["d1"]},"r0":{"next":["d1"]},
                "d1":{"next":["l1","r1"]},"l1":{"next":["d2"]},"r1":{"next":["d2"]},"d2":{"next":["x"]}}})"},
      {"two-entry cycle", kNext, R"({"c":{"p":{"next":["q"]},"q":{"next":["p"]}}})"},
      {"ring with a tail and a way out", kNext,
       R"({"c":{"t":{"next":["r0"]},"r0":{"next":["r1"]},"r1":{"next":["r2","out"]},"r2":{"next":["r0"]},
                "out":{"next":["leaf"]},"leaf":{}}})"},
      {"figure eight", kNext,
       R"({"c":{"m":{"next":["a1","b1"]},"a1":{"next":["a2"]},"a2":{"next":["m"]},"b1":{"next":["m","a1"]}}})"},
      {"every entry refers to every entry", kNext,
       R"({"c":{"w":{"next":["w","x","y","z"]},"x":{"next":["w","x","y","z"]},"y":{"next":["w","x","y","z"]},
                "z":{"next":["w","x","y","z"]}}})"},
      {"self references", kNext,
       R"({"c":{"s":{"next":["s","t"],"at":"s#/next"},"t":{"next":["s"],"at":"s#/at"}}})"},
      {"pointers into a cycle", kNext,
       R"({"c":{"p":{"next":["q"],"at":"q#/next/0"},"q":{"next":["p"],"at":"p#/next/0/next"},
                "o":{"at":"p#/next/0/at"},"miss":{"at":"p#/nothing"}}})"},
      {"across catalogs",
       R"({"services":{"properties":{"owner":{"x-vesnar-ref":"catalog=people"},"uses":{"items":{"x-vesnar-ref":true}}}},
           "people":{"properties":{"team":{"x-vesnar-ref":["catalog=teams","catalog=people"]}}},
           "teams":{"properties":{"lead":{"x-vesnar-ref":"catalog=people"},"runs":{"items":{"x-vesnar-ref":"catalog=services"}}}}})",
       R"({"services":{"api":{"owner":"ada","uses":[{"catalog":"services","entry":"db"},{"catalog":"teams","entry":"core","pointer":"/lead"}]},
                       "db":{"owner":"bob"}},
           "people":{"ada":{"team":"core"},"bob":{"team":"ada"}},
           "teams":{"core":{"lead":"ada","runs":["api","db"]}}})"},
      {"rings of pointers",
       R"({"c":{"properties":{"x":{"x-vesnar-ref":"catalog=c"},"up":{"items":{"x-vesnar-ref":"catalog=c"}}}}})",
       R"({"c":{"r0":{"x":"r1#/x","up":["r1#/up/0","r2#/x"]},"r1":{"x":"r2#/x","up":["r2#/up"]},
                "r2":{"x":"r0#/x","up":["r0#/up/1","r0"]},"t":{"x":"r0#/x","up":["r1#/up/0/1/0","t#/x"]}}})"},
      {"subschemas applied to what those before made of the value",
       R"({"c":{"$defs":{"to_c":{"x-vesnar-ref":"catalog=c"},"as_object":{"x-vesnar-ref":true}},
                "properties":{"w":{"allOf":[{"properties":{"entry":{"$ref":"#/$defs/to_c"}}},{"$ref":"#/$defs/as_object"}],
                                  "anyOf":[{"properties":{"id":{"$ref":"#/$defs/to_c"}}}],
                                  "oneOf":[{"$ref":"#/$defs/to_c"},{"properties":{"entry":{"$ref":"#/$defs/to_c"}}}]}}}})",
       R"({"c":{"a":{"w":{"catalog":"c","entry":"b","pointer":"/w"}},"b":{"w":{"catalog":"c","entry":"a"}},
                "c":{"w":{"catalog":"c","entry":"c"}},"d":{"w":{"catalog":"c","entry":"zz","pointer":"/id"}},
                "e":{"w":"a"},"f":{"w":{"catalog":"c","entry":"e","pointer":"/w/w"}}}})"},
      {"entries that are references",
       R"({"c":{"x-vesnar-ref":"catalog=c"}})", R"({"c":{"a":"b","b":"c","c":"a","d":"b#/x"}})"},
      {"schema walking into what a reference became",
       R"({"c":{"properties":{"next":{"items":{"x-vesnar-ref":"catalog=c"}}},
                "allOf":[{"properties":{"next":{"items":{"properties":{"alias":{"x-vesnar-ref":"catalog=d"}}}}}}]},
           "d":{"properties":{"back":{"x-vesnar-ref":"catalog=c"}}}})",
       R"({"c":{"a":{"next":["b"]},"b":{"next":["a"],"alias":"z"},"e":{"next":["a","b"],"alias":"a"}},
           "d":{"z":{"back":"e"},"a":{"back":"b"}}})"},
  };
  for (const auto& graph : graphs) expect_same_as_plain_expansion(package_of(graph.schemas, graph.entries), graph.name);
  // The schema of orders declares the "$defs" its lines refer to.
  RuntimePackage orders = package_of(R"({"orders":{"$defs":{"sku":{"x-vesnar-ref":"catalog=skus"}},
      "properties":{"lines":{"items":{"$ref":"shared/line.schema.json"}}}},
      "shared/line":{"$id":"urn:line","properties":{"sku":{"$ref":"vesnar://catalogs/orders.schema.json#/$defs/sku"},
                                                    "next":{"$ref":"urn:line"}}},
      "skus":{"properties":{"alt":{"x-vesnar-ref":"catalog=skus"}}}})",
                                     R"({"orders":{"o1":{"lines":[{"sku":"x","next":{"sku":"y#/alt"}},{"sku":"nope"}]}},
      "skus":{"x":{"alt":"y"},"y":{"alt":"x"}}})");
  EXPECT_EQ(hydrate(orders, "orders", "o1"),
            R"({"id":"o1","lines":[{"next":{"sku":{"alt":"y","id":"x"}},"sku":{"alt":{"alt":"x","id":"y"},"id":"x"}},)"
            R"({"sku":"nope"}]})");
  expect_same_as_plain_expansion(orders, "orders");
}

// The graphs the queries over many entries read, small enough to expand
// plainly: people naming their team and teams listing their people (two
// catalogs linked both ways through a list), steps naming the one before
// and after, a chain of parents, rings of them, and entries that all refer
// to each other.
TEST(Hydrate, ReferenceGraphsAreThoseOfThePlainExpansion) {
  namespace graphs = vesnar::testing::reference_graphs;
  RuntimePackage package;
  for (const auto& [path, text] : graphs::schema_files()) {
    const std::string_view name = std::string_view(path).substr(std::string_view("model/catalogs/").size());
    package.catalog_schemas[std::string(name.substr(0, name.size() - std::string_view(".schema.json").size()))] =
        json(text.c_str());
  }
  graphs::add_people_and_teams(package.catalog_entries, 7, 2);
  graphs::add_steps(package.catalog_entries, 6);
  graphs::add_chain(package.catalog_entries, 5);
  graphs::add_ring(package.catalog_entries, 4);
  graphs::add_loop(package.catalog_entries, 4);
  graphs::add_mesh(package.catalog_entries, 4);
  ASSERT_EQ(package.catalog_schemas.size(), graphs::schema_files().size());
  expect_same_as_plain_expansion(package, "reference graphs");
  // Inside a two-way link the way back stays as written.
  EXPECT_EQ(hydrate(package, "steps", "s000001"),
            R"({"id":"s000001","n":1,"next":{"id":"s000002","n":2,"next":{"id":"s000003","n":3,)"
            R"("next":{"id":"s000004","n":4,"next":{"id":"s000005","n":5,"prev":"s000004"},"prev":"s000003"},)"
            R"("prev":"s000002"},"prev":"s000001"},"prev":{"id":"s000000","n":0,"next":"s000001"}})");
}

// Two catalogs whose keys overlap, with pointers, missing targets, object
// references and a schema that walks into what an earlier reference became,
// so that what an entry refers to depends on the chain that leads to it.
const char* const kChainDependent = R"({
    "a":{"properties":{"next":{"items":{"x-vesnar-ref":["catalog=a","catalog=b"]}},
                       "one":{"x-vesnar-ref":"catalog=b"},"any":{"x-vesnar-ref":true}},
         "allOf":[{"properties":{"one":{"properties":{"next":{"items":{"x-vesnar-ref":"catalog=b"}}}}}}]},
    "b":{"properties":{"next":{"items":{"x-vesnar-ref":"catalog=a"}},"ptr":{"x-vesnar-ref":"catalog=a"}}}})";

// Found by the random graphs below: a component that looks closed until
// the view of one of its members for an empty chain meets a reference that
// no walk before met, leading below it.
TEST(Hydrate, ComponentsThatGrowWhenTheirMembersAreHydratedAlone) {
  expect_same_as_plain_expansion(package_of(kChainDependent, R"({
      "a":{"k0":{"next":[],"one":"k3"},"k1":{"next":["k2"]},
           "k2":{"any":{"catalog":"a","entry":"k1"},"next":["k2","zz"],"one":"k3#/next","ptr":"k0#/id"},
           "k3":{"next":["zz"],"one":"k2#/id"},
           "zz":{"any":{"catalog":"a","entry":"k1"},"next":["k1","zz"],"ptr":"k3#/next"}},
      "b":{"k0":{"any":{"catalog":"a","entry":"zz"},"next":["k1","k0"],"one":"k0#/one"},
           "k1":{"any":{"catalog":"b","entry":"k3"},"next":[],"ptr":"k3#/one"},
           "k2":{"next":["k0","zz"]},"k3":{"any":{"catalog":"b","entry":"k2"},"next":["k0","k0"]}}})"),
                                 "reopened component");
}

// Small random graphs over those catalogs.
TEST(Hydrate, ViewsOfRandomGraphsAreThoseOfThePlainExpansion) {
  const Json schemas = json(kChainDependent);
  const char* const keys[] = {"k0", "k1", "k2", "k3", "zz"};
  const char* const pointers[] = {"", "#/next", "#/next/0", "#/one", "#/id", "#/none"};
  std::mt19937 random(20240506);
  auto pick = [&](auto& options) { return options[random() % std::size(options)]; };
  for (int round = 0; round < 300; ++round) {
    RuntimePackage package;
    package.catalog_schemas["a"] = schemas["a"];
    package.catalog_schemas["b"] = schemas["b"];
    for (const char* catalog : {"a", "b"}) {
      const std::size_t entries = 1 + random() % 5;
      for (std::size_t e = 0; e < entries; ++e) {
        Json entry = Json::object();
        Json next = Json::array();
        for (std::size_t r = random() % 3; r > 0; --r) next.push_back(std::string(pick(keys)));
        entry["next"] = next;
        if (random() % 2) entry["one"] = std::string(pick(keys)) + pick(pointers);
        if (random() % 3 == 0) entry["ptr"] = std::string(pick(keys)) + pick(pointers);
        if (random() % 4 == 0) entry["any"] = {{"catalog", random() % 2 ? "a" : "b"}, {"entry", pick(keys)}};
        package.catalog_entries[catalog][keys[e]] = entry;
      }
    }
    expect_same_as_plain_expansion(package, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

// A second family of random graphs: marked subschemas under "$ref",
// "allOf", "anyOf" and "oneOf", object references whose members are
// references themselves, entries that are references as a whole, pointers
// into lists, and "$ref" loops.
const char* const kSubschemas = R"({
    "a":{"$defs":{"ref":{"x-vesnar-ref":["catalog=a","catalog=b"]},"obj":{"x-vesnar-ref":true},
                  "loop":{"$ref":"#/$defs/loop2"},"loop2":{"allOf":[{"$ref":"#/$defs/loop"}]},
                  "node":{"properties":{"next":{"items":{"$ref":"#/$defs/ref"}},"one":{"$ref":"#/$defs/ref"}}}},
         "allOf":[{"$ref":"#/$defs/node"},{"$ref":"#/$defs/loop"}],
         "anyOf":[{"properties":{"any":{"$ref":"#/$defs/obj"}}}],
         "oneOf":[{"properties":{"wrap":{"allOf":[{"properties":{"entry":{"x-vesnar-ref":"catalog=b"}}},
                                                   {"$ref":"#/$defs/obj"}]}}}]},
    "b":{"anyOf":[{"x-vesnar-ref":"catalog=a"},
                  {"properties":{"next":{"items":{"x-vesnar-ref":"catalog=b"}},
                                 "ptr":{"$ref":"vesnar://catalogs/a.schema.json#/$defs/ref"}}}]}})";

TEST(Hydrate, ViewsOfRandomGraphsUnderSubschemasAreThoseOfThePlainExpansion) {
  const Json schemas = json(kSubschemas);
  const char* const keys[] = {"k0", "k1", "k2", "zz"};
  const char* const pointers[] = {"", "", "#/next", "#/next/0", "#/next/1", "#/one", "#/wrap", "#/any/id", "#/id"};
  const char* const object_pointers[] = {"/next/0", "/one", "", "/none", "/wrap/entry"};
  std::mt19937 random(20240613);
  auto pick = [&](auto& options) { return options[random() % std::size(options)]; };
  auto reference = [&] { return std::string(pick(keys)) + pick(pointers); };
  auto object = [&] {
    Json out{{"catalog", random() % 2 ? "a" : "b"}, {"entry", pick(keys)}};
    if (random() % 2) out["pointer"] = pick(object_pointers);
    if (random() % 5 == 0) out["entry"] = 3;
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    RuntimePackage package;
    package.catalog_schemas["a"] = schemas["a"];
    package.catalog_schemas["b"] = schemas["b"];
    for (const char* catalog : {"a", "b"}) {
      const std::size_t entries = 1 + random() % 4;
      for (std::size_t e = 0; e < entries; ++e) {
        if (std::string_view(catalog) == "b" && random() % 3 == 0) {
          package.catalog_entries[catalog][keys[e]] = reference();
          continue;
        }
        Json entry = Json::object();
        Json next = Json::array();
        for (std::size_t r = random() % 3; r > 0; --r) next.push_back(reference());
        entry["next"] = next;
        if (random() % 2) entry["one"] = reference();
        if (random() % 3 == 0) entry["ptr"] = reference();
        if (random() % 3 == 0) entry["any"] = object();
        if (random() % 3 == 0) entry["wrap"] = object();
        package.catalog_entries[catalog][keys[e]] = entry;
      }
    }
    expect_same_as_plain_expansion(package, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Lazy views: made as read, and only then.

// Each entry names the next two: 2^n paths. A view is made for each path
// read, never for the paths not read.
TEST(Hydrate, ViewsAreMadeAsRead) {
  RuntimePackage package;
  package.catalog_schemas["chain"] = json(R"({"properties":{"next":{"items":{"x-vesnar-ref":"catalog=chain"}}}})");
  constexpr int kEntries = 2000;
  auto key = [](int i) { return "e" + std::to_string(10000 + i); };
  for (int i = 0; i < kEntries; ++i) {
    Json next = Json::array();
    for (int d = 1; d <= 2 && i + d < kEntries; ++d) next.push_back(key(i + d));
    package.catalog_entries["chain"][key(i)] = Json{{"next", next}, {"n", i}};
  }
  EvalBudget budget;
  const Viewed first(package, "chain", key(0), &budget);
  const Value* node = &first.value;
  for (int depth = 0; depth + 1 < kEntries; ++depth) {
    ASSERT_EQ(node->as_map().find("id")->as_string(), key(depth));
    const auto& next = node->as_map().find("next")->as_list();
    if (depth + 2 < kEntries) {
      ASSERT_EQ(next.size(), 2u);
      // Both ways to an entry see the same value, each on its own path.
      EXPECT_TRUE(vesnar::platform::cel::equals(next[1].as_map().find("n") ? *next[1].as_map().find("n") : Value(),
                                                *next[0].as_map().find("next")->as_list()[0].as_map().find("n")));
    }
    node = &next[0];
  }
  EXPECT_EQ(node->as_map().find("id")->as_string(), key(kEntries - 1));
  // Reading 2,000 entries deep, with a look at each second way, costs a few
  // hundred thousand steps and a step per 8 bytes of the views it holds
  // (about as many again), not 2^2000.
  EXPECT_LT(EvalLimits{}.max_steps - budget.steps_left, 1'200'000u);
}

// Reading one member of a wide entry makes its members, not what a list
// among them refers to; reading the list makes every reference in it.
TEST(Hydrate, WideEntriesCostWhatIsRead) {
  RuntimePackage package;
  constexpr int kPeople = 4200;
  Json members = Json::array();
  for (int i = 0; i < kPeople; ++i) {
    const std::string key = "person " + std::to_string(i);
    package.catalog_entries["people"][key] = Json{{"name", "Person " + std::to_string(i)}};
    members.push_back(key);
  }
  package.catalog_schemas["teams"] = json(R"({"properties":{"members":{"items":{"x-vesnar-ref":"catalog=people"}}}})");
  package.catalog_entries["teams"]["all"] = Json{{"members", members}, {"name", "All"}};
  EvalBudget budget;
  const Viewed team(package, "teams", "all", &budget);
  EXPECT_EQ(team.value.as_map().find("name")->as_string(), "All");
  // The entry's view and its member: tens of steps, and a step per 8 bytes
  // of the view; the references would be tens of thousands.
  const std::uint64_t top = EvalLimits{}.max_steps - budget.steps_left;
  EXPECT_LT(top, 300u);
  const auto& hydrated = team.value.as_map().find("members")->as_list();
  ASSERT_EQ(hydrated.size(), static_cast<std::size_t>(kPeople));
  EXPECT_GE(EvalLimits{}.max_steps - budget.steps_left, top + kPeople * kMemberSteps);
  for (int i = 0; i < kPeople; ++i) {
    ASSERT_EQ(hydrated[i].kind(), vesnar::platform::cel::Kind::Map) << i;
    EXPECT_EQ(hydrated[i].as_map().find("id")->as_string(), "person " + std::to_string(i));
  }
}

// A chain of parents 20,000 entries deep, read one view at a time as deep
// as views may nest, one level more spending the budget; a chain of
// pointers as deep, each entry's "root" naming the next one's, followed
// inside one member; a ring of 5,000 such pointers, which comes back to the
// entry it starts from and keeps that reference as written. Nothing
// recurses per entry.
TEST(Hydrate, DeepChainsAreReadWithoutRecursion) {
  constexpr int kDepth = 20000;
  RuntimePackage package;
  package.catalog_schemas["chain"] = json(R"({"properties":{"parent":{"x-vesnar-ref":"catalog=chain"},
      "root":{"x-vesnar-ref":"catalog=chain"}}})");
  auto key = [](char prefix, int i) { return fmt::format("{}{:05}", prefix, i); };
  for (int i = 0; i < kDepth; ++i) {
    const bool last = i + 1 == kDepth;
    package.catalog_entries["chain"][key('c', i)] = last ? Json{{"n", i}} : Json{{"n", i}, {"parent", key('c', i + 1)}};
    package.catalog_entries["chain"][key('p', i)] = Json{{"root", last ? "top" : key('p', i + 1) + "#/root"}};
  }
  constexpr int kRing = 5000;
  for (int i = 0; i < kRing; ++i) {
    package.catalog_entries["chain"][key('r', i)] = Json{{"root", key('r', (i + 1) % kRing) + "#/root"}};
  }

  EvalBudget budget;
  const Viewed chain(package, "chain", key('c', 0), &budget);
  const Value* node = &chain.value;
  for (std::uint32_t depth = 1; depth <= kMaxViewDepth; ++depth) node = node->as_map().find("parent");
  EXPECT_TRUE(budget.exhausted.empty());
  // Asking whether it has a member reads it as much.
  EXPECT_FALSE(node->has_member("n"));
  EXPECT_EQ(budget.exhausted, "catalog entry hydration nests values deeper than the limit of 8,192 levels");
  EXPECT_TRUE(node->as_map().empty());
  EXPECT_EQ(budget.exhausted, "catalog entry hydration nests values deeper than the limit of 8,192 levels");

  EXPECT_EQ(hydrate(package, "chain", key('p', 0)), R"({"id":"p00000","root":"top"})");
  EXPECT_EQ(hydrate(package, "chain", key('r', 0)), R"({"id":"r00000","root":"r00000#/root"})");
  EXPECT_EQ(hydrate(package, "chain", key('r', 4999)), R"({"id":"r04999","root":"r04999#/root"})");
}

// A "$ref" chain thousands of definitions long is followed: nothing limits
// how deep schemas nest.
TEST(Hydrate, LongSchemaLinkChainsAreFollowed) {
  RuntimePackage package = people_and_services();
  Json defs = Json::object();
  constexpr int kDefinitions = 5000;
  for (int i = 0; i < kDefinitions; ++i) defs["d" + std::to_string(i)] = Json{{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
  defs["d" + std::to_string(kDefinitions)] = Json{{"x-vesnar-ref", "catalog=people"}};
  package.catalog_schemas["services"] = Json{{"$defs", defs}, {"properties", {{"deep", {{"$ref", "#/$defs/d0"}}}}}};
  package.catalog_entries["services"]["s"] = json(R"({"deep":"ada#/name"})");
  EXPECT_EQ(hydrate(package, "services", "s"), R"({"deep":"Ada","id":"s"})");
}

// ---------------------------------------------------------------------------
// The budget: reading a view spends from it, so forcing a huge hydrated
// value ends with the budget's limit.

// What reading a view costs depends on what is read alone: not on the
// process's hash key (which sets the chains' treap shapes and the index
// of a view's map) nor on where the model's values lie. Steps linked both
// ways, read 150 deep through "next" (a chain of 150 entries, each view a
// map indexed past eight members), cost the same steps and bytes under two
// keys and in a copy of the model.
TEST(Hydrate, ChargesDependOnWhatIsReadAlone) {
  using vesnar::testing::reference_graphs::key;
  RuntimePackage package;
  package.catalog_schemas["steps"] =
      json(R"({"properties":{"prev":{"x-vesnar-ref":"catalog=steps"},"next":{"x-vesnar-ref":"catalog=steps"}}})");
  for (int i = 0; i < 300; ++i) {
    Json step = {{"n", i}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}};
    if (i > 0) step["prev"] = key('s', i - 1);
    if (i + 1 < 300) step["next"] = key('s', i + 1);
    package.catalog_entries["steps"][key('s', i)] = step;
  }
  using Spent = std::pair<std::uint64_t, std::uint64_t>;  // steps, bytes
  const auto read = [](const RuntimePackage& model, const vesnar::platform::hash::SipKey& key) {
    const vesnar::platform::hash::KeyForTesting in_force(key);
    EvalBudget budget;
    {
      const Viewed first(model, "steps", "s000000", &budget);
      const Value* node = &first.value;
      for (int depth = 0; depth < 150; ++depth) node = node->as_map().find("next");
      EXPECT_EQ(node->as_map().find("n")->as_uint(), 150u);
    }
    return Spent{EvalLimits{}.max_steps - budget.steps_left, EvalLimits{}.max_built_bytes - budget.built_bytes_left};
  };
  const RuntimePackage copy = package;
  const Spent first = read(package, {1, 2});
  EXPECT_EQ(read(package, {3, 4}), first);
  EXPECT_EQ(read(copy, {1, 2}), first);
  EXPECT_EQ(read(copy, {5, 6}), first);
}

// Making a view's map reads its member names (hashed into its index, looked
// up in its schema): a view of an entry of nine members whose names are
// long costs their bytes, as comparing or converting them does.
TEST(Hydrate, MemberNamesAreChargedByTheirBytes) {
  const auto spent = [](std::size_t name_bytes) {
    RuntimePackage package;
    package.catalog_schemas["wide"] = json(R"({"type":"object"})");
    Json entry = Json::object();
    for (char c = 'a'; c < 'j'; ++c) entry[std::string(name_bytes, c)] = 1;
    package.catalog_entries["wide"]["w"] = entry;
    EvalBudget budget;
    const Viewed view(package, "wide", "w", &budget);
    EXPECT_EQ(view.value.as_map().size(), 10u);
    return EvalLimits{}.max_steps - budget.steps_left;
  };
  const std::uint64_t short_names = spent(1);
  for (const std::size_t bytes : {std::size_t{4} << 10, std::size_t{256} << 10}) {
    EXPECT_GE(spent(bytes), short_names + 9 * bytes / vesnar::platform::cel::kBytesPerStep) << bytes;
  }
}

TEST(Hydrate, ForcingAHugeViewSpendsTheBudget) {
  // Each entry refers twice to the next: a form 2^40 times larger than the
  // entries; and ten entries each referring to all ten: every chain through
  // them, over 9! of them, read whole.
  RuntimePackage package;
  package.catalog_schemas["c"] = json(R"({"properties":{"next":{"items":{"x-vesnar-ref":"catalog=c"}}}})");
  for (int i = 0; i < 40; ++i) {
    const std::string next = "c" + std::to_string(i + 1);
    package.catalog_entries["c"]["c" + std::to_string(i)] = Json{{"next", Json::array({next, next})}};
  }
  const Json all = json(R"(["d0","d1","d2","d3","d4","d5","d6","d7","d8","d9"])");
  for (const Json& key : all) package.catalog_entries["c"][key.get<std::string>()] = Json{{"next", all}};
  for (const char* key : {"c0", "d0"}) {
    EvalBudget budget(EvalLimits{.max_steps = 1'000'000});
    const Viewed view(package, "c", key, &budget);
    const auto converted = vesnar::platform::cel::to_json(view.value, budget);
    ASSERT_FALSE(converted.has_value()) << key;
    EXPECT_EQ(converted.error(), "evaluation step limit of 1,000,000 steps per evaluation reached") << key;
    EXPECT_EQ(budget.exhausted, "evaluation step limit of 1,000,000 steps per evaluation reached") << key;
  }
  // The bytes made count too; what the views hold then is meaningless.
  EvalBudget bytes(EvalLimits{.max_built_bytes = 1 << 20});
  const Viewed view(package, "c", "c0", &bytes);
  (void)vesnar::platform::cel::to_json(view.value, bytes);
  EXPECT_EQ(bytes.exhausted, "evaluation memory limit of 1 MiB of built values per evaluation reached");
  // With the budget spent, a new view is null and reads nothing.
  EXPECT_TRUE(Viewed(package, "c", "c1", &bytes).value.is_null());
}

// ---------------------------------------------------------------------------
// Views read by pointers and compared whole.

// Products naming a group as their team and a category (which names a
// group too), as the catalog queries read them; `labels` labels per group.
RuntimePackage products(int labels) {
  namespace graphs = vesnar::testing::reference_graphs;
  RuntimePackage package;
  for (const char* catalog : {"products", "categories"}) {
    package.catalog_schemas[catalog] =
        json(graphs::schema_files().at(std::string("model/catalogs/") + catalog + ".schema.json").c_str());
  }
  for (const char* group : {"g0", "g1"}) {
    Json all = Json::array();
    for (int i = 0; i < labels; ++i) all.push_back("label " + std::to_string(i));
    package.catalog_entries["groups"][group] =
        Json{{"n", 3}, {"neg", -4}, {"ratio", 2.0}, {"labels", all}, {"deep", json(R"({"x":[1,{"y":null}]})")}};
  }
  package.catalog_entries["categories"]["k0"] = Json{{"team", "g0"}};
  package.catalog_entries["categories"]["k1"] = Json{{"team", "g1"}};
  package.catalog_entries["products"]["p0"] = Json{{"team", "g0"}, {"category", "k0"}, {"tags", {"t0", "t1"}}};
  package.catalog_entries["products"]["p1"] = Json{{"team", "g0"}, {"category", "k1"}, {"tags", Json::array()}};
  package.catalog_entries["products"]["p2"] = Json{{"team", "nowhere"}, {"category", "k1"}};
  return package;
}

// A result with its kind (1 and 1u differ), or the error's text.
std::string shown(const Value& value) {
  if (value.is_error()) return "error: " + value.as_error().text();
  return std::string(vesnar::platform::cel::kind_name(value.kind())) + " " + vesnar::platform::cel::debug_string(value);
}

Value evaluated(const std::string& source, const Value& entry) {
  auto ast = vesnar::platform::cel::parse(source);
  EXPECT_TRUE(ast.has_value()) << source;
  vesnar::platform::cel::Activation roots;
  roots.bind("entry", entry);
  return vesnar::platform::cel::plan(**ast, vesnar::expression::eval::environment()).evaluate(roots);
}

// What pointers name in a view, and what comparing views answers, are what
// they are in the plain expansion read from JSON: path gives the value as
// it reads back from JSON (uints, ints, doubles as there), and views of one
// group made at different depths are equal, of two groups unequal.
TEST(Hydrate, ViewsReadByPointersAndComparedAsThePlainExpansion) {
  const RuntimePackage package = products(2);
  const char* const pointers[] = {"",           "/team",          "/team/n",           "/team/neg",
                                  "/team/ratio", "/team/labels",  "/team/labels/1",    "/team/labels/2",
                                  "/team/labels/01", "/team/deep", "/team/deep/x/1/y", "/category/team",
                                  "/category/team/id", "/tags/1",  "/tags/-",           "/id",
                                  "/nope",       "/team/n/0",     "team"};
  const char* const comparisons[] = {
      "entry.team == entry.category.team",
      "entry.category.team != entry.team",
      "path(entry, '/team') == entry.category.team",
      "path(entry, '/category/team') == entry.team",
      "entry.team.labels == entry.category.team.labels",
      "entry.team.deep == entry.category.team.deep",
      "[entry.team, 1] == [entry.category.team, 1u]",
      "{'t': entry.team} == {'t': entry.category.team}",
      "entry.team == entry",
      "entry.category == path(entry, '/category')",
      "type(path(entry, '/team/n')) == uint && type(path(entry, '/team/neg')) == int",
  };
  for (const char* key : {"p0", "p1", "p2"}) {
    const Json plain = PlainHydration(package).entry("products", key);
    const Value read = vesnar::platform::cel::from_json(plain).value();
    const Viewed view(package, "products", key);
    for (const char* pointer : pointers) {
      const Json* found = vesnar::platform::json::find_pointer(plain, pointer);
      const std::string path = found != nullptr ? shown(vesnar::platform::cel::from_json(*found).value())
                                                : std::string("error: path: did not find JSON Pointer: ") + pointer;
      EXPECT_EQ(shown(evaluated(std::string("path(entry, '") + pointer + "')", view.value)), path) << key << pointer;
      EXPECT_EQ(shown(evaluated(std::string("present(entry, '") + pointer + "')", view.value)),
                found != nullptr ? "bool true" : "bool false")
          << key << pointer;
      EXPECT_EQ(shown(evaluated(std::string("missing(entry, '") + pointer + "')", view.value)),
                found != nullptr ? "bool false" : "bool true")
          << key << pointer;
    }
    for (const char* comparison : comparisons) {
      EXPECT_EQ(shown(evaluated(comparison, view.value)), shown(evaluated(comparison, read))) << key << ": " << comparison;
    }
  }
}

// Comparing two views of one group, made at different depths, reads
// neither: the group's labels are not made. A pointer's last token is
// looked up, not made: the labels' list is not made to see that it has a
// 5,000th label and no 5,001st.
TEST(Hydrate, ViewsOfOneEntryCompareAndPointersTestUnread) {
  constexpr int kLabels = 5000;
  const RuntimePackage package = products(kLabels);
  struct Case {
    const char* what;
    std::function<Value(const Value& entry)> read;
    const char* answer;
  } cases[] = {
      {"equal",
       [](const Value& entry) {
         return Value::boolean(vesnar::platform::cel::equals(*entry.find_member("team"),
                                                             *entry.find_member("category")->find_member("team")));
       },
       "bool true"},
      {"present",
       [](const Value& entry) {
         const Value args[] = {entry, Value::string("/team/labels/4999")};
         return vesnar::expression::eval::fn_present({"present", nullptr, args});
       },
       "bool true"},
      {"missing",
       [](const Value& entry) {
         const Value args[] = {entry, Value::string("/team/labels/5000")};
         return vesnar::expression::eval::fn_missing({"missing", nullptr, args});
       },
       "bool true"},
  };
  for (const Case& c : cases) {
    EvalBudget budget;
    const Viewed view(package, "products", "p0", &budget);
    EXPECT_EQ(shown(c.read(view.value)), c.answer) << c.what;
    // Making the labels would cost kMemberSteps each.
    EXPECT_LT(EvalLimits{}.max_steps - budget.steps_left, 500u) << c.what;
  }
}

// A text member read off the table where it lies, or a text read through
// a reference text before, gives the text the path reader gives, for the
// same charge, and so does a member beside a test of whether the entry has
// it (the test true); anything else (a number, a reference, a missing
// member, an entry that is not an object, a reference text not read
// through yet) is left to the path reader with nothing charged.
TEST(Hydrate, TextsReadOffTheTableAsThePathReaderReadsThem) {
  namespace graphs = vesnar::testing::reference_graphs;
  RuntimePackage package = products(1);
  package.catalog_entries["products"].clear();
  graphs::add_products(package.catalog_entries, 100);
  // Entries that are not objects, lack a member or hold another kind there.
  package.catalog_entries["products"]["p000007"] = "just a text";
  package.catalog_entries["products"]["p000011"].erase("tier");
  package.catalog_entries["products"]["p000013"]["tier"] = 5;
  package.catalog_entries["products"]["p000017"]["team"] = Json{{"name", "inline"}};
  package.lay_out_catalogs();
  const auto& table = *package.catalog_tables->get("products", package.catalog_entries.at("products"));
  const std::vector<std::vector<std::string>> paths = {{"tier"},         {"id"},         {"price"},
                                                       {"team"},         {"missing"},    {"team", "name"},
                                                       {"tags", "name"}, {"category", "team", "name"}};
  const std::vector<std::string> tier = {"tier"};
  std::map<std::string, int> texts_read;  // by path
  for (std::size_t c = 0; c < paths.size() + 2; ++c) {
    // The paths alone, then the tier after and before a test of it.
    const std::vector<std::string>& names = c < paths.size() ? paths[c] : tier;
    using EntryPath = vesnar::expression::eval::EntryEvaluator::EntryPath;
    std::vector<EntryPath> spans = {{names}};
    if (c == paths.size()) spans.insert(spans.begin(), EntryPath{tier, true});
    if (c == paths.size() + 1) spans.push_back(EntryPath{tier, true});
    const std::size_t at = c == paths.size() ? 1 : 0;  // where the member's value is
    const std::string path = fmt::format("{}{}", c < paths.size() ? "" : c == paths.size() ? "has, " : "has after, ",
                                         fmt::join(names, "."));
    EvalBudget by_text;
    EvalBudget by_reader;
    Hydration texts(package, &by_text);
    Hydration reader(package, &by_reader);
    // Paths are read off the table once a view has shown what the schema
    // makes of the entries.
    (void)texts.hydrate_table_entry("products", table, 0).as_map().size();
    (void)reader.hydrate_table_entry("products", table, 0).as_map().size();
    // The path read through the entry's view, as an evaluation over it
    // reads it.
    const auto through_view = [&](Hydration& hydration, std::uint32_t row) {
      Value value = hydration.hydrate_table_entry("products", table, row);
      for (const std::string& name : names) {
        const Value* member = value.kind() == vesnar::platform::cel::Kind::Map ? value.find_member(name) : nullptr;
        if (member == nullptr) break;
        value = *member;
      }
      hydration.views_released();
    };
    EntryPaths text_paths(texts, "products", table, spans);
    EntryPaths reader_paths(reader, "products", table, spans);
    for (std::uint32_t row = 0; row < table.entries().size(); ++row) {
      const std::string where = path + " of " + *table.entry(row).key;
      const std::uint64_t text_left = by_text.steps_left;
      const std::uint64_t reader_left = by_reader.steps_left;
      const std::string* text = text_paths.read_text(row);
      const auto values = reader_paths.read(row);
      if (!values) through_view(reader, row);
      const bool is_text = values && (*values)[at].kind() == vesnar::platform::cel::Kind::String;
      if (text == nullptr) {
        // As a scan does: the path reader reads the entry then, or its view.
        EXPECT_EQ(by_text.steps_left, text_left) << where;
        EXPECT_FALSE(is_text && names.size() == 1 && names.front() != "team") << where;
        if (!text_paths.read(row)) through_view(texts, row);
        text_paths.release();
      } else {
        ASSERT_TRUE(is_text) << where;
        const auto given = text_paths.text_values(*text);
        ASSERT_EQ(given.size(), values->size()) << where;
        for (std::size_t i = 0; i < given.size(); ++i) EXPECT_TRUE(equals(given[i], (*values)[i])) << where << " " << i;
        ++texts_read[path];
      }
      EXPECT_EQ(text_left - by_text.steps_left, reader_left - by_reader.steps_left) << where;
      reader_paths.release();
    }
  }
  // A member where it lies, in the entries holding a text there; the key in
  // every object; a group's name through a text read through before: each
  // of the 40 groups is met first by the view, then by the path reader
  // (products 0-79), and read so in products 80-99, but for the two groups
  // that products 7 and 17 do not name.
  EXPECT_EQ(texts_read, (std::map<std::string, int>{
                            {"id", 99}, {"team.name", 18}, {"tier", 97}, {"has, tier", 97}, {"has after, tier", 97}}));
}

}  // namespace
