// The compiled form of a schema: a flat vector of nodes, one per schema
// object reached, linked by index. Built once by compile.cpp, read by
// validate.cpp; never changed after the build, so validation needs no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_schema/decimal.h"
#include "platform/json_schema/formats.h"
#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/regex.h"

namespace vesnar::platform::json_schema {

using NodeId = std::uint32_t;
inline constexpr NodeId kNone = UINT32_MAX;

// Type bits of "type".
enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

// A number bound kept in its JSON kind, compared exactly.
struct Number {
  enum class Kind : std::uint8_t { kInt, kUint, kDouble } kind = Kind::kInt;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

struct Property {
  std::string name;
  NodeId node = kNone;
  bool required = false;
};

struct PatternRule {
  const regex::Pattern* re = nullptr;
  std::string source;
  NodeId node = kNone;
};

struct DependentRequired {
  std::string name;
  std::vector<std::string> required;
};

struct DependentSchema {
  std::string name;
  NodeId node = kNone;
};

// Keyword groups present on a node, so validation skips whole groups.
enum Group : std::uint32_t {
  kGroupNumber = 1u << 0,
  kGroupString = 1u << 1,
  kGroupArray = 1u << 2,
  kGroupObject = 1u << 3,
  kGroupApplicators = 1u << 4,
  kGroupRefs = 1u << 5,
  kGroupConstEnum = 1u << 6,
  kGroupUnevaluated = 1u << 7,
};

struct Node {
  std::uint32_t groups = 0;
  std::int8_t boolean = -1;  // -1: object schema; 0/1: boolean schema false/true
  bool leaf = false;         // only keywords on the value itself: no subschema, no reference
  bool resource_root = false;
  std::uint32_t resource = 0;
  Draft draft = Draft::k2020_12;
  std::uint8_t types = 0;
  std::string location;  // schema URI and pointer, for error reports

  // References.
  NodeId ref = kNone;
  NodeId dynamic_ref = kNone;          // static target of $dynamicRef / $recursiveRef
  std::string dynamic_anchor;          // $dynamicRef: anchor searched in the dynamic scope
  bool recursive_ref = false;          // $recursiveRef whose target has $recursiveAnchor

  // Numbers.
  std::optional<Number> minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<double> multiple_of;  // as messages show it
  Decimal multiple_of_decimal;        // as it decides, when multiple_of is set

  // Strings.
  std::optional<std::uint64_t> min_length, max_length;
  const regex::Pattern* pattern = nullptr;
  std::string pattern_source;
  formats::Checker format = nullptr;
  std::string format_name;

  // Arrays.
  std::vector<NodeId> prefix_items;
  NodeId items = kNone;  // for the elements after prefix_items
  NodeId contains = kNone;
  std::uint64_t min_contains = 1;
  std::optional<std::uint64_t> max_contains;
  std::optional<std::uint64_t> min_items, max_items;
  bool unique_items = false;
  NodeId unevaluated_items = kNone;
  bool contains_annotates = false;  // contains marks items evaluated (2020-12)

  // Objects.
  std::vector<Property> properties;  // sorted by name bytes
  std::vector<PatternRule> pattern_properties;
  NodeId additional_properties = kNone;
  std::vector<std::string> required;           // every required name, deduplicated
  std::size_t required_in_properties = 0;       // how many have a Property (flagged there)
  bool required_outside_properties = false;     // some do not
  std::optional<std::uint64_t> min_properties, max_properties;
  NodeId property_names = kNone;
  std::vector<DependentRequired> dependent_required;
  std::vector<DependentSchema> dependent_schemas;
  NodeId unevaluated_properties = kNone;

  // Any instance.
  std::optional<Value> const_value;
  std::optional<Value> enum_values;  // an array
  std::vector<NodeId> all_of, any_of, one_of;
  NodeId not_ = kNone, if_ = kNone, then_ = kNone, else_ = kNone;
};

struct ResourceInfo {
  std::string uri;
  NodeId root = kNone;
  bool recursive_anchor = false;
  std::vector<std::pair<std::string, NodeId>> dynamic_anchors;
};

struct Plan {
  std::vector<Node> nodes;
  std::vector<ResourceInfo> resources;
  NodeId root = kNone;
  bool uses_dynamic_scope = false;
  std::vector<std::unique_ptr<const regex::Pattern>> regexes;
};

}  // namespace vesnar::platform::json_schema
