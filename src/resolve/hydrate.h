// resolve::hydrate: catalog entries as catalog queries see them. A hydrated
// entry is a copy in which every reference to another entry (a field the
// catalog's schema marks with "x-vesnar-ref") is replaced by the referenced
// entry, itself hydrated, or by the part of it a JSON pointer names; an
// entry that is a JSON object also gets "id" = its key.
//
// The walk follows the schema alongside the value: "properties", "items",
// "allOf", "anyOf", "oneOf", and "$ref" links between catalog schemas. A
// reference marker ("x-vesnar-ref") is
//   true                  the value is {"catalog", "entry"[, "pointer"]}
//   "catalog=<id>"        the value is a reference text "<key>[#/<pointer>]"
//   [..., "catalog=<id>"] the same, the first listed catalog holding the key
// and anything else is no reference.
//
// Whatever cannot be followed stays as written:
//   - a reference to a missing catalog or entry, or through a pointer that
//     names nothing;
//   - a reference back into the chain of entries being hydrated (a cycle);
//   - a "$ref" that does not resolve, or that leads back to a schema node
//     already being applied to the same value (a "$ref" loop that consumes
//     nothing), whose node's own keywords then apply.
//
// Sharing. What a reference is replaced by depends on the chain of entries
// that leads to it only through the entries of its target's own strongly
// connected component of the reference graph. So every entry outside the
// cycles, and every entry entered from outside its component, has one
// view, built once and shared by all that refer to it (values are CEL
// values, shared by reference count, never copied per path); only inside a
// cycle is a view built again for each chain through it. What an entry
// refers to is built before the entry, so the walk recurses from entry to
// entry only inside cycles.
//
// Failures, which fail the whole hydration rather than cut anything,
// naming the entry whose hydration fails:
//   "catalog entry hydration nests schemas deeper than {}: catalog={}:entry={}"
//       more than kMaxSchemaWalkDepth schema nodes applied one inside
//       another, counted across the entries followed inside a cycle;
//   "catalog entry hydration nests values deeper than {}: catalog={}:entry={}"
//       a hydrated value nested more than kMaxHydratedDepth lists and maps
//       deep (a chain of thousands of entries);
//   "catalog entry hydration through reference cycles exceeds {} steps: catalog={}:entry={}"
//       the views built again for chains through cycles (and for the
//       members of a cycle) cost more than kMaxCycleSteps steps, counting
//       one per entry walked and one per list item or map member built;
//   "value is not representable in cel: {}" for an entry without a CEL form.
//
// Cost: time and memory linear in the entries reached and their
// references, plus the steps above inside cycles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "lint/runtime/runtime.h"
#include "platform/json/json.h"

namespace vesnar::resolve::hydrate {

using JsonValue = platform::json::Value;
using lint::runtime::RuntimePackage;

inline constexpr std::size_t kMaxSchemaWalkDepth = 2048;
inline constexpr std::size_t kMaxHydratedDepth = 8192;
inline constexpr std::size_t kMaxCycleSteps = std::size_t{1} << 20;

// The entries of `catalog`, which catalog_entries holds, each hydrated with
// an empty chain, in entry-key order: what a query's filter and sort key
// read as `entry`.
error::Result<lint::runtime::HydratedCatalogs::Entries> hydrate_catalog_entries(const RuntimePackage& package,
                                                                                std::string_view catalog);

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
