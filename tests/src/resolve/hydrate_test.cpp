// Catalog-entry hydration over models built in memory: references by text
// and by object, pointers, schema links, cycle cuts, and the bounds that
// keep hostile schemas and entries finite.
#include <gtest/gtest.h>

#include <string>

#include "lint/runtime/runtime.h"
#include "platform/json/json.h"
#include "resolve/hydrate.h"

namespace {

using namespace vesnar::resolve::hydrate;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;

Json json(const char* text) { return vesnar::platform::json::read(text).value(); }
std::string compact(const Json& value) { return vesnar::platform::json::write_compact(value); }

Json hydrate(const RuntimePackage& package, const std::string& catalog, const std::string& key) {
  VisitedSet visited;
  Json out = hydrate_catalog_entry(package, catalog, key, package.catalog_entries.at(catalog).at(key), visited);
  EXPECT_TRUE(visited.empty());
  return out;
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
      {"# not followed by /", R"("ada#name")", R"("ada#name")"},
      {"text beginning with #", R"("#/name")", R"("#/name")"},
      {"empty text", R"("")", R"("")"},
      {"unknown entry", R"("nobody")", R"("nobody")"},
      {"not a text", "7", "7"},
  };
  for (const auto& c : cases) {
    package.catalog_entries["services"]["s"] = Json{{"owner", json(c.owner)}};
    EXPECT_EQ(compact(hydrate(package, "services", "s")),
              compact(Json{{"id", "s"}, {"owner", json(c.hydrated)}}))
        << c.name;
  }
}

TEST(Hydrate, ObjectReferencesItemsAndPlainArrays) {
  RuntimePackage package = people_and_services();
  package.catalog_entries["services"]["s"] = json(R"({
      "any":{"catalog":"people","entry":"ada","pointer":"/name"},
      "owners":["bob","nobody"],
      "whole":["ada"],
      "extra":"ada"})");
  EXPECT_EQ(compact(hydrate(package, "services", "s")),
            R"({"any":"Ada","extra":"ada","id":"s","owners":[{"id":"bob","name":"Bob"},"nobody"],"whole":["ada"]})");

  // An object reference without a text "pointer" is the whole entry; one
  // naming a missing entry is walked as an ordinary value.
  package.catalog_entries["services"]["t"] = json(R"({"any":{"catalog":"people","entry":"bob","pointer":3}})");
  EXPECT_EQ(compact(hydrate(package, "services", "t")), R"({"any":{"id":"bob","name":"Bob"},"id":"t"})");
  package.catalog_entries["services"]["u"] = json(R"({"any":{"catalog":"people","entry":"zed"}})");
  EXPECT_EQ(compact(hydrate(package, "services", "u")), R"({"any":{"catalog":"people","entry":"zed"},"id":"u"})");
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
  EXPECT_EQ(compact(hydrate(package, "s", "e")),
            R"({"id":"e","x":{"from":"a","id":"k"},"y":{"from":"b","id":"only_b"},"z":"k"})");
}

TEST(Hydrate, CyclesAreCutWhereTheyCloseAndNonObjectsKeepNoId) {
  RuntimePackage package;
  package.catalog_schemas["c"] = json(R"({"properties":{"next":{"x-vesnar-ref":"catalog=c"}}})");
  package.catalog_entries["c"]["p"] = json(R"({"next":"q"})");
  package.catalog_entries["c"]["q"] = json(R"({"next":"p"})");
  package.catalog_entries["c"]["self"] = json(R"({"next":"self#/next"})");
  package.catalog_entries["c"]["n"] = json("4");
  EXPECT_EQ(compact(hydrate(package, "c", "p")), R"({"id":"p","next":{"id":"q","next":"p"}})");
  EXPECT_EQ(compact(hydrate(package, "c", "self")), R"({"id":"self","next":"self#/next"})");
  EXPECT_EQ(compact(hydrate(package, "c", "n")), "4");
  // A catalog without a schema only gets its id.
  package.catalog_schemas.erase("c");
  EXPECT_EQ(compact(hydrate(package, "c", "p")), R"({"id":"p","next":"q"})");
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
  EXPECT_EQ(compact(hydrate(package, "services", "s")),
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

// ---------------------------------------------------------------------------
// Bounds: hostile schemas and entries end with references as written.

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
  EXPECT_EQ(compact(hydrate(package, "services", "s")),
            R"({"id":"s","loop":"ada#/name","owner":"Ada","self":"bob#/name"})");
}

TEST(Hydrate, LongReferenceChainStopsAtTheCap) {
  RuntimePackage package;
  package.catalog_schemas["chain"] = json(R"({"properties":{"next":{"x-vesnar-ref":"catalog=chain"}}})");
  constexpr std::size_t kEntries = 2000;
  for (std::size_t i = 0; i < kEntries; ++i) {
    package.catalog_entries["chain"]["e" + std::to_string(i)] = Json{{"next", "e" + std::to_string(i + 1)}};
  }
  const Json hydrated = hydrate(package, "chain", "e0");
  // e0 .. e63 are on the chain; e63's reference to e64 stays as written.
  const Json* node = &hydrated;
  for (std::size_t depth = 1; depth < kMaxReferenceChain; ++depth) {
    node = &node->at("next");
    ASSERT_TRUE(node->is_object()) << depth;
    ASSERT_EQ(node->at("id"), "e" + std::to_string(depth));
  }
  EXPECT_EQ(node->at("next"), "e" + std::to_string(kMaxReferenceChain));
}

TEST(Hydrate, FanOutIsBounded) {
  // Each entry refers to the next one twice: 2^40 expansions unbounded.
  RuntimePackage package;
  package.catalog_schemas["fan"] =
      json(R"({"properties":{"l":{"x-vesnar-ref":"catalog=fan"},"r":{"x-vesnar-ref":"catalog=fan"}}})");
  for (int i = 0; i < 40; ++i) {
    const std::string next = "f" + std::to_string(i + 1);
    package.catalog_entries["fan"]["f" + std::to_string(i)] = Json{{"l", next}, {"r", next}};
  }
  const Json hydrated = hydrate(package, "fan", "f0");
  // The first references are followed; somewhere a reference stays a text.
  EXPECT_TRUE(hydrated.at("l").is_object());
  const Json* node = &hydrated;
  while (node->is_object()) node = &node->at("r");
  EXPECT_TRUE(node->is_string());
}

TEST(Hydrate, DeepSchemaChainStopsAtTheCap) {
  // Two thousand distinct definitions, each referring to the next: no loop,
  // but deeper than the walk allows. The value stays as written.
  RuntimePackage package = people_and_services();
  Json defs = Json::object();
  constexpr int kDefs = 2000;
  for (int i = 0; i < kDefs; ++i) defs["d" + std::to_string(i)] = Json{{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
  defs["d" + std::to_string(kDefs)] = Json{{"x-vesnar-ref", "catalog=people"}};
  package.catalog_schemas["services"] = Json{{"$defs", defs}, {"properties", {{"deep", {{"$ref", "#/$defs/d0"}}}, {"near", {{"$ref", "#/$defs/d" + std::to_string(kDefs - 10)}}}}}};
  package.catalog_entries["services"]["s"] = json(R"({"deep":"ada#/name","near":"ada#/name"})");
  EXPECT_EQ(compact(hydrate(package, "services", "s")), R"({"deep":"ada#/name","id":"s","near":"Ada"})");
}

}  // namespace
