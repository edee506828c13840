// resolve::hydrate: a copy of a catalog entry in which every reference to
// another entry (a field the catalog's schema marks with "x-vesnar-ref") is
// replaced by the referenced entry, itself hydrated, or by the part of it a
// JSON pointer names.
//
// The walk follows the schema alongside the value: "properties", "items",
// "allOf", "anyOf", "oneOf", and "$ref" links between catalog schemas. A
// reference specification ("x-vesnar-ref") is
//   true                  the value is {"catalog", "entry"[, "pointer"]}
//   "catalog=<id>"        the value is a reference text "<key>[#/<pointer>]"
//   [..., "catalog=<id>"] the same, the first listed catalog holding the key
// and anything else is no reference.
//
// Hydration never fails and never changes the model. Whatever cannot be
// followed stays as written:
//   - a reference to a missing catalog or entry, or through a pointer that
//     names nothing;
//   - a reference back into the chain of entries being hydrated (a cycle);
//   - a reference met when kMaxReferenceChain entries are already being
//     hydrated on the chain, or after kMaxFollowedReferences references were
//     followed in one walk (bounds the work of entries that fan out);
//   - a "$ref" that does not resolve, or that leads back to a schema node
//     already being applied to the same value (a "$ref" loop that consumes
//     nothing), whose node's own keywords then apply;
//   - anything below kMaxSchemaWalkDepth nested schema applications.
// So every walk is finite and its native depth is bounded.
//
// Cost: proportional to the schema nodes applied and the values copied; an
// entry referenced from several places is hydrated once per place.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "lint/runtime/runtime.h"
#include "platform/json/json.h"

namespace vesnar::resolve::hydrate {

using JsonValue = platform::json::Value;
using lint::runtime::RuntimePackage;

// (catalog id, entry key) of the entries being hydrated on the current chain.
using VisitedSet = std::set<std::pair<std::string, std::string>, std::less<>>;

inline constexpr std::size_t kMaxReferenceChain = 64;
inline constexpr std::size_t kMaxFollowedReferences = 4096;
inline constexpr std::size_t kMaxSchemaWalkDepth = 512;

// Entry `key` of `catalog` with value `entry`: an object gets "id" = key;
// then, unless the pair is already on the chain, the value is walked with
// the catalog's schema (when it has one).
JsonValue hydrate_catalog_entry(const RuntimePackage& package, std::string_view catalog, std::string_view key,
                                const JsonValue& entry, VisitedSet& visited);

// The target of one reference: `reference` (as written) when it leads back
// into the chain; nothing when the catalog or entry is missing; else the
// hydrated entry, or the node `pointer` names in it (`reference` when none).
std::optional<JsonValue> hydrate_catalog_reference_target(const RuntimePackage& package, std::string_view catalog,
                                                          std::string_view key,
                                                          std::optional<std::string_view> pointer,
                                                          const JsonValue& reference, VisitedSet& visited);

// `value` walked with `schema` (a node of `catalog`'s schema).
JsonValue hydrate_schema_value(const RuntimePackage& package, std::string_view catalog, const JsonValue& schema,
                               const JsonValue& value, VisitedSet& visited);

// A schema "$ref" seen in `catalog`'s schema: the target catalog and its
// schema node (pointing into the model), or nothing. The document part
// (before "#") is empty (same catalog), "vesnar://catalogs/<id>.schema.json",
// a catalog schema's "$id", or a relative "<path>.schema.json" against the
// catalog's folder ("." and ".." segments honoured); the fragment is empty
// or a JSON pointer.
std::optional<std::pair<std::string, const JsonValue*>> resolve_schema_ref(const RuntimePackage& package,
                                                                            std::string_view catalog,
                                                                            std::string_view ref);

}  // namespace vesnar::resolve::hydrate
