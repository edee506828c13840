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
#include <memory>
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

// A stored catalog entry as a resolution returns it: an object gets its
// member "id" set to the entry's key (replacing any "id" of its own); any
// other value stays as it is.
JsonValue entry_with_id(const JsonValue& stored, std::string_view key);

// A resolved value. A value of its own, or entries of one of the model's
// catalogs: a query returns the stored entries it selected without copying
// them, each standing for entry_with_id(stored, key). Such a value refers
// into the model that resolved it; whoever lets it outlive that model first
// makes it hold the model (keep). Once built it is only read, so threads may
// share it.
class ResolvedValue {
 public:
  // One stored entry and its key, both the model's.
  struct Entry {
    const JsonValue* stored = nullptr;
    const std::string* key = nullptr;
  };

  ResolvedValue() = default;
  ResolvedValue(JsonValue value) : own_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  // The one entry itself, or an array of the entries in their order.
  static ResolvedValue entry(Entry entry);
  static ResolvedValue entries(std::vector<Entry> entries);

  // A value of its own, or null for entries.
  const JsonValue* own() const noexcept { return form_ == Form::own ? &own_ : nullptr; }
  // The entries, or null for a value of its own; `single` tells the one
  // entry from an array of one.
  const std::vector<Entry>* shared_entries() const noexcept { return form_ == Form::own ? nullptr : &entries_; }
  bool single() const noexcept { return form_ == Form::entry; }

  // The value as JSON: entries are copied, each with its "id".
  JsonValue json() const;
  JsonValue take_json() &&;

  // Holds `owner`, what the entries live in, for as long as the value; a
  // value of its own refers to nothing and holds nothing.
  template <typename Owner>
  void keep(const std::shared_ptr<Owner>& owner) {
    if (form_ != Form::own) owner_ = owner;
  }

 private:
  enum class Form { own, entry, entries };
  Form form_ = Form::own;
  JsonValue own_;
  std::vector<Entry> entries_;
  std::shared_ptr<const void> owner_;
};

struct VariableResolution {
  std::string id;
  ResolvedValue value;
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
