// lint::project::catalog: catalog projection and validator compilation.
#include "lint/project/catalog.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/project/fields.h"
#include "platform/json_schema/json_schema.h"

namespace vesnar::lint::project::catalog {

namespace nodes = index::nodes;
namespace json_schema = platform::json_schema;

// Builds catalog index nodes one document at a time, then compiles the catalog schemas together in
// a separate pass. project_catalog leaves the validator null and only copies the parsed schema;
// compile_catalog_validators later walks the index twice, first gathering schemas into one
// registry and then building each validator against it. Registration and build both take the URI
// from catalog_schema_uri, so the name a schema is registered under and the base its relative
// references resolve against stay the same.
std::string catalog_schema_uri(std::string_view catalog_id) {
  return fmt::format("vesnar://catalogs/{}.schema.json", catalog_id);
}

nodes::CatalogNode project_catalog(const source::SourceDocument& document, const syntax::SyntaxIndex& syntax,
                                   std::string_view catalog_id) {
  nodes::CatalogNode node{.id = std::string(catalog_id),
                          .path = document.path,
                          .location = fields::whole_document_location(document),
                          .schema = std::nullopt,
                          .validator = nullptr,
                          .schema_error = std::nullopt,
                          .doc = document.id};
  // When the id is not in the map, schema stays empty, and compile_catalog_validators passes over
  // such a catalog in both of its loops.
  const auto it = syntax.json_documents.find(document.id);
  if (it != syntax.json_documents.end()) node.schema = it->second;
  return node;
}

nodes::CatalogEntryNode project_catalog_entry(const source::SourceDocument& document,
                                              const platform::toml::SpannedValue& root, std::string_view catalog_id,
                                              std::string_view entry_key) {
  return nodes::CatalogEntryNode{.catalog = std::string(catalog_id),
                                 .key = std::string(entry_key),
                                 .location = fields::value_location(document, root),
                                 .value = fields::json_from_toml_value(root)};
}

void compile_catalog_validators(index::SemanticIndex& index,
                                const std::shared_ptr<platform::text::RegexAllowance>& patterns) {
  // Every catalog schema, reachable by its base URI and by its "$id".
  std::vector<std::pair<std::string, json_schema::Resource>> resources;
  // This loop has to finish before the first build, since a schema early in the map may refer to
  // one that comes later.
  for (const auto& [id, catalog] : index.catalogs) {
    if (!catalog.schema) continue;
    auto resource = json_schema::Resource::make(*catalog.schema);
    // Skipping here only keeps the schema out of the registry; the second loop still builds it and
    // records a validator or an error.
    if (!resource) continue;
    resources.emplace_back(catalog_schema_uri(id), *resource);
    // A JSON Schema may also be a bare true or false, which has no keys to look up; it stays
    // registered under its base URI alone.
    if (!catalog.schema->is_object()) continue;
    const auto found = catalog.schema->find("$id");
    if (found == catalog.schema->end() || !found->is_string()) continue;
    // The "$id" is a second name for the same resource: "urn:shop#" is registered as "urn:shop",
    // while "#" shrinks to nothing and adds no entry.
    std::string schema_id = found->get<std::string>();
    while (!schema_id.empty() && schema_id.back() == '#') schema_id.pop_back();
    if (!schema_id.empty()) resources.emplace_back(std::move(schema_id), *resource);
  }

  // Indexed once and shared by every build, so compiling all catalogs stays
  // linear in their number.
  const auto registry = json_schema::Registry::make(std::move(resources));
  for (auto& [id, catalog] : index.catalogs) {
    if (!catalog.schema) continue;
    json_schema::Options options;
    options.set_assert_formats(true)
        .set_base_uri(catalog_schema_uri(id))
        .set_registry(registry)
        .set_pattern_allowance(patterns);
    auto built = json_schema::Validator::build(*catalog.schema, options);
    // Each branch clears the other's field, so running the pass again leaves no stale validator or
    // message, and one failed build does not stop the remaining catalogs.
    if (built) {
      catalog.validator = std::move(*built);
      catalog.schema_error.reset();
    } else {
      catalog.validator = nullptr;
      catalog.schema_error = built.error().display();
    }
  }
}

}  // namespace vesnar::lint::project::catalog
