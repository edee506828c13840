// lint::project::catalog: catalog schemas and catalog entries, and the
// compilation of every catalog's validator with all catalog schemas
// registered, so catalogs may refer to one another through
// "vesnar://catalogs/{id}.schema.json" (or a relative reference resolving to
// it) and through their own "$id".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lint/index/index.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"
#include "platform/text/regex_allowance.h"

namespace vesnar::lint::project::catalog {

// The base URI of a catalog's schema: "vesnar://catalogs/{id}.schema.json".
std::string catalog_schema_uri(std::string_view catalog_id);

// A catalog node with a copy of the parsed schema (absent when the document
// was not read or did not parse); the validator comes later, from
// compile_catalog_validators.
index::nodes::CatalogNode project_catalog(const source::SourceDocument& document, const syntax::SyntaxIndex& syntax,
                                          std::string_view catalog_id);

// An entry node: the root table as a JSON object, located at the root
// table's span (the whole document when that span is empty).
index::nodes::CatalogEntryNode project_catalog_entry(const source::SourceDocument& document,
                                                     const platform::toml::SpannedValue& root,
                                                     std::string_view catalog_id, std::string_view entry_key);

// Sets validator or schema_error on every catalog that has a schema. Each
// build has format assertions on, the catalog's base URI, and every catalog
// schema registered under its base URI and under its "$id" without
// trailing "#" (later ids in id order replace earlier ones under one URI).
// The schemas' patterns spend `patterns`, the package's allowance (may be
// null).
void compile_catalog_validators(index::SemanticIndex& index,
                                const std::shared_ptr<platform::text::RegexAllowance>& patterns);

}  // namespace vesnar::lint::project::catalog
