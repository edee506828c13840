// lint::builtins::catalog: the catalog rules.
//
// Project stage (lint_catalog_shapes): catalog ids whose entry directories
// overlap, schemas that did not compile, the presentation hints of every
// schema (lint::builtins::schema) and its "x-vesnar-ref" reference specs.
// Value stage (lint_catalog_entries): every entry validated against its
// catalog's schema, then walked together with that schema so that each
// reference it makes (to a catalog entry, a list member, or an entry it names
// itself) is checked against the package.
//
// Findings about a schema sit at the whole schema document; findings about
// an entry at the entry's root table. Rules never fail: each finding is a
// diagnostic and the walk goes on.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/builtins/list_members.h"
#include "lint/engine.h"
#include "lint/index/index.h"
#include "platform/json/json.h"

namespace vesnar::lint::builtins::catalog {

using platform::json::Value;

// ===========================================================================
// Rule functions

// Project stage: id overlaps (by the longer id, then the shorter), then per
// catalog in id order its compile failure, its hint findings and its
// reference-spec findings.
void lint_catalog_shapes(engine::LintContext& context);

// Value stage: per catalog with a compiled validator, per entry in key order,
// one validation finding (the validator's first error) and then the entry's
// reference findings.
void lint_catalog_entries(engine::LintContext& context);

// ===========================================================================
// Reference specs ("x-vesnar-ref")

enum class RefTargetKind { Catalog, List };

struct RefTarget {
  RefTargetKind kind;
  std::string id;  // never empty
};

// "catalog=<id>" or "list=<id>"; otherwise the message that explains the
// mistake (an empty id, the old ":" binder, another class word).
std::expected<RefTarget, std::string> parse_ref_target(std::string_view text);

struct CatalogRefSpec {
  struct Catalogs {
    std::vector<std::string> ids;  // non-empty, as written
  };
  struct List {
    std::string id;
  };
  // The instance names catalog, entry and pointer itself.
  struct AnyCatalog {};

  std::variant<Catalogs, List, AnyCatalog> value;
};

// The spec a keyword value gives: a "catalog=<id>" or "list=<id>" string,
// an array of "catalog=<id>" strings, or true. Anything else: the message.
std::expected<CatalogRefSpec, std::string> catalog_ref_spec(const Value& value);

// Checks the spec at `node` (schema path `path`, "$"-rooted with RFC 6901
// escaped segments), then the node's subschemas under "properties",
// "$defs", "definitions", "dependentSchemas", "items", "allOf", "anyOf",
// "oneOf" and "prefixItems"; nothing else is entered.
void lint_catalog_ref_schema_node(std::vector<diagnostics::LintDiagnostic>& found, const index::SemanticIndex& index,
                                  const index::nodes::CatalogNode& catalog, const Value& node,
                                  const std::string& path);

// ===========================================================================
// Entry references

// The catalog schemas by canonical key ("vesnar://catalogs/<id>.schema.json")
// and the aliases under which a "$ref" reaches them (the canonical key
// itself and the schema's "$id" without trailing "#"; a later catalog in id
// order wins an alias). Refers to the index's parsed schemas: it must not
// outlive the index.
struct CatalogSchemaResolver {
  // "$anchor" name to the node find_schema_anchor gives for it.
  using Anchors = std::map<std::string_view, const Value*, std::less<>>;

  std::map<std::string, const Value*, std::less<>> schemas;
  std::map<std::string, std::string, std::less<>> aliases;
  // The anchors of each schema, by canonical key: collected once, so a
  // "$ref" to an anchor is not a search of its document.
  std::map<std::string, Anchors, std::less<>> anchors;

  // Every catalog whose schema parsed, compiled or not.
  static CatalogSchemaResolver build(const index::SemanticIndex& index);

  // The schema reached by `key` through its alias (or as a canonical key),
  // with its canonical key; null when none.
  const std::pair<const std::string, const Value*>* find(std::string_view key) const;

  // find_schema_anchor over the schema under canonical key `key`.
  const Value* anchor(std::string_view key, std::string_view name) const;
};

// A compact entry reference: "<entry>" or "<entry>#<json-pointer>".
struct CompactCatalogRef {
  std::string entry;
  std::optional<std::string> pointer;  // absent for an empty fragment
};

// Empty, or "/" followed by anything in which each "~" is followed by "0" or
// "1".
bool is_valid_json_pointer(std::string_view pointer);

// The first object at or below `node` (keys ascending, arrays in order)
// whose "$anchor" is `name`, or null.
const Value* find_schema_anchor(const Value& node, std::string_view name);

// The branches of an "anyOf"/"oneOf" array that can apply to `instance`,
// judged by "type", "const", "enum", "required" and the "const"/"enum" of
// the properties the instance has (so a discriminator picks its branch).
std::vector<const Value*> applicable_subschemas(const Value& branches, const Value& instance);

// Most "$ref"s followed one inside another on the walk's current path; one
// more is passed over silently, as an unresolvable "$ref" is. Every other
// step of the walk goes into the entry or into one schema document, which
// the readers' nesting caps bound.
inline constexpr std::size_t kMaxNestedRefs = 64;

// The reference walk of one entry: its value against its catalog's schema,
// following "$ref" within and across catalog schemas and the fitting
// branches of "anyOf"/"oneOf". Keeps its work on explicit stacks, so no
// schema or entry shape deepens the native stack.
class CatalogReferenceLint {
 public:
  CatalogReferenceLint(std::vector<diagnostics::LintDiagnostic>& found, const index::SemanticIndex& index,
                       const CatalogSchemaResolver& resolver, list_members::ListMemberSets& lists,
                       const index::nodes::CatalogEntryNode& entry);

  // Walks `schema` (a node of the document under canonical key `base`)
  // against `instance` at instance path `path` ("$", "$.a", "$.a[0]").
  // `base` must be a key of the resolver's schemas.
  void lint(const Value& schema, const std::string& base, const Value& instance, std::string path);

  // Checks a compact reference `text` against the catalogs `ids` (repeats
  // count once, at their first place).
  void lint_compact_catalog_ref(std::string_view label, const std::vector<std::string>& ids, std::string_view text);

  // Checks that `pointer` (when given) resolves in the entry `key` of
  // `catalog`, which must exist.
  void lint_catalog_ref_pointer(std::string_view catalog, std::string_view key,
                                const std::optional<std::string>& pointer, std::string_view label);

  void push_catalog_reference_diagnostic(std::string message);

 private:
  struct Work;

  void check_spec(const Value& spec_value, const Value& instance, const std::string& path);
  void check_any_catalog(const Value& instance, const std::string& path);

  std::vector<diagnostics::LintDiagnostic>& found_;
  const index::SemanticIndex& index_;
  const CatalogSchemaResolver& resolver_;
  list_members::ListMemberSets& lists_;
  const index::nodes::CatalogEntryNode& entry_;
  // (schema key, "$ref" text, instance path) of every "$ref" met: each is
  // followed once. The views point into the resolver and the schemas.
  std::set<std::tuple<std::string_view, std::string_view, std::string>> visited_;
};

}  // namespace vesnar::lint::builtins::catalog
