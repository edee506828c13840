// Reference texts, reference markers and schema "$ref" links.
#include "resolve/hydrate/references.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/dot_segments.h"

namespace vesnar::resolve::hydrate {

// Turns the texts and markers by which schemas and values refer to one another into things the
// hydration code can look up. A reference text is split into key and pointer, a marker is reduced
// to catalog names, and a schema "$ref" is resolved through the package's catalog schemas to a
// catalog id and a node. Results are views and pointers into the arguments or the package, so they
// last only as long as what they were read from. Input that does not fit gives null, nullopt or an
// empty list.
std::optional<ReferenceText> parse_reference_text(std::string_view text) {
  if (text.empty() || text.front() == '#') return std::nullopt;
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return ReferenceText{text, std::nullopt};
  const std::string_view rest = text.substr(hash + 1);
  if (rest.empty()) return ReferenceText{text.substr(0, hash), std::nullopt};
  if (rest.front() != '/') return std::nullopt;
  // The slash stays in the pointer: "b#/x/0" gives key "b" and pointer "/x/0".
  return ReferenceText{text.substr(0, hash), rest};
}

const JsonValue* member(const JsonValue& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const JsonValue& object, std::string_view name) {
  const JsonValue* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::vector<std::string_view> target_catalogs(const JsonValue& marker) {
  std::vector<std::string_view> out;
  auto add = [&out](const JsonValue& item) {
    if (!item.is_string()) return;
    const auto& text = item.get_ref<const std::string&>();
    if (std::string_view(text).starts_with(kCatalogSpecPrefix)) {
      // "catalog=a/b" yields "a/b", a view into the marker's own string. Texts without the prefix
      // are skipped; order and duplicates are kept.
      out.push_back(std::string_view(text).substr(kCatalogSpecPrefix.size()));
    }
  };
  if (marker.is_string()) add(marker);
  if (marker.is_array()) {
    for (const auto& item : marker) add(item);
  }
  return out;
}

namespace {

// The catalog a relative "<path>.schema.json" names from `catalog`'s folder.
std::optional<std::string> relative_schema_catalog(std::string_view catalog, std::string_view document) {
  // Starts from the folder's segments: catalog "a/b/c" gives "a" and "b", so "d.schema.json" names
  // "a/b/d". A catalog without a slash starts with none.
  std::vector<std::string_view> segments;
  if (const std::size_t slash = catalog.rfind('/'); slash != std::string_view::npos) {
    std::string_view folder = catalog.substr(0, slash);
    std::size_t start = 0;
    while (true) {
      const std::size_t next = folder.find('/', start);
      segments.push_back(folder.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  }
  // The caller has checked that the document ends with the suffix and is longer than it, so the
  // length cannot wrap and the path is not empty.
  const std::string_view path = document.substr(0, document.size() - kSchemaSuffix.size());
  if (!platform::text::append_dot_segments(segments, path)) return std::nullopt;
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

// Picks the catalog from the part before "#", then the node from the part after it.
std::optional<std::pair<std::string_view, const JsonValue*>> resolve_schema_ref(const RuntimePackage& package,
                                                                                 std::string_view catalog,
                                                                                 std::string_view ref) {
  const std::size_t hash = ref.find('#');
  const std::string_view document = ref.substr(0, hash);
  const std::optional<std::string_view> fragment =
      hash == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(ref.substr(hash + 1));

  std::optional<std::string> target;
  if (document.empty()) {
    target = std::string(catalog);
  } else if (document.size() >= kCatalogUriPrefix.size() + kSchemaSuffix.size() &&
             document.starts_with(kCatalogUriPrefix) && document.ends_with(kSchemaSuffix)) {
    // The length check above leaves room for both prefix and suffix. This form is final: an id
    // with no schema fails below without a search by "$id".
    target = std::string(document.substr(kCatalogUriPrefix.size(),
                                         document.size() - kCatalogUriPrefix.size() - kSchemaSuffix.size()));
  } else {
    // An exact "$id" match comes before the relative reading, and the first match in the map's
    // order wins.
    for (const auto& [id, schema] : package.catalog_schemas) {
      const std::string* schema_id = string_member(schema, "$id");
      if (schema_id != nullptr && *schema_id == document) {
        target = id;
        break;
      }
    }
    if (!target && document.ends_with(kSchemaSuffix) && document.size() > kSchemaSuffix.size() &&
        document.find("://") == std::string_view::npos && !document.starts_with('/')) {
      target = relative_schema_catalog(catalog, document);
    }
  }
  if (!target) return std::nullopt;

  const auto schema = package.catalog_schemas.find(*target);
  if (schema == package.catalog_schemas.end()) return std::nullopt;
  // Taken from the package's key, not from `target`, whose string is gone once this returns.
  const std::string_view id = schema->first;
  if (!fragment || fragment->empty()) return std::make_pair(id, &schema->second);
  // Only pointer fragments resolve: "#/items" goes on, while "#name" gives nothing.
  if (!fragment->starts_with('/')) return std::nullopt;
  const JsonValue* node = platform::json::find_pointer(schema->second, *fragment);
  if (node == nullptr) return std::nullopt;
  return std::make_pair(id, node);
}

}  // namespace vesnar::resolve::hydrate
