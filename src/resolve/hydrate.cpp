// Catalog-entry hydration. One Walker carries a walk's bounds: the visited
// chain, the nesting depth, the references followed, and the schema nodes
// already applied to the value at hand (to cut "$ref" loops that never
// descend into the value).
#include "resolve/hydrate.h"

#include <vector>

namespace vesnar::resolve::hydrate {

namespace {

constexpr std::string_view kSchemaSuffix = ".schema.json";
constexpr std::string_view kCatalogUriPrefix = "vesnar://catalogs/";
constexpr std::string_view kCatalogSpecPrefix = "catalog=";

struct ReferenceText {
  std::string_view key;
  std::optional<std::string_view> pointer;
};

// "<key>", "<key>#" or "<key>#/<pointer>"; nothing for an empty text, one
// beginning with "#", or a "#" followed by anything but "/".
std::optional<ReferenceText> parse_reference_text(std::string_view text) {
  if (text.empty() || text.front() == '#') return std::nullopt;
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return ReferenceText{text, std::nullopt};
  const std::string_view rest = text.substr(hash + 1);
  if (rest.empty()) return ReferenceText{text.substr(0, hash), std::nullopt};
  if (rest.front() != '/') return std::nullopt;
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

// The target catalogs of a specification naming catalogs; empty for `true`
// and for specifications that name none.
std::vector<std::string_view> target_catalogs(const JsonValue& spec) {
  std::vector<std::string_view> out;
  auto add = [&out](const JsonValue& item) {
    if (!item.is_string()) return;
    const auto& text = item.get_ref<const std::string&>();
    if (std::string_view(text).starts_with(kCatalogSpecPrefix)) {
      out.push_back(std::string_view(text).substr(kCatalogSpecPrefix.size()));
    }
  };
  if (spec.is_string()) add(spec);
  if (spec.is_array()) {
    for (const auto& item : spec) add(item);
  }
  return out;
}

// The catalog a relative "<path>.schema.json" names from `catalog`'s folder.
std::optional<std::string> relative_schema_catalog(std::string_view catalog, std::string_view document) {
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
  const std::string_view path = document.substr(0, document.size() - kSchemaSuffix.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t next = path.find('/', start);
    const std::string_view segment =
        path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

class Walker {
 public:
  Walker(const RuntimePackage& package, VisitedSet& visited) : package_(package), visited_(visited) {}

  JsonValue entry(std::string_view catalog, std::string_view key, const JsonValue& value) {
    JsonValue out = value;
    if (out.is_object()) out["id"] = std::string(key);
    auto [slot, inserted] = visited_.emplace(std::string(catalog), std::string(key));
    if (!inserted) return out;
    if (const auto schema = package_.catalog_schemas.find(catalog); schema != package_.catalog_schemas.end()) {
      const ValueScope scope(*this);
      out = schema_value(catalog, schema->second, out);
    }
    visited_.erase(slot);
    return out;
  }

  std::optional<JsonValue> target(std::string_view catalog, std::string_view key,
                                  std::optional<std::string_view> pointer, const JsonValue& reference) {
    if (visited_.contains(std::make_pair(std::string(catalog), std::string(key)))) return reference;
    const auto entries = package_.catalog_entries.find(catalog);
    if (entries == package_.catalog_entries.end()) return std::nullopt;
    const auto found = entries->second.find(key);
    if (found == entries->second.end()) return std::nullopt;
    // Past the bounds a reference is cut like a cycle: kept as written.
    if (visited_.size() >= kMaxReferenceChain || followed_ >= kMaxFollowedReferences) return reference;
    ++followed_;
    JsonValue hydrated = entry(catalog, key, found->second);
    if (!pointer) return hydrated;
    const JsonValue* node = platform::json::find_pointer(hydrated, *pointer);
    if (node == nullptr) return reference;
    return *node;
  }

  JsonValue schema_value(std::string_view catalog, const JsonValue& schema, const JsonValue& value) {
    if (depth_ >= kMaxSchemaWalkDepth) return value;
    const Applied applied(*this, schema);

    if (const std::string* ref = string_member(schema, "$ref")) {
      const auto target = resolve_schema_ref(package_, catalog, *ref);
      if (target && !applied_to_this_value(target->second)) return schema_value(target->first, *target->second, value);
    }

    if (const JsonValue* spec = member(schema, "x-vesnar-ref")) {
      if (auto replaced = catalog_reference(*spec, value)) return std::move(*replaced);
    }

    JsonValue out = value;
    if (const JsonValue* properties = member(schema, "properties"); properties != nullptr && properties->is_object() &&
                                                                    out.is_object()) {
      for (const auto& [name, subschema] : properties->items()) {
        const auto it = out.find(name);
        if (it == out.end()) continue;
        const ValueScope scope(*this);
        *it = schema_value(catalog, subschema, *it);
      }
    }
    if (const JsonValue* items = member(schema, "items"); items != nullptr && out.is_array()) {
      for (auto& element : out) {
        const ValueScope scope(*this);
        element = schema_value(catalog, *items, element);
      }
    }
    for (const std::string_view keyword : {"allOf", "anyOf", "oneOf"}) {
      const JsonValue* subschemas = member(schema, keyword);
      if (subschemas == nullptr || !subschemas->is_array()) continue;
      for (const auto& subschema : *subschemas) out = schema_value(catalog, subschema, out);
    }
    return out;
  }

 private:
  // The schema nodes applied to one value, from value_start_ on; a walk into
  // a member or element starts a new value.
  class ValueScope {
   public:
    explicit ValueScope(Walker& walker) : walker_(walker), saved_(walker.value_start_) {
      walker.value_start_ = walker.applied_.size();
    }
    ~ValueScope() { walker_.value_start_ = saved_; }
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;

   private:
    Walker& walker_;
    std::size_t saved_;
  };

  class Applied {
   public:
    Applied(Walker& walker, const JsonValue& node) : walker_(walker) {
      ++walker.depth_;
      walker.applied_.push_back(&node);
    }
    ~Applied() {
      walker_.applied_.pop_back();
      --walker_.depth_;
    }
    Applied(const Applied&) = delete;
    Applied& operator=(const Applied&) = delete;

   private:
    Walker& walker_;
  };

  bool applied_to_this_value(const JsonValue* node) const {
    for (std::size_t i = value_start_; i < applied_.size(); ++i) {
      if (applied_[i] == node) return true;
    }
    return false;
  }

  std::optional<JsonValue> catalog_reference(const JsonValue& spec, const JsonValue& value) {
    if (spec.is_boolean() && spec.get<bool>()) {
      const std::string* catalog = string_member(value, "catalog");
      const std::string* key = string_member(value, "entry");
      if (catalog == nullptr || key == nullptr) return std::nullopt;
      const std::string* pointer = string_member(value, "pointer");
      return target(*catalog, *key, pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, value);
    }
    const auto catalogs = target_catalogs(spec);
    if (catalogs.empty() || !value.is_string()) return std::nullopt;
    const auto reference = parse_reference_text(value.get_ref<const std::string&>());
    if (!reference) return std::nullopt;
    for (const auto catalog : catalogs) {
      const auto entries = package_.catalog_entries.find(catalog);
      if (entries == package_.catalog_entries.end() || !entries->second.contains(reference->key)) continue;
      return target(catalog, reference->key, reference->pointer, value);
    }
    return std::nullopt;
  }

  const RuntimePackage& package_;
  VisitedSet& visited_;
  std::size_t depth_ = 0;
  std::size_t followed_ = 0;
  std::vector<const JsonValue*> applied_;
  std::size_t value_start_ = 0;
};

}  // namespace

JsonValue hydrate_catalog_entry(const RuntimePackage& package, std::string_view catalog, std::string_view key,
                                const JsonValue& entry, VisitedSet& visited) {
  return Walker(package, visited).entry(catalog, key, entry);
}

std::optional<JsonValue> hydrate_catalog_reference_target(const RuntimePackage& package, std::string_view catalog,
                                                          std::string_view key,
                                                          std::optional<std::string_view> pointer,
                                                          const JsonValue& reference, VisitedSet& visited) {
  return Walker(package, visited).target(catalog, key, pointer, reference);
}

JsonValue hydrate_schema_value(const RuntimePackage& package, std::string_view catalog, const JsonValue& schema,
                               const JsonValue& value, VisitedSet& visited) {
  return Walker(package, visited).schema_value(catalog, schema, value);
}

std::optional<std::pair<std::string, const JsonValue*>> resolve_schema_ref(const RuntimePackage& package,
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
    target = std::string(document.substr(kCatalogUriPrefix.size(),
                                         document.size() - kCatalogUriPrefix.size() - kSchemaSuffix.size()));
  } else {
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
  if (!fragment || fragment->empty()) return std::make_pair(std::move(*target), &schema->second);
  if (!fragment->starts_with('/')) return std::nullopt;
  const JsonValue* node = platform::json::find_pointer(schema->second, *fragment);
  if (node == nullptr) return std::nullopt;
  return std::make_pair(std::move(*target), node);
}

}  // namespace vesnar::resolve::hydrate
