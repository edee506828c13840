// The entry reference walk on an index built in memory: how far "$ref"
// chains are followed, and the pieces the walk decides with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint/builtins/catalog.h"
#include "lint_run.h"
#include "platform/json/json.h"

namespace {

namespace catalog = vesnar::lint::builtins::catalog;
namespace json = vesnar::platform::json;
using namespace vesnar::testing::builtins::prelude;
using vesnar::lint::index::SemanticIndex;
using vesnar::lint::index::nodes::CatalogEntryNode;
using vesnar::lint::index::nodes::CatalogNode;

json::Value parse(const std::string& text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// A catalog "deep" whose property v reaches a bad reference spec through
// `refs` nested "$ref"s: v -> d0 -> d1 -> ... -> d(refs-1), which holds the
// spec. Built as a value directly, as long as the chain asks.
json::Value chain_schema(std::size_t refs) {
  json::Value defs = json::Value::object();
  for (std::size_t i = 0; i + 1 < refs; ++i) {
    defs["d" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
  }
  defs["d" + std::to_string(refs - 1)] = {{"x-vesnar-ref", "catalog=nope"}};
  return {{"properties", {{"v", {{"$ref", "#/$defs/d0"}}}}}, {"$defs", std::move(defs)}};
}

// The messages of one entry's walk against the schema of "deep".
std::vector<std::string> walk(json::Value schema, json::Value value) {
  SemanticIndex index;
  CatalogNode node;
  node.id = "deep";
  node.schema = std::move(schema);
  index.catalogs["deep"] = std::move(node);
  CatalogEntryNode entry;
  entry.catalog = "deep";
  entry.key = "e";
  entry.value = std::move(value);
  const auto resolver = catalog::CatalogSchemaResolver::build(index);
  vesnar::lint::builtins::list_members::ListMemberSets lists(index.lists);
  std::vector<LintDiagnostic> found;
  catalog::CatalogReferenceLint walker(found, index, resolver, lists, entry);
  walker.lint(*index.catalogs["deep"].schema, "vesnar://catalogs/deep.schema.json", entry.value, "$");
  std::vector<std::string> messages;
  for (const auto& d : found) messages.push_back(d.message);
  return messages;
}

TEST(CatalogReferenceWalk, FollowsAtMost64NestedRefs) {
  const std::vector<std::string> reported{"$.v references unknown catalog: nope"};
  EXPECT_EQ(walk(chain_schema(1), {{"v", "x"}}), reported);
  EXPECT_EQ(walk(chain_schema(catalog::kMaxNestedRefs), {{"v", "x"}}), reported);
  EXPECT_EQ(walk(chain_schema(catalog::kMaxNestedRefs + 1), {{"v", "x"}}), std::vector<std::string>{});
  // A long chain of definitions ends quietly, without exhausting the stack.
  EXPECT_EQ(walk(chain_schema(10'000), {{"v", "x"}}), std::vector<std::string>{});
}

TEST(CatalogReferenceWalk, RefCountRunsAlongThePath) {
  // The count covers the whole path, steps into the value included: a chain
  // below a 64-deep chain is passed over, the same chain on a fresh path is
  // followed.
  json::Value schema = chain_schema(catalog::kMaxNestedRefs);
  schema["$defs"]["d" + std::to_string(catalog::kMaxNestedRefs - 1)] = {
      {"properties", {{"w", {{"$ref", "#/$defs/e0"}}}}}};
  for (std::size_t i = 0; i + 1 < catalog::kMaxNestedRefs; ++i) {
    schema["$defs"]["e" + std::to_string(i)] = {{"$ref", "#/$defs/e" + std::to_string(i + 1)}};
  }
  schema["$defs"]["e" + std::to_string(catalog::kMaxNestedRefs - 1)] = {{"x-vesnar-ref", "catalog=nope"}};
  EXPECT_EQ(walk(schema, {{"v", {{"w", "x"}}}}), std::vector<std::string>{});
  schema["properties"]["u"] = {{"$ref", "#/$defs/e0"}};
  EXPECT_EQ(walk(schema, {{"u", "x"}, {"v", {{"w", "x"}}}}),
            std::vector<std::string>{"$.u references unknown catalog: nope"});
}

TEST(CatalogReferenceWalk, RefsPassedOverByTheCapStayFollowable) {
  // allOf: [deep chain ending in a "$ref" to c, "$ref" to c]. The capped
  // walk meets c's "$ref" too deep to follow; the short path still follows
  // it from the same base at the same instance path.
  json::Value schema = chain_schema(catalog::kMaxNestedRefs);
  schema["$defs"]["d" + std::to_string(catalog::kMaxNestedRefs - 1)] = {{"$ref", "#/$defs/c"}};
  schema["$defs"]["c"] = {{"x-vesnar-ref", "catalog=nope"}};
  schema["properties"]["v"] = {{"allOf", {{{"$ref", "#/$defs/d0"}}, {{"$ref", "#/$defs/c"}}}}};
  EXPECT_EQ(walk(schema, {{"v", "x"}}), std::vector<std::string>{"$.v references unknown catalog: nope"});
}

TEST(CatalogReferenceWalk, TheCapHidesNothingAShorterPathReaches) {
  // v: allOf [d1 -> ... -> d62 -> m, m]; m -> n -> c, which holds the spec.
  // Down the long path n comes after 64 "$ref"s and may follow no more;
  // down the short one after two, so c is checked all the same.
  json::Value schema = parse(R"({"properties": {"v": {"allOf": [{"$ref": "#/$defs/d1"}, {"$ref": "#/$defs/m"}]}}})");
  for (int i = 1; i < 62; ++i) schema["$defs"]["d" + std::to_string(i)]["$ref"] = "#/$defs/d" + std::to_string(i + 1);
  schema["$defs"]["d62"]["$ref"] = "#/$defs/m";
  schema["$defs"]["m"]["$ref"] = "#/$defs/n";
  schema["$defs"]["n"]["$ref"] = "#/$defs/c";
  schema["$defs"]["c"]["x-vesnar-ref"] = "catalog=nope";
  EXPECT_EQ(walk(schema, {{"v", "x"}}), std::vector<std::string>{"$.v references unknown catalog: nope"});
}

TEST(CatalogReferenceWalk, JsonPointerValidity) {
  for (const char* valid : {"", "/", "/a", "/a~0b~1c", "//", "/~01"}) {
    EXPECT_TRUE(catalog::is_valid_json_pointer(valid)) << valid;
  }
  for (const char* invalid : {"a", "#/a", "/a~", "/a~2", "/~~0"}) {
    EXPECT_FALSE(catalog::is_valid_json_pointer(invalid)) << invalid;
  }
}

TEST(CatalogReferenceWalk, AnchorSearchOrder) {
  // Keys ascending, arrays in order, arrays inside arrays not searched; the
  // first hit wins.
  const json::Value schema = parse(R"({
    "z": {"$anchor": "a", "n": 3},
    "b": [[{"$anchor": "a", "n": 1}], {"$anchor": "a", "n": 2}],
    "$anchor": 5
  })");
  const json::Value* hit = catalog::find_schema_anchor(schema, "a");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->at("n"), 2);
  EXPECT_EQ(catalog::find_schema_anchor(schema, "b"), nullptr);
  EXPECT_EQ(catalog::find_schema_anchor(parse(R"([{"$anchor": "a"}])"), "a"), nullptr);
}

TEST(CatalogReferenceWalk, ApplicableBranches) {
  struct Row {
    const char* branches;
    const char* instance;
    std::vector<std::size_t> applicable;
  };
  const std::vector<Row> rows{
      {R"([true, {}, {"type": "string"}])", "1", {0, 1}},
      {R"([{"type": "integer"}, {"type": "number"}, {"type": ["string"]}, {"type": "decimal"}])", "1.0", {1, 2, 3}},
      {R"([{"type": "integer"}, {"type": "null"}, {"type": "boolean"}])", "-3", {0}},
      {R"([{"const": 1}, {"const": 1.0}, {"enum": [2, 1.0]}, {"enum": "x"}])", "1.0", {1, 2, 3}},
      {R"([{"required": ["a", 5]}, {"required": ["b"]}, {"required": ["b"], "type": "string"}])", R"({"a": 0})",
       {0}},
      {R"([{"required": ["b"]}])", R"("not an object")", {0}},
      {R"([{"properties": {"k": {"const": "x"}}}, {"properties": {"k": {"enum": ["y"]}}}, {"properties": {"k": {}}}, {"properties": {"j": {"const": 0}}}])",
       R"({"k": "y"})", {1, 2, 3}},
  };
  for (const auto& row : rows) {
    const json::Value branches = parse(row.branches);
    const auto applicable = catalog::applicable_subschemas(branches, parse(row.instance));
    std::vector<std::size_t> indices;
    for (const json::Value* branch : applicable) {
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (&branches[i] == branch) indices.push_back(i);
      }
    }
    EXPECT_EQ(indices, row.applicable) << row.branches << " / " << row.instance;
  }
}

}  // namespace
