// Plain result records that cross subsystem borders: a variable's
// resolution and where its value came from, the records of a traced
// resolution, and a list as read from a compiled package. They hold no logic
// beyond their JSON forms; they are built once and then only read.
//
// JSON forms are objects whose keys come out sorted. An optional member that
// is absent is left out, never written as null; the one exception is a
// list's "description", which is always present.
//
// The records hold JSON values, so they have no operator==: compare their
// JSON forms with platform::json::equal (nlohmann's == makes 1 equal 1.0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"

namespace vesnar::model {

using JsonValue = platform::json::Value;

// Where a selected value came from.
struct VariableResolutionSource {
  // Written in the package.
  struct Literal {
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  // One catalog entry: `value` is the entry key.
  struct Catalog {
    std::string catalog;
    std::string value;
    friend bool operator==(const Catalog&, const Catalog&) = default;
  };
  // Several entries making up an array value, in array order.
  struct CatalogArray {
    std::string catalog;
    std::vector<std::string> values;
    friend bool operator==(const CatalogArray&, const CatalogArray&) = default;
  };

  std::variant<Literal, Catalog, CatalogArray> variant = Literal{};

  static VariableResolutionSource literal() { return {Literal{}}; }
  static VariableResolutionSource catalog(std::string catalog_id, std::string entry_key) {
    return {Catalog{std::move(catalog_id), std::move(entry_key)}};
  }
  static VariableResolutionSource catalog_array(std::string catalog_id, std::vector<std::string> entry_keys) {
    return {CatalogArray{std::move(catalog_id), std::move(entry_keys)}};
  }

  // "literal", "catalog" or "catalog_array".
  std::string_view kind() const noexcept;

  friend bool operator==(const VariableResolutionSource&, const VariableResolutionSource&) = default;
};

struct VariableResolution {
  std::string id;
  JsonValue value;
  VariableResolutionSource source;
};

// One rule the traced resolution looked at.
struct VariableRuleResolutionTrace {
  std::size_t index = 0;  // zero-based position among the variable's rules
  std::string condition;  // the rule's `when` as written
  JsonValue value;        // the value the rule selects
  VariableResolutionSource source;
  bool matched = false;
};

struct VariableAllocationTrace {
  std::string layer;
  std::string allocation;
  bool enrolled = false;
  std::optional<std::uint32_t> bucket;  // when enrolled and bucketed
  std::optional<std::string> arm;       // the arm holding the bucket, if any
};

struct VariableResolutionTrace {
  VariableResolution resolution;
  JsonValue default_value;
  VariableResolutionSource default_source;
  std::vector<VariableRuleResolutionTrace> rules;  // in recording order
  std::optional<std::string> provenance;
  std::optional<VariableAllocationTrace> allocation;  // for allocation-resolved variables
};

// A list as read from a compiled package.
struct ListConfig {
  std::string id;
  std::optional<std::string> description;
  std::string member_type;
  std::vector<JsonValue> members;

  // {"description": text or null, "id", "memberType", "members"}.
  JsonValue to_json() const;
};

// JSON forms.
//   source:      {"kind"} plus "catalog" and "value" (entry key) for catalog,
//                "catalog" and "values" for catalog_array
//   resolution:  {"id", "value", "source"}
//   rule trace:  {"index", "condition", "value", "source", "matched"}
//   allocation:  {"layer", "allocation", "enrolled", ["bucket"], ["arm"]}
//   trace:       {"resolution", "default_value", "default_source", "rules",
//                 ["provenance"], ["allocation"]}
JsonValue to_json(const VariableResolutionSource& source);
JsonValue to_json(const VariableResolution& resolution);
JsonValue to_json(const VariableRuleResolutionTrace& rule);
JsonValue to_json(const VariableAllocationTrace& allocation);
JsonValue to_json(const VariableResolutionTrace& trace);

}  // namespace vesnar::model
