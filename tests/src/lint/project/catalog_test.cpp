// Catalog, catalog-entry, evaluation-context and sample projection, and the
// catalog validators that see one another's schemas.
#include <gtest/gtest.h>

#include "expect_field.h"
#include "fixture.h"

namespace {

using namespace vesnar::testing;
namespace nodes = vesnar::lint::index::nodes;
using vesnar::lint::source::DocumentKind;

struct CatalogFixture : ProjectFixture {
  void catalog(const std::string& id, const std::string& schema) {
    add(DocumentKind::catalog_schema(id), "model/catalogs/" + id + ".schema.json", schema);
  }
};

// Whether the catalog compiled, and if so whether it accepts `instance`.
::testing::AssertionResult accepts(const nodes::CatalogNode& node, const std::string& instance) {
  if (!node.validator) {
    return ::testing::AssertionFailure() << node.id << " did not compile: " << node.schema_error.value_or("");
  }
  if (node.validator->is_valid(json(instance))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << node.id << " rejects " << instance;
}

// Whether the catalog compiled and rejects `instance`.
::testing::AssertionResult rejects(const nodes::CatalogNode& node, const std::string& instance) {
  if (!node.validator) {
    return ::testing::AssertionFailure() << node.id << " did not compile: " << node.schema_error.value_or("");
  }
  if (!node.validator->is_valid(json(instance))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << node.id << " accepts " << instance;
}

TEST(CatalogValidators, ReferencesBetweenCatalogs) {
  CatalogFixture f;
  f.catalog("colors", R"({"type": "string", "enum": ["red", "blue"]})");
  f.catalog("by_uri", R"({"$ref": "vesnar://catalogs/colors.schema.json"})");
  f.catalog("by_file", R"({"properties": {"c": {"$ref": "colors.schema.json"}}})");
  f.catalog("named", R"({"$id": "urn:shapes##", "type": "integer"})");
  f.catalog("by_id", R"({"$ref": "urn:shapes"})");
  f.catalog("hashes", R"({"$id": "##", "type": "object"})");
  f.catalog("keys", R"({"$id": "urn:keys", "$defs": {"k": {"$anchor": "key", "type": "string", "maxLength": 2}}})");
  f.catalog("by_anchor", R"({"items": {"$ref": "keys.schema.json#key"}})");
  f.catalog("by_pointer", R"({"items": {"$ref": "keys.schema.json#/$defs/k"}})");
  f.catalog("to_missing", R"({"$ref": "absent.schema.json"})");
  f.catalog("to_web", R"({"$ref": "https://example.com/s.json"})");
  f.catalog("self", R"({"properties": {"next": {"$ref": "vesnar://catalogs/self.schema.json"}}, "type": "object"})");
  const auto index = f.project();
  const auto& catalogs = index.catalogs;

  EXPECT_TRUE(accepts(catalogs.at("by_uri"), "\"red\""));
  EXPECT_TRUE(rejects(catalogs.at("by_uri"), "\"green\""));
  EXPECT_TRUE(accepts(catalogs.at("by_file"), R"({"c": "blue"})"));
  EXPECT_TRUE(rejects(catalogs.at("by_file"), R"({"c": 1})"));
  EXPECT_TRUE(accepts(catalogs.at("by_id"), "3"));
  EXPECT_TRUE(rejects(catalogs.at("by_id"), "\"3\""));
  EXPECT_TRUE(accepts(catalogs.at("hashes"), "{}"));
  for (const char* id : {"by_anchor", "by_pointer"}) {
    EXPECT_TRUE(accepts(catalogs.at(id), R"(["ab"])"));
    EXPECT_TRUE(rejects(catalogs.at(id), R"(["abc"])"));
  }
  EXPECT_TRUE(accepts(catalogs.at("self"), R"({"next": {"next": {}}})"));
  EXPECT_TRUE(rejects(catalogs.at("self"), R"({"next": 1})"));
  for (const char* id : {"to_missing", "to_web"}) {
    const auto& node = catalogs.at(id);
    EXPECT_EQ(node.validator, nullptr) << id;
    EXPECT_TRUE(node.schema_error.has_value()) << id;
  }
  EXPECT_EQ(catalogs.at("to_missing").schema_error,
            "unresolved reference \"absent.schema.json\" (resolved to \"vesnar://catalogs/absent.schema.json\") in "
            "\"$ref\" at vesnar://catalogs/to_missing.schema.json#: no such resource is registered and nothing is "
            "retrieved");
}

TEST(CatalogValidators, UnknownSchemaVersionIsLeftOutAndFails) {
  CatalogFixture f;
  f.catalog("odd", R"({"$schema": "https://example.com/not-a-draft", "type": "string"})");
  f.catalog("uses_odd", R"({"$ref": "odd.schema.json"})");
  const auto index = f.project();
  EXPECT_EQ(index.catalogs.at("odd").validator, nullptr);
  EXPECT_TRUE(index.catalogs.at("odd").schema_error.has_value());
  EXPECT_EQ(index.catalogs.at("uses_odd").validator, nullptr);
  EXPECT_TRUE(index.catalogs.at("uses_odd").schema_error.has_value());
}

TEST(CatalogValidators, FormatsAreAsserted) {
  CatalogFixture f;
  f.catalog("hosts", R"({"type": "string", "format": "ipv4"})");
  f.add(DocumentKind::evaluation_context("web"), "model/context/web.schema.json",
        R"({"properties": {"at": {"format": "date-time"}}})");
  const auto index = f.project();
  EXPECT_TRUE(accepts(index.catalogs.at("hosts"), "\"10.0.0.1\""));
  EXPECT_TRUE(rejects(index.catalogs.at("hosts"), "\"not an address\""));
  const auto& web = index.evaluation_contexts.at("web");
  ASSERT_NE(web.validator, nullptr);
  EXPECT_FALSE(web.validator->is_valid(json(R"({"at": "yesterday"})")));
  EXPECT_TRUE(web.validator->is_valid(json(R"({"at": "2024-01-02T03:04:05Z"})")));
}

TEST(EvaluationContextProjection, NoCatalogResourcesAndErrorsKept) {
  CatalogFixture f;
  f.catalog("colors", R"({"type": "string"})");
  f.add(DocumentKind::evaluation_context("web"), "model/context/web.schema.json",
        R"({"$ref": "vesnar://catalogs/colors.schema.json"})");
  f.add(DocumentKind::evaluation_context("bad"), "model/context/bad.schema.json", R"({"minimum": "x"})");
  const auto index = f.project();
  const auto& web = index.evaluation_contexts.at("web");
  EXPECT_EQ(web.id, "web");
  EXPECT_EQ(web.path, "model/context/web.schema.json");
  EXPECT_EQ(web.location, f.whole("model/context/web.schema.json"));
  ASSERT_TRUE(web.schema.has_value());
  EXPECT_EQ(web.validator, nullptr);
  EXPECT_TRUE(web.schema_error.has_value());
  EXPECT_TRUE(index.evaluation_contexts.at("bad").schema_error.has_value());
  EXPECT_TRUE(index.catalogs.at("colors").validator != nullptr);
}

TEST(CatalogEntryProjection, ValueAndLocation) {
  CatalogFixture f;
  const std::string text = "name = \"Shoe\"\nprice = 3.5\n[size]\neu = 42\n";
  f.add(DocumentKind::catalog_entry("products", "shoes/running"), "data/catalogs/products/shoes/running.toml", text);
  f.add(DocumentKind::catalog_entry("products", "empty"), "data/catalogs/products/empty.toml", "");
  const auto index = f.project();
  const auto& entries = index.catalog_entries.at("products");
  const auto& entry = entries.at("shoes/running");
  EXPECT_EQ(entry.catalog, "products");
  EXPECT_EQ(entry.key, "shoes/running");
  EXPECT_TRUE(vesnar::platform::json::equal(entry.value, json(R"({"name":"Shoe","price":3.5,"size":{"eu":42}})")));
  EXPECT_EQ(entry.location, f.at("data/catalogs/products/shoes/running.toml", text));
  EXPECT_EQ(entry.location.anchor.kind, vesnar::diagnostics::LocationAnchor::Span);
  const auto& empty = entries.at("empty");
  EXPECT_TRUE(vesnar::platform::json::equal(empty.value, json("{}")));
  EXPECT_EQ(empty.location, f.whole("data/catalogs/products/empty.toml"));
}

}  // namespace
