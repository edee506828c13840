// lint::builtins::catalog: catalog shapes, reference specs, entry validation
// and the reference walk over entries.
#include "lint/builtins/catalog.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "address/address.h"
#include "lint/builtins/schema.h"
#include "lint/project/catalog.h"
#include "platform/text/dot_segments.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::catalog {

using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::SemanticField;
using diagnostics::SemanticTarget;
using diagnostics::VesnarRuleId;
namespace json = platform::json;
namespace nodes = index::nodes;
namespace text = platform::text;

namespace {

// Serves both as the key looked up in schema nodes and as the opening word of the messages about a
// bad spec, so the two cannot drift apart.
constexpr std::string_view kRefKeyword = "x-vesnar-ref";
constexpr std::string_view kCatalogsPrefix = "vesnar://catalogs/";

// A package's text (a key, an id, a path into a document) as a message
// quotes it.
std::string shown(std::string_view package_text) { return text::escaped_for_message(package_text); }

// The member `key` of an object, or null.
const Value* member(const Value& object, std::string_view key) {
  // A non-object gives null just like a missing key, so callers can probe any value without
  // checking its kind first. The returned pointer refers into `object` and lives only as long as
  // it does.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of the wrong kind counts as absent, so a malformed keyword is passed over by the
// callers instead of being iterated.
const Value* array_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

// Hands out the string stored inside the JSON value, not a copy; the index must therefore stay
// unchanged while callers hold it.
const std::string* string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Every "$anchor" at or below `node` with the first object that carries it,
// in the order find_schema_anchor searches: the node, then its members in
// ascending key order (an array member's elements in order; arrays inside
// arrays are not searched). Recursion bounded by the JSON reader's nesting
// cap.
void collect_schema_anchors(const Value& node, CatalogSchemaResolver::Anchors& anchors) {
  if (!node.is_object()) return;
  // try_emplace keeps an anchor name's first holder. The node is entered before its members are
  // searched, so an outer object wins over a nested one with the same "$anchor".
  if (const std::string* anchor = string_member(node, "$anchor")) anchors.try_emplace(*anchor, &node);
  for (const auto& [key, child] : node.items()) {
    if (child.is_object()) {
      collect_schema_anchors(child, anchors);
    } else if (child.is_array()) {
      // Elements that are themselves arrays or scalars return at the object check above, which is
      // what keeps nested arrays out of the search.
      for (const auto& element : child) collect_schema_anchors(element, anchors);
    }
  }
}

bool contains_equal(const Value& array, const Value& value) {
  return std::any_of(array.begin(), array.end(), [&](const Value& element) { return json::equal(element, value); });
}

// ---------------------------------------------------------------------------
// Project stage

void lint_id_overlaps(const index::SemanticIndex& index, std::vector<LintDiagnostic>& found) {
  // Each "/"-prefix of an id looked up in the id set, not every pair; the
  // prefixes of one id come out shortest (so smallest) first.
  for (const auto& [id, catalog] : index.catalogs) {
    // For the id "a/b/c" the slashes at 1 and 3 give the prefixes "a" and "a/b"; the full id is
    // never looked up, so a catalog cannot collide with itself. Cutting only at slashes also means
    // "ab" does not collide with "a".
    for (std::size_t slash = id.find('/'); slash != std::string::npos; slash = id.find('/', slash + 1)) {
      const std::string_view prefix = std::string_view(id).substr(0, slash);
      if (!index.catalogs.contains(prefix)) continue;
      // The finding sits at the longer id's catalog, one for each shorter id that is a catalog
      // too, so "a", "a/b" and "a/b/c" together yield three findings.
      found.push_back(LintDiagnostic::vesnar(
          VesnarRuleId::CatalogIdOverlap, LintStage::Project, SemanticEntity::catalog(id), catalog.location,
          fmt::format("catalog id {0} is a path prefix collision: catalog {1} shares its                  data "
                      "directory, so entry files under data/catalogs/{0}/ are ambiguous",
                      shown(id), shown(prefix))));
    }
  }
}

// ---------------------------------------------------------------------------
// The reference walk

// The instance path of a property step and of an array step.
std::string property_path(const std::string& path, std::string_view name) {
  // Reserving the exact length keeps this to a single allocation at most: "$" and "name" need 1 +
  // 1 + 4 = 6 characters for "$.name".
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out += path;
  out += '.';
  out += name;
  return out;
}

// Indexes are zero-based: element 2 of "$.tags" becomes "$.tags[2]". These paths also go into the
// visited set of the walk, so they must tell elements apart.
std::string index_path(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

// The document key a "$ref" document part `d` names from the document
// `base`; nothing when a relative part cannot be resolved (its base lies
// outside the catalogs, or it climbs above them).
std::optional<std::string> ref_document_key(const std::string& base, std::string_view d) {
  std::string key;
  if (d.empty()) {
    // A "$ref" that is only a fragment, such as "#/$defs/x", has no document part and stays in the
    // document it was written in.
    key = base;
  } else if (d.find("://") != std::string_view::npos) {
    // This test comes before the one for a leading slash and the relative case, so a complete URI
    // is taken as it stands and never joined to the base.
    key = d;
  } else if (d.front() == '/') {
    key = fmt::format("vesnar://catalogs{}", d);
  } else {
    // Relative parts resolve only against a base below the catalogs prefix, which the substr on
    // the next line relies on when it cuts off the prefix by length.
    if (!base.starts_with(kCatalogsPrefix)) return std::nullopt;
    const std::string_view rest = std::string_view(base).substr(kCatalogsPrefix.size());
    const std::size_t last_slash = rest.rfind('/');
    std::string joined(last_slash == std::string_view::npos ? std::string_view{} : rest.substr(0, last_slash + 1));
    joined += d;
    std::vector<std::string_view> segments;
    if (!platform::text::append_dot_segments(segments, joined)) return std::nullopt;
    key = fmt::format("{}{}", kCatalogsPrefix, fmt::join(segments, "/"));
  }
  while (!key.empty() && key.back() == '#') key.pop_back();
  return key;
}

// Whether a branch's "type" keyword admits the instance ("integer" only
// numbers read as integers; unknown or non-string "type": no condition).
bool type_admits(const Value& type, const Value& instance) {
  // A "type" given as an array of names also lands here and admits the instance, so such a branch
  // is judged by its other keywords alone.
  if (!type.is_string()) return true;
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "null") return instance.is_null();
  if (name == "boolean") return instance.is_boolean();
  if (name == "integer") return instance.is_number_integer();
  if (name == "number") return instance.is_number();
  if (name == "string") return instance.is_string();
  if (name == "array") return instance.is_array();
  if (name == "object") return instance.is_object();
  return true;
}

// A cheap test of whether a branch is meant for this instance, not a validation. It looks at
// "type", "const", "enum" and "required" of the branch, and at "const" and "enum" one level down
// in its properties. Whatever it does not understand counts as a match, so a branch is dropped
// only on a plain contradiction.
bool branch_applies(const Value& branch, const Value& instance) {
  if (!branch.is_object() || branch.empty()) return true;
  if (const Value* type = member(branch, "type"); type != nullptr && !type_admits(*type, instance)) return false;
  if (const Value* constant = member(branch, "const"); constant != nullptr && !json::equal(*constant, instance)) {
    return false;
  }
  if (const Value* choices = array_member(branch, "enum"); choices != nullptr && !contains_equal(*choices, instance)) {
    return false;
  }
  // The remaining keywords speak of object members, and in JSON Schema they place no condition on
  // other kinds of values.
  if (!instance.is_object()) return true;
  if (const Value* required = array_member(branch, "required")) {
    for (const auto& name : *required) {
      // Only presence counts: a member whose value is null still satisfies "required".
      if (name.is_string() && !instance.contains(name.get_ref<const std::string&>())) return false;
    }
  }
  if (const Value* properties = member(branch, "properties"); properties != nullptr && properties->is_object()) {
    for (const auto& [name, property_schema] : properties->items()) {
      // Property schemas without content, or given as a boolean, say nothing that could rule the
      // branch out.
      if (!property_schema.is_object() || property_schema.empty()) continue;
      const Value* value = member(instance, name);
      // An absent property is no contradiction here; a branch that insists on it says so through
      // "required" above.
      if (value == nullptr) continue;
      // This is what separates branches by a tag property: with {"kind": {"const": "a"}} under
      // "properties", an instance holding "kind": "b" drops the branch, while one without "kind"
      // keeps it.
      if (const Value* constant = member(property_schema, "const");
          constant != nullptr && !json::equal(*constant, *value)) {
        return false;
      }
      if (const Value* choices = array_member(property_schema, "enum");
          choices != nullptr && !contains_equal(*choices, *value)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// ===========================================================================
// Reference specs

std::expected<RefTarget, std::string> parse_ref_target(std::string_view text) {
  // The split is at the first "=", so an id may itself contain one: "catalog=a=b" names the
  // catalog "a=b".
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    // An unknown class name matches neither case below and falls through to the messages at the
    // end, as does a known class other than catalog or list.
    const auto entity_class = address::parse_entity_class_name(text.substr(0, equals));
    const std::string_view id = text.substr(equals + 1);
    if (entity_class == address::EntityClass::Catalog) {
      if (id.empty()) return std::unexpected(fmt::format("{} catalog id must not be empty", kRefKeyword));
      return RefTarget{RefTargetKind::Catalog, std::string(id)};
    }
    if (entity_class == address::EntityClass::List) {
      if (id.empty()) return std::unexpected(fmt::format("{} list id must not be empty", kRefKeyword));
      return RefTarget{RefTargetKind::List, std::string(id)};
    }
  }
  // The old "class:id" binder gets a message that shows the new spelling.
  const std::size_t colon = text.find(':');
  // Requires some text after the colon and a known class before it: "list:colors" is answered with
  // "list=colors", while "list:" gets the general message because there is no id to show.
  if (colon != std::string_view::npos && colon + 1 < text.size() &&
      address::parse_entity_class_name(text.substr(0, colon))) {
    return std::unexpected(fmt::format("{} binder is `=` now: write {}={}", kRefKeyword,
                                       shown(text.substr(0, colon)), shown(text.substr(colon + 1))));
  }
  return std::unexpected(fmt::format("{} must name its target kind: catalog=<id> or list=<id>", kRefKeyword));
}

// The one parser of the keyword's value, used both when the schema is checked and when entries are
// walked, so the two stages agree on what a spec means. A boolean false matches no case and ends
// in the error at the bottom.
std::expected<CatalogRefSpec, std::string> catalog_ref_spec(const Value& value) {
  if (value.is_boolean() && value.get<bool>()) return CatalogRefSpec{CatalogRefSpec::AnyCatalog{}};
  if (value.is_string()) {
    auto target = parse_ref_target(value.get_ref<const std::string&>());
    if (!target) return std::unexpected(std::move(target.error()));
    if (target->kind == RefTargetKind::List) return CatalogRefSpec{CatalogRefSpec::List{std::move(target->id)}};
    // A single catalog is stored as a list of one id, so that later code handles the string and
    // array forms alike.
    return CatalogRefSpec{CatalogRefSpec::Catalogs{{std::move(target->id)}}};
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(fmt::format("{} target array must not be empty", kRefKeyword));
    CatalogRefSpec::Catalogs catalogs;
    // The first bad element rejects the whole array; no partial list of catalogs gets out.
    // Repeated ids are kept here and folded together when a reference is checked.
    for (const auto& element : value) {
      if (!element.is_string()) {
        return std::unexpected(fmt::format("{} target array must contain only strings", kRefKeyword));
      }
      auto target = parse_ref_target(element.get_ref<const std::string&>());
      if (!target) return std::unexpected(std::move(target.error()));
      if (target->kind != RefTargetKind::Catalog) {
        return std::unexpected(fmt::format("{} target array must contain only catalog=<id> targets", kRefKeyword));
      }
      catalogs.ids.push_back(std::move(target->id));
    }
    return CatalogRefSpec{std::move(catalogs)};
  }
  return std::unexpected(
      fmt::format("{} must be a catalog=<id> or list=<id> string, a catalog=<id> array, or true", kRefKeyword));
}

// Checks the specs in a schema as written, against the catalogs and lists that exist. It does not
// follow "$ref": shared definitions are reached through "$defs" and "definitions", so a spec there
// is reported once, at its own place, however many nodes refer to it.
void lint_catalog_ref_schema_node(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                                  const nodes::CatalogNode& catalog, const Value& node, const std::string& path) {
  if (!node.is_object()) return;
  auto push = [&](std::string message) {
    found.push_back(LintDiagnostic::vesnar(VesnarRuleId::CatalogSchemaInvalid, LintStage::Project,
                                           SemanticTarget(SemanticEntity::catalog(catalog.id), SemanticField::Kind::SchemaJson),
                                           catalog.location, std::move(message)));
  };

  // A spec of `true` parses but matches neither branch below, since it names no catalog or list
  // that could be missing.
  if (const Value* spec_value = member(node, kRefKeyword)) {
    auto spec = catalog_ref_spec(*spec_value);
    if (!spec) {
      // The parser's errors do not know where the spec stands, so the schema path is added here.
      push(fmt::format("{} at {}", spec.error(), shown(path)));
    } else if (const auto* catalogs = std::get_if<CatalogRefSpec::Catalogs>(&spec->value)) {
      for (const auto& id : catalogs->ids) {
        if (!index.catalogs.contains(id)) {
          push(fmt::format("{} references unknown catalog {} at {}", kRefKeyword, shown(id), shown(path)));
        }
      }
    } else if (const auto* list = std::get_if<CatalogRefSpec::List>(&spec->value)) {
      if (!index.lists.contains(list->id)) {
        push(fmt::format("{} references unknown list {} at {}", kRefKeyword, shown(list->id), shown(path)));
      }
    }
  }

  // These keywords map names to subschemas. The names are escaped as JSON Pointer tokens, so a
  // property "a/b" shows up as "$/properties/a~1b" and its slash cannot be mistaken for a step.
  for (const std::string_view keyword : {"properties", "$defs", "definitions", "dependentSchemas"}) {
    const Value* members = member(node, keyword);
    if (members == nullptr || !members->is_object()) continue;
    const std::string escaped_keyword = json::escape_pointer_token(keyword);
    for (const auto& [key, child] : members->items()) {
      lint_catalog_ref_schema_node(found, index, catalog, child,
                                   fmt::format("{}/{}/{}", path, escaped_keyword, json::escape_pointer_token(key)));
    }
  }
  // An "items" that is not an object is turned away by the check at the top of the callee, so it
  // needs no test here.
  if (const Value* items = member(node, "items")) {
    lint_catalog_ref_schema_node(found, index, catalog, *items, path + "/items");
  }
  // These keywords hold arrays of subschemas, whose path step is the element's position: the
  // second branch of a top-level "anyOf" is "$/anyOf/1".
  for (const std::string_view keyword : {"allOf", "anyOf", "oneOf", "prefixItems"}) {
    const Value* elements = array_member(node, keyword);
    if (elements == nullptr) continue;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      lint_catalog_ref_schema_node(found, index, catalog, (*elements)[i], fmt::format("{}/{}/{}", path, keyword, i));
    }
  }
}

void lint_catalog_shapes(engine::LintContext& context) {
  const auto& index = context.index;
  std::vector<LintDiagnostic> found;
  lint_id_overlaps(index, found);
  for (const auto& [id, catalog] : index.catalogs) {
    // Independent of the check below: a catalog can carry both an error and a parsed schema, and
    // then gets findings from both.
    if (catalog.schema_error) {
      found.push_back(LintDiagnostic::vesnar(VesnarRuleId::CatalogSchemaInvalid, LintStage::Project,
                                             SemanticTarget(SemanticEntity::catalog(id), SemanticField::Kind::SchemaJson),
                                             catalog.location,
                                             fmt::format("catalog schema is invalid: {}",
                                                         shown(*catalog.schema_error))));
    }
    // A schema that parsed but did not compile is still checked.
    if (!catalog.schema) continue;
    schema::lint_schema_ui_hints(catalog, *catalog.schema, found);
    lint_catalog_ref_schema_node(found, index, catalog, *catalog.schema, "$");
  }
  engine::append_diagnostics(context, std::move(found));
}

// ===========================================================================
// Entry validation

CatalogSchemaResolver CatalogSchemaResolver::build(const index::SemanticIndex& index) {
  // The three tables share one key, the catalog's schema URI: `schemas` gives the document,
  // `anchors` its named nodes, and `aliases` leads from any accepted spelling to that key.
  // Documents are held by pointer into the index, which must outlive the resolver.
  CatalogSchemaResolver resolver;
  for (const auto& [id, catalog] : index.catalogs) {
    if (!catalog.schema) continue;
    std::string key = project::catalog::catalog_schema_uri(id);
    resolver.schemas.insert_or_assign(key, &*catalog.schema);
    collect_schema_anchors(*catalog.schema, resolver.anchors[key]);
    // Each catalog is an alias of itself, so find needs only one kind of lookup. insert_or_assign
    // lets the last writer win: of two schemas with the same "$id", the one visited later answers
    // to it.
    resolver.aliases.insert_or_assign(key, key);
    if (const std::string* schema_id = string_member(*catalog.schema, "$id")) {
      // The walk cuts a "$ref" at its "#" before looking up the document, so an "$id" of "x#" has
      // to be stored as "x" to be found.
      std::string_view alias = *schema_id;
      while (!alias.empty() && alias.back() == '#') alias.remove_suffix(1);
      // An "$id" of nothing but "#" leaves an empty alias, which is not entered. The key is moved
      // only here, after its last other use.
      if (!alias.empty()) resolver.aliases.insert_or_assign(std::string(alias), std::move(key));
    }
  }
  return resolver;
}

// Goes through the alias table first, then to the documents. The result points at the stored pair,
// whose key is the document's own URI and not the alias asked for; the walk uses it as the new
// base.
const std::pair<const std::string, const Value*>* CatalogSchemaResolver::find(std::string_view key) const {
  const auto alias = aliases.find(key);
  const auto found = schemas.find(alias == aliases.end() ? key : std::string_view(alias->second));
  return found == schemas.end() ? nullptr : &*found;
}

// Expects the document's own key, as find returns it, since no alias is resolved here. An unknown
// document and an unknown anchor both give null.
const Value* CatalogSchemaResolver::anchor(std::string_view key, std::string_view name) const {
  const auto document = anchors.find(key);
  if (document == anchors.end()) return nullptr;
  const auto found = document->second.find(name);
  return found == document->second.end() ? nullptr : found->second;
}

// Two checks run over each entry: the compiled validator reports at most its first error, then the
// reference walk looks for values that name missing catalogs, entries or list members. The walk
// needs the raw schema beside the validator, so a catalog lacking either is skipped.
void lint_catalog_entries(engine::LintContext& context) {
  const auto& index = context.index;
  std::vector<LintDiagnostic> found;
  // One resolver and one set of list members for the whole run; both only
  // refer to the index.
  const auto resolver = CatalogSchemaResolver::build(index);
  list_members::ListMemberSets lists(index.lists);
  for (const auto& [id, catalog] : index.catalogs) {
    if (!catalog.validator || !catalog.schema) continue;
    const auto entries = index.catalog_entries.find(id);
    if (entries == index.catalog_entries.end()) continue;
    // The catalog's own key, even when another schema's "$id" claims it as
    // an alias.
    const auto base = resolver.schemas.find(project::catalog::catalog_schema_uri(id));
    for (const auto& [key, entry] : entries->second) {
      if (const auto error = catalog.validator->first_error(entry.value)) {
        found.push_back(LintDiagnostic::vesnar(
            VesnarRuleId::CatalogEntrySchemaMismatch, LintStage::Value,
            SemanticTarget(SemanticEntity::catalog_entry(id, key), SemanticField::Kind::CatalogEntry), entry.location,
            fmt::format("catalog value {} does not match schema: {}", shown(key), shown(error->display()))));
      }
      // An entry that fails validation is still walked.
      if (base == resolver.schemas.end()) continue;
      // A new walker for each entry starts with an empty visited set. Instance paths start at "$"
      // in every entry, so a set kept from the previous entry would suppress "$ref"s that this one
      // still has to follow.
      CatalogReferenceLint walker(found, index, resolver, lists, entry);
      walker.lint(*catalog.schema, base->first, entry.value, "$");
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

// ===========================================================================
// The reference walk

bool is_valid_json_pointer(std::string_view pointer) {
  // The empty pointer is valid and means the whole document, so callers that treat it as "no
  // pointer" must test for that themselves.
  if (pointer.empty()) return true;
  if (pointer.front() != '/') return false;
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] != '~') continue;
    // A "~" may only begin "~0" or "~1": "/a~1b" passes, while "/a~2" and a trailing "/a~" do not.
    if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
  }
  return true;
}

// Collects the anchors of the whole tree to answer one question, which gives the same winner as
// the resolver's table. For repeated lookups in one document the resolver is the cheaper way.
const Value* find_schema_anchor(const Value& node, std::string_view name) {
  CatalogSchemaResolver::Anchors anchors;
  collect_schema_anchors(node, anchors);
  const auto found = anchors.find(name);
  return found == anchors.end() ? nullptr : found->second;
}

// The results point into `branches` and keep its order. An empty result is left to the caller to
// interpret.
std::vector<const Value*> applicable_subschemas(const Value& branches, const Value& instance) {
  std::vector<const Value*> applicable;
  for (const auto& branch : branches) {
    if (branch_applies(branch, instance)) applicable.push_back(&branch);
  }
  return applicable;
}

// One schema node to walk against one instance value.
struct CatalogReferenceLint::Work {
  // The pointers borrow from the schemas, the resolver's keys and the entry, and only the path is
  // owned, so a work item is cheap to move between stacks.
  const Value* schema;
  const std::string* base;
  const Value* instance;
  std::string path;
};

// Findings are appended to the caller's vector, and the resolver and list sets are shared between
// walkers; these must outlive the walker.
CatalogReferenceLint::CatalogReferenceLint(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                                           const CatalogSchemaResolver& resolver, list_members::ListMemberSets& lists,
                                           const nodes::CatalogEntryNode& entry)
    : found_(found), index_(index), resolver_(resolver), lists_(lists), entry_(entry) {}

// Every finding sits at the entry as a whole, so the message has to carry the instance path that
// tells where inside the entry the value is.
void CatalogReferenceLint::push_catalog_reference_diagnostic(std::string message) {
  found_.push_back(LintDiagnostic::vesnar(
      VesnarRuleId::CatalogEntryUnknownReference, LintStage::Value,
      SemanticTarget(SemanticEntity::catalog_entry(entry_.catalog, entry_.key), SemanticField::Kind::CatalogEntry),
      entry_.location, std::move(message)));
}

void CatalogReferenceLint::lint(const Value& schema, const std::string& base, const Value& instance,
                                std::string path) {
  const auto known = resolver_.schemas.find(base);
  // Work items hold the base by pointer. The resolver's key is taken where there is one; otherwise
  // the caller's string is used and must last for the whole call.
  const std::string* start = known != resolver_.schemas.end() ? &known->first : &base;
  // The work waits on one stack per number of "$ref"s followed, taken in
  // that order: each "$ref" is first met at an instance path on a way with
  // the fewest "$ref"s, so the cap never hides what a shorter way reaches.
  // Each stack is taken depth first, children pushed in reverse so they come
  // off in order. The findings are those of a recursive walk that follows
  // each "$ref" at once; only their order differs, and they all sit at the
  // entry.
  std::array<std::vector<Work>, kMaxNestedRefs + 1> pending;
  pending[0].push_back(Work{&schema, start, &instance, std::move(path)});
  std::vector<Work> children;
  // Work is pushed only onto the current stack or the next one, so a stack that has been emptied
  // stays empty and one pass over the array finishes the walk.
  for (std::size_t refs = 0; refs < pending.size(); ++refs) {
    while (!pending[refs].empty()) {
      // Moved out before the pop because the pushes further down may reallocate this same stack.
      Work work = std::move(pending[refs].back());
      pending[refs].pop_back();
      const Value& node = *work.schema;
      if (!node.is_object()) continue;

      // At the cap a node's "$ref" is no longer followed, but its other keywords are still walked.
      // This also keeps `refs + 1` inside the array.
      if (refs < kMaxNestedRefs) {
        // The same "$ref" text from the same base at the same instance path is followed once. This
        // ends cycles such as a schema whose "allOf" refers back to "#", while a recursive schema
        // can still descend, because each deeper value has a new path.
        if (const std::string* ref = string_member(node, "$ref");
            ref != nullptr && visited_.emplace(*work.base, *ref, work.path).second) {
          const std::string_view text = *ref;
          const std::size_t hash = text.find('#');
          // For "a#/x" the hash is at 1, giving the document part "a" and the fragment "/x".
          // Without a "#", substr takes the whole text as the document part and the fragment stays
          // empty.
          const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : text.substr(hash + 1);
          const Value* target = nullptr;
          const std::pair<const std::string, const Value*>* document = nullptr;
          if (const auto key = ref_document_key(*work.base, text.substr(0, hash))) document = resolver_.find(*key);
          if (document != nullptr) {
            const Value& root = *document->second;
            // An empty fragment, as in "a" or "a#", means the document's root.
            if (fragment.empty()) {
              target = &root;
            } else if (fragment.front() == '/' && is_valid_json_pointer(fragment)) {
              target = json::find_pointer(root, fragment);
            } else {
              // A fragment that is not a well-formed pointer is tried as an anchor name. If
              // nothing is found the target stays null, and the "$ref" is passed over without a
              // finding.
              target = resolver_.anchor(document->first, fragment);
            }
          }
          // The target is walked too, with one "$ref" more on its way; this
          // node's other keywords go on now.
          if (target != nullptr && target->is_object()) {
            // The base becomes the target's document, so that relative "$ref"s inside it resolve
            // from there. Instance and path stay the same, since a "$ref" does not step into the
            // value.
            pending[refs + 1].push_back(Work{target, &document->first, work.instance, work.path});
          }
        }
      }

      const Value& instance_value = *work.instance;
      // Keywords beside a "$ref" count as well, so the spec is checked whether or not the node
      // also refers elsewhere.
      if (const Value* spec = member(node, kRefKeyword)) check_spec(*spec, instance_value, work.path);

      // One buffer serves all nodes; clearing it here also drops the moved-out items that the
      // previous round left behind.
      children.clear();
      // Children inherit this node's base. Boolean schemas and other non-objects are dropped here
      // because they can carry no spec.
      auto walk = [&](const Value& child, const Value& child_instance, std::string child_path) {
        if (child.is_object()) {
          children.push_back(Work{&child, work.base, &child_instance, std::move(child_path)});
        }
      };
      if (const Value* properties = member(node, "properties");
          properties != nullptr && properties->is_object() && instance_value.is_object()) {
        for (const auto& [name, property_schema] : properties->items()) {
          // Only properties the instance really has are walked; a missing one has no value to
          // check.
          if (const Value* value = member(instance_value, name)) {
            walk(property_schema, *value, property_path(work.path, name));
          }
        }
      }
      if (instance_value.is_array()) {
        // "items" covers every element, those under "prefixItems" too.
        if (const Value* items = member(node, "items"); items != nullptr && items->is_object()) {
          for (std::size_t i = 0; i < instance_value.size(); ++i) walk(*items, instance_value[i], index_path(work.path, i));
        }
        if (const Value* prefix = array_member(node, "prefixItems")) {
          // Stops at the shorter side: three prefix schemas against two elements walk two pairs,
          // and neither array is read past its end.
          const std::size_t count = std::min(prefix->size(), instance_value.size());
          for (std::size_t i = 0; i < count; ++i) walk((*prefix)[i], instance_value[i], index_path(work.path, i));
        }
      }
      // All branches of "allOf" hold at once, so each is walked at the same instance path without
      // asking whether it fits.
      if (const Value* all = array_member(node, "allOf")) {
        for (const auto& branch : *all) walk(branch, instance_value, work.path);
      }
      for (const std::string_view keyword : {"anyOf", "oneOf"}) {
        const Value* branches = array_member(node, keyword);
        if (branches == nullptr) continue;
        // Only branches that fit the instance are walked, so a value meant for one alternative is
        // not held to the reference rules of another.
        auto taken = applicable_subschemas(*branches, instance_value);
        // When no branch fits, all of them are walked: the references in the value are still
        // checked instead of being skipped in silence.
        if (taken.empty()) {
          for (const auto& branch : *branches) taken.push_back(&branch);
        }
        for (const Value* branch : taken) walk(*branch, instance_value, work.path);
      }
      // The stack gives back the last item first, so children A, B, C are pushed as C, B, A and
      // taken as A, B, C.
      std::move(children.rbegin(), children.rend(), std::back_inserter(pending[refs]));
    }
  }
}

// Chooses the check by the form of the spec: catalog ids expect a string naming an entry, a list
// expects any JSON value among its members, and `true` expects an object that names its catalog
// itself.
void CatalogReferenceLint::check_spec(const Value& spec_value, const Value& instance, const std::string& path) {
  // A spec that does not parse was reported in the project stage.
  const auto spec = catalog_ref_spec(spec_value);
  if (!spec) return;
  if (const auto* catalogs = std::get_if<CatalogRefSpec::Catalogs>(&spec->value)) {
    // A value that is not a string is passed over; whether it may stand here is for the schema's
    // own type rules.
    if (instance.is_string()) lint_compact_catalog_ref(path, catalogs->ids, instance.get_ref<const std::string&>());
  } else if (const auto* list = std::get_if<CatalogRefSpec::List>(&spec->value)) {
    // An unknown list, or one without a members array, admits everything
    // here; the list rules report it.
    const auto* members = lists_.members(list->id);
    if (members != nullptr && !members->contains(instance)) {
      push_catalog_reference_diagnostic(
          fmt::format("{} is not a member of list {}: {}", shown(path), shown(list->id),
                      shown(json::write_compact(instance))));
    }
  } else {
    check_any_catalog(instance, path);
  }
}

// Handles values of the form {"catalog": ..., "entry": ..., "pointer": ...}. The checks run from
// catalog to entry to pointer and stop at the first failure, as each needs the one before it; a
// value gives at most one finding.
void CatalogReferenceLint::check_any_catalog(const Value& instance, const std::string& path) {
  const std::string* catalog = string_member(instance, "catalog");
  const std::string* entry = string_member(instance, "entry");
  // A value without both strings is not taken as a reference at all, so it brings no finding.
  if (catalog == nullptr || entry == nullptr) return;
  std::optional<std::string> pointer;
  if (const Value* value = member(instance, "pointer")) {
    if (!value->is_string()) return;
    // An empty pointer means the whole entry, which is the same as giving none, so it is left
    // unset.
    if (!value->get_ref<const std::string&>().empty()) pointer = value->get<std::string>();
  }
  if (!index_.catalogs.contains(*catalog)) {
    push_catalog_reference_diagnostic(fmt::format("{} references unknown catalog: {}", shown(path), shown(*catalog)));
    return;
  }
  const auto entries = index_.catalog_entries.find(*catalog);
  if (entries == index_.catalog_entries.end() || !entries->second.contains(*entry)) {
    push_catalog_reference_diagnostic(
        fmt::format("{} references unknown {} entry: {}", shown(path), shown(*catalog), shown(*entry)));
    return;
  }
  // Syntax is checked before the lookup, so a malformed pointer is reported as such and not as a
  // missing path.
  if (pointer && !is_valid_json_pointer(*pointer)) {
    push_catalog_reference_diagnostic(
        fmt::format("{} references invalid JSON Pointer: {}", shown(path), shown(*pointer)));
    return;
  }
  lint_catalog_ref_pointer(*catalog, *entry, pointer, path);
}

// Checks the short form "entry" or "entry#/pointer" against the catalogs the spec allows.
// "red#/rgb/0" splits at 3 into the entry "red" and the pointer "/rgb/0". The entry must be in
// exactly one of those catalogs, and only then is the pointer looked up there.
void CatalogReferenceLint::lint_compact_catalog_ref(std::string_view label, const std::vector<std::string>& ids,
                                                    std::string_view text) {
  CompactCatalogRef ref;
  const std::size_t hash = text.find('#');
  // Catches both an empty text and one that starts with "#". Without a "#", `hash` is npos and
  // substr returns the whole text.
  if (text.substr(0, hash).empty()) {
    push_catalog_reference_diagnostic(fmt::format("{} {}", shown(label), "references empty catalog entry"));
    return;
  }
  ref.entry = text.substr(0, hash);
  if (hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (!is_valid_json_pointer(fragment)) {
      push_catalog_reference_diagnostic(
          fmt::format("{} references invalid JSON Pointer: {}", shown(label), shown(fragment)));
      return;
    }
    // A bare trailing "#", as in "red#", passes the pointer check and leaves the pointer unset, so
    // it means the same as "red".
    if (!fragment.empty()) ref.pointer = std::string(fragment);
  }

  // A catalog named twice is one catalog: it counts once, where it first
  // stands.
  std::vector<std::string_view> unique;
  for (const auto& id : ids) {
    // Without this, the ids a, b, a with the entry in a alone would count two holders and be
    // called ambiguous.
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  // `checked` gathers the catalogs that exist and `holding` those among them that have the entry.
  // Both keep the spec's order, which is the order the messages list them in. The views refer to
  // `ids`.
  std::vector<std::string_view> checked;
  std::vector<std::string_view> holding;
  for (const std::string_view id : unique) {
    if (!index_.catalogs.contains(id)) {
      push_catalog_reference_diagnostic(fmt::format("{} references unknown catalog: {}", shown(label), shown(id)));
      // An unknown catalog is reported and left out, but the others are still searched, so a
      // reference found in one of them still has its pointer checked.
      continue;
    }
    checked.push_back(id);
    const auto entries = index_.catalog_entries.find(id);
    if (entries != index_.catalog_entries.end() && entries->second.contains(ref.entry)) holding.push_back(id);
  }

  // With ids a and b and the entry only in b, `checked` is a, b and `holding` is b, so the pointer
  // is looked up in b. If none of the catalogs exist, both are empty and the unknown-catalog
  // findings above are all that is reported.
  if (holding.size() == 1) {
    lint_catalog_ref_pointer(holding.front(), ref.entry, ref.pointer, label);
  } else if (holding.size() > 1) {
    // The pointer is not looked up in this case, since there is no single entry it could belong
    // to.
    push_catalog_reference_diagnostic(fmt::format("{} references ambiguous catalog entry {}; found in catalogs: {}",
                                                  shown(label), shown(ref.entry),
                                                  shown(fmt::format("{}", fmt::join(holding, ", ")))));
  } else if (checked.size() == 1) {
    push_catalog_reference_diagnostic(
        fmt::format("{} references unknown {} entry: {}", shown(label), shown(checked.front()), shown(ref.entry)));
  } else if (checked.size() > 1) {
    push_catalog_reference_diagnostic(fmt::format("{} references unknown catalog entry {}; checked catalogs: {}",
                                                  shown(label), shown(ref.entry),
                                                  shown(fmt::format("{}", fmt::join(checked, ", ")))));
  }
}

// The last step of both reference forms. Callers have already found the entry and checked the
// pointer's syntax, so the early returns for a missing catalog or entry stay silent.
void CatalogReferenceLint::lint_catalog_ref_pointer(std::string_view catalog, std::string_view key,
                                                    const std::optional<std::string>& pointer,
                                                    std::string_view label) {
  if (!pointer) return;
  const auto entries = index_.catalog_entries.find(catalog);
  if (entries == index_.catalog_entries.end()) return;
  const auto entry = entries->second.find(key);
  if (entry == entries->second.end()) return;
  if (json::find_pointer(entry->second.value, *pointer) == nullptr) {
    push_catalog_reference_diagnostic(
        fmt::format("{} references missing path {} in {} entry: {}", shown(label), shown(*pointer), shown(catalog),
                    shown(key)));
  }
}

}  // namespace vesnar::lint::builtins::catalog
