// The plain expansion of catalog-entry hydration, for tests: every
// reference replaced by its entry hydrated anew for the chain of entries
// that leads to it, a reference back into that chain kept as written, each
// value built whole. Exponential in the depth of shared references, so only
// for small graphs; the lazy views, and the queries over them, must give
// exactly what it gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lint/runtime/runtime.h"
#include "platform/json/json.h"
#include "resolve/hydrate.h"

namespace vesnar::testing {

class PlainHydration {
 public:
  using Json = platform::json::Value;
  using RuntimePackage = lint::runtime::RuntimePackage;
  explicit PlainHydration(const RuntimePackage& package) : package_(package) {}

  Json entry(const std::string& catalog, const std::string& key) {
    Json out = package_.catalog_entries.at(catalog).at(key);
    if (out.is_object()) out["id"] = key;
    const auto schema = package_.catalog_schemas.find(catalog);
    if (schema == package_.catalog_schemas.end()) return out;
    chain_.emplace(catalog, key);
    const std::size_t start = std::exchange(start_, applied_.size());
    out = walk(catalog, schema->second, out);
    start_ = start;
    chain_.erase({catalog, key});
    return out;
  }

 private:
  Json walk(const std::string& catalog, const Json& schema, const Json& value) {
    applied_.push_back(&schema);
    Json out = walk_node(catalog, schema, value);
    applied_.pop_back();
    return out;
  }

  Json walk_node(const std::string& catalog, const Json& schema, const Json& value) {
    if (schema.contains("$ref") && schema["$ref"].is_string()) {
      const auto target = resolve::hydrate::resolve_schema_ref(package_, catalog, schema["$ref"].get<std::string>());
      const bool applied = target && std::find(applied_.begin() + static_cast<std::ptrdiff_t>(start_),
                                               applied_.end(), target->second) != applied_.end();
      if (target && !applied) return walk(std::string(target->first), *target->second, value);
    }
    if (schema.is_object() && schema.contains("x-vesnar-ref")) {
      if (auto replaced = reference(schema["x-vesnar-ref"], value)) return *replaced;
    }
    Json out = value;
    if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object() && out.is_object()) {
      for (const auto& [name, subschema] : schema["properties"].items()) {
        if (!out.contains(name)) continue;
        const std::size_t start = std::exchange(start_, applied_.size());
        out[name] = walk(catalog, subschema, out[name]);
        start_ = start;
      }
    }
    if (schema.is_object() && schema.contains("items") && out.is_array()) {
      for (auto& element : out) {
        const std::size_t start = std::exchange(start_, applied_.size());
        element = walk(catalog, schema["items"], element);
        start_ = start;
      }
    }
    for (const char* keyword : {"allOf", "anyOf", "oneOf"}) {
      if (!schema.is_object() || !schema.contains(keyword) || !schema[keyword].is_array()) continue;
      for (const auto& subschema : schema[keyword]) out = walk(catalog, subschema, out);
    }
    return out;
  }

  std::optional<Json> reference(const Json& marker, const Json& value) {
    if (marker == Json(true)) {
      if (!value.is_object() || !value.contains("catalog") || !value["catalog"].is_string() ||
          !value.contains("entry") || !value["entry"].is_string()) {
        return std::nullopt;
      }
      const Json pointer = value.value("pointer", Json());
      return target(value["catalog"].get<std::string>(), value["entry"].get<std::string>(),
                    pointer.is_string() ? std::optional(pointer.get<std::string>()) : std::nullopt, value);
    }
    if (!value.is_string()) return std::nullopt;
    std::vector<std::string> catalogs;
    for (const Json& item : marker.is_array() ? marker : Json::array({marker})) {
      if (item.is_string() && item.get<std::string>().starts_with("catalog=")) {
        catalogs.push_back(item.get<std::string>().substr(8));
      }
    }
    const std::string text = value.get<std::string>();
    const std::size_t hash = text.find('#');
    const std::string key = text.substr(0, hash);
    std::optional<std::string> pointer;
    if (hash != std::string::npos && hash + 1 < text.size()) pointer = text.substr(hash + 1);
    if (key.empty() || (pointer && !pointer->starts_with('/'))) return std::nullopt;
    for (const std::string& catalog : catalogs) {
      const auto entries = package_.catalog_entries.find(catalog);
      if (entries != package_.catalog_entries.end() && entries->second.contains(key)) {
        return target(catalog, key, pointer, value);
      }
    }
    return std::nullopt;
  }

  std::optional<Json> target(const std::string& catalog, const std::string& key,
                             const std::optional<std::string>& pointer, const Json& as_written) {
    if (chain_.contains({catalog, key})) return as_written;
    const auto entries = package_.catalog_entries.find(catalog);
    if (entries == package_.catalog_entries.end() || !entries->second.contains(key)) return std::nullopt;
    const Json hydrated = entry(catalog, key);
    if (!pointer) return hydrated;
    const Json* node = platform::json::find_pointer(hydrated, *pointer);
    return node != nullptr ? *node : as_written;
  }

  const RuntimePackage& package_;
  std::set<std::pair<std::string, std::string>> chain_;
  std::vector<const Json*> applied_;
  std::size_t start_ = 0;
};

}  // namespace vesnar::testing
