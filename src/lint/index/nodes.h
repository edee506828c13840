// lint::index::nodes: the node types of the semantic index.
//
// Every node is the projection of one parsed document (or of one part of
// it). A node never refuses its document: each key it reads is recorded
// with where it stands, as a Spanned value, or as a ProjectField that is
// Present, Invalid (the key is there, its value has the wrong shape) or
// Missing (the key is absent; the location then stands for the table that
// lacks it). The rules, the reference index, the custom lints and the
// runtime compiler read these records; nothing here reports anything.
//
// Nodes own every text, JSON value and parsed expression they hold; they do
// not point into the source store or the syntax index, so they outlive both.
// Compiled JSON Schema validators are shared (immutable, thread-safe).
//
// Maps are std::map over std::string with std::less<>: keys compare bytewise
// (as unsigned bytes), so iteration is in byte order of ids and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "expression/expression.h"
#include "lint/index/targets.h"
#include "platform/json/json.h"
#include "platform/json_schema/json_schema.h"

namespace vesnar::lint::index::nodes {

using diagnostics::DiagnosticLocation;
using diagnostics::DocId;
using JsonValue = platform::json::Value;
using SchemaValidator = platform::json_schema::Validator;

// ===========================================================================
// Wrappers

// One value read from a document, with where it stands.
template <typename T>
struct Spanned {
  T value;
  DiagnosticLocation location;
};

// The key was there but its value cannot be read as the expected kind; the
// location is that of the offending value.
struct InvalidField {
  DiagnosticLocation location;
};

// The key was not there; the location is the one the reader was given to
// stand for the absent key (the enclosing table or the whole document).
struct MissingField {
  DiagnosticLocation location;
};

// The outcome of reading one key. Alternatives in this order: Present,
// Invalid, Missing. A key that may be left out is held as an optional
// ProjectField, absent when the key is not there (never Missing).
template <typename T>
struct ProjectField {
  std::variant<Spanned<T>, InvalidField, MissingField> state;

  static ProjectField present(T value, DiagnosticLocation location) {
    return ProjectField{Spanned<T>{std::move(value), std::move(location)}};
  }
  static ProjectField invalid(DiagnosticLocation location) { return ProjectField{InvalidField{std::move(location)}}; }
  static ProjectField missing(DiagnosticLocation location) { return ProjectField{MissingField{std::move(location)}}; }

  bool is_present() const noexcept { return state.index() == 0; }
  bool is_invalid() const noexcept { return state.index() == 1; }
  bool is_missing() const noexcept { return state.index() == 2; }

  // The spanned value, or null unless Present.
  const Spanned<T>* present_value() const noexcept { return std::get_if<Spanned<T>>(&state); }
  // The value, or null unless Present.
  const T* value() const noexcept {
    const auto* spanned = present_value();
    return spanned ? &spanned->value : nullptr;
  }

  // The location in every state, without a copy.
  const DiagnosticLocation& location_ref() const noexcept {
    if (const auto* spanned = present_value()) return spanned->location;
    if (const auto* invalid = std::get_if<InvalidField>(&state)) return invalid->location;
    return std::get<MissingField>(state).location;
  }
  // An owned copy of the location: the value's for Present, the carried one
  // for Invalid and Missing.
  DiagnosticLocation location() const { return location_ref(); }
};

// ===========================================================================
// Variable types

// What a variable's type text declares. Arrays nest; parse_variable_type
// never builds more than kMaxArrayTypeDepth array levels, so every walk over
// a kind (copy, comparison, destruction, stripping) stays shallow.
struct VariableTypeKind {
  struct Primitive {
    std::string name;  // as written; the rules judge it
    friend bool operator==(const Primitive&, const Primitive&) = default;
  };
  struct Catalog {
    std::string id;
    friend bool operator==(const Catalog&, const Catalog&) = default;
  };
  struct List {
    std::string id;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Array {
    std::unique_ptr<VariableTypeKind> element;  // never null

    Array() = default;
    explicit Array(VariableTypeKind element_kind);
    Array(const Array& other);
    Array& operator=(const Array& other);
    Array(Array&&) noexcept = default;
    Array& operator=(Array&&) noexcept = default;
    ~Array();
    friend bool operator==(const Array& a, const Array& b);
  };

  std::variant<Primitive, Catalog, List, Array> value;

  static VariableTypeKind primitive(std::string name) { return VariableTypeKind{Primitive{std::move(name)}}; }
  static VariableTypeKind catalog(std::string id) { return VariableTypeKind{Catalog{std::move(id)}}; }
  static VariableTypeKind list(std::string id) { return VariableTypeKind{List{std::move(id)}}; }
  static VariableTypeKind array(VariableTypeKind element) { return VariableTypeKind{Array{std::move(element)}}; }

  const Primitive* as_primitive() const noexcept { return std::get_if<Primitive>(&value); }
  const Catalog* as_catalog() const noexcept { return std::get_if<Catalog>(&value); }
  const List* as_list() const noexcept { return std::get_if<List>(&value); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&value); }

  // The element kind below every array wrapper (the kind itself when it is
  // no array), and the number of wrappers stripped.
  const VariableTypeKind& innermost() const noexcept;
  std::size_t array_depth() const noexcept;

  friend bool operator==(const VariableTypeKind&, const VariableTypeKind&) = default;
};

// Most "array<" levels a type text may nest; one more and it is no type.
inline constexpr std::size_t kMaxArrayTypeDepth = 32;

// The kind a type text declares, or nothing when it is no valid type.
// The text is trimmed of Unicode white space; "array<" T ">" (at least 7
// bytes) is an array of T (trimmed again; nothing when T is nothing or
// when more than kMaxArrayTypeDepth levels nest); otherwise, at the first
// "=", a prefix of exactly "catalog" or "list" gives that kind with the rest
// as id (nothing when the rest is empty); anything else is Primitive of the
// trimmed text. Case-sensitive throughout.
//   parse_variable_type(" string ")            Primitive "string"
//   parse_variable_type("array< array<int> >")  Array(Array(Primitive "int"))
//   parse_variable_type("catalog==x")           Catalog "=x"
//   parse_variable_type("list=")                nothing
std::optional<VariableTypeKind> parse_variable_type(std::string_view text);

// An inclusive bucket range (first, last).
using BucketRange = std::pair<std::uint32_t, std::uint32_t>;

// "<first>-<last>" (cut at the first "-") or "<bucket>", trimmed, each
// number trimmed again: an optional "+" and ASCII digits up to 4294967295.
// Nothing when a number does not read or when last < first.
//   parse_arm_buckets(" 3 - 5 ")  (3, 5)       parse_arm_buckets("+4")  (4, 4)
//   parse_arm_buckets("5-3")      nothing      parse_arm_buckets("1-2-3") nothing
std::optional<BucketRange> parse_arm_buckets(std::string_view text);

// ===========================================================================
// Manifest

struct PackageExtendNode {
  DiagnosticLocation location;  // the string element, quotes included
  std::string source;           // as written, not trimmed
};

// The "extends" key: an array (its string elements), absent, or another kind.
struct PackageExtendsCollection {
  struct Present {
    DiagnosticLocation location;  // the array value
    std::vector<PackageExtendNode> extends;
  };
  struct Missing {};
  struct Invalid {
    DiagnosticLocation location;
  };
  std::variant<Present, Missing, Invalid> value = Missing{};

  const Present* present() const noexcept { return std::get_if<Present>(&value); }
  bool is_missing() const noexcept { return std::holds_alternative<Missing>(value); }
  bool is_invalid() const noexcept { return std::holds_alternative<Invalid>(value); }
};

// One "[[trace]]" policy. Its `when` always carries a location.
struct TracePolicyNode {
  ProjectField<expression::Expression> when;
  std::size_t index = 0;  // position in the "trace" array
};

struct ManifestNode {
  DiagnosticLocation location;  // whole document
  PackageExtendsCollection extends;
  std::vector<TracePolicyNode> traces;
  DocId doc = 0;
};

// ===========================================================================
// Variables

// How a variable's type is given ("type" and "schema" keys).
struct TypeSourceNode {
  struct Type {  // "type" text not of the catalog form, as written
    Spanned<std::string> text;
  };
  struct Catalog {  // "type" beginning "catalog=": the text after it
    Spanned<std::string> text;
  };
  struct Schema {  // "schema" string without "type"
    Spanned<std::string> text;
  };
  struct Missing {  // neither key: whole document
    DiagnosticLocation location;
  };
  struct Conflict {  // both keys: the "schema" value
    DiagnosticLocation location;
  };
  struct Invalid {  // the deciding key is not a string: its value
    DiagnosticLocation location;
  };
  std::variant<Type, Catalog, Schema, Missing, Conflict, Invalid> value;

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  // The location of every form (the text's for the three text forms).
  const DiagnosticLocation& location() const noexcept;
};

// One entry of the "values" table.
struct ValueNode {
  DiagnosticLocation location;  // the entry's value
  std::string variable;
  std::string key;
  JsonValue value;
  DocId doc = 0;
};

struct ValuesNode {
  DiagnosticLocation location;  // the "values" value; whole document when absent
  std::map<std::string, ValueNode, std::less<>> entries;
  bool invalid = false;  // present but not a table (entries then empty)
};

struct QueryNode {
  DiagnosticLocation location;  // the resolve table
  ProjectField<std::string> from;
  std::optional<ProjectField<expression::Expression>> filter;
  std::optional<ProjectField<expression::Expression>> sort;
  std::optional<ProjectField<std::string>> order;
  std::optional<ProjectField<std::int64_t>> limit;
};

struct AssignNode {
  DiagnosticLocation location;  // the array element
  ProjectField<std::string> arm;
  ProjectField<JsonValue> value;
  std::size_t index = 0;
  bool not_table = false;  // arm and value then Invalid at the element
};

struct AssignmentsNode {
  DiagnosticLocation location;  // the resolve table
  ProjectField<std::string> allocation;
  std::vector<AssignNode> assign;
  bool assign_invalid = false;  // "assign" present but not an array
};

struct VariableRuleNode {
  DiagnosticLocation location;  // the array element
  std::optional<ProjectField<expression::Expression>> when;
  ProjectField<JsonValue> value;
  std::size_t index = 0;
  bool not_table = false;  // when then absent, value Invalid at the element
};

// The "rule" key of a resolve table: the rules (empty without the key), or
// the location of a value that is not an array.
struct RuleCollection {
  struct Rules {
    std::vector<VariableRuleNode> rules;
  };
  struct Invalid {
    DiagnosticLocation location;
  };
  std::variant<Rules, Invalid> value;

  // The rules, or null for the invalid form.
  const std::vector<VariableRuleNode>* rules() const noexcept {
    const auto* r = std::get_if<Rules>(&value);
    return r ? &r->rules : nullptr;
  }
  const Invalid* invalid() const noexcept { return std::get_if<Invalid>(&value); }
};

// The "resolve" key: a table, absent, or another kind.
struct ResolveNode {
  struct Present {
    DiagnosticLocation location;  // the resolve table
    std::optional<Spanned<std::string>> method;  // a non-string is an empty text at its value
    std::optional<QueryNode> query;
    std::optional<AssignmentsNode> assignments;
    ProjectField<JsonValue> default_value;  // key "default"
    RuleCollection rules;
  };
  struct Missing {  // whole document
    DiagnosticLocation location;
  };
  struct Invalid {  // the value that is not a table
    DiagnosticLocation location;
  };
  std::variant<Present, Missing, Invalid> value;

  // The resolve table, or null for the other forms.
  const Present* table() const noexcept { return std::get_if<Present>(&value); }
  bool is_missing() const noexcept { return std::holds_alternative<Missing>(value); }
  bool is_invalid() const noexcept { return std::holds_alternative<Invalid>(value); }
  // An owned copy of the location of whichever form it is.
  DiagnosticLocation location() const;
};

struct VariableNode {
  DiagnosticLocation location;  // whole document
  std::string id;
  DocId doc = 0;
  ProjectField<std::int64_t> schema_version;
  std::optional<ProjectField<std::string>> description;
  TypeSourceNode type_source;
  ValuesNode values;
  ResolveNode resolve;

  // The variable entity with the given field.
  diagnostics::SemanticTarget field_target(diagnostics::SemanticField field) const;
};

// The declared kind with the location of the type text: a Type text parsed
// with parse_variable_type, a Catalog source as Catalog of its text (not
// parsed again, possibly empty); nothing for every other form and for a
// type text that does not parse.
std::optional<Spanned<VariableTypeKind>> variable_type_kind(const TypeSourceNode& type_source);
inline std::optional<Spanned<VariableTypeKind>> variable_type_kind(const VariableNode& variable) {
  return variable_type_kind(variable.type_source);
}

// ===========================================================================
// Lists and layers

struct ListNode {
  DiagnosticLocation location;  // whole document
  std::string id;
  DocId doc = 0;
  ProjectField<std::int64_t> schema_version;
  std::optional<ProjectField<std::string>> description;
  ProjectField<std::string> member_type;  // key "type"
  ProjectField<std::vector<Spanned<JsonValue>>> members;
  std::optional<DiagnosticLocation> deleted;  // the value of a "deleted" key
};

struct ArmNode {
  DiagnosticLocation location;  // the array element
  ProjectField<std::string> name;
  ProjectField<std::string> buckets;  // the range text as written
  std::size_t index = 0;
  bool not_table = false;  // name and buckets then Invalid at the element
};

struct AllocationNode {
  DiagnosticLocation location;  // the array element
  ProjectField<std::string> id;
  std::optional<ProjectField<std::string>> status;
  std::optional<ProjectField<expression::Expression>> eligibility;
  std::vector<ArmNode> arms;
  std::size_t index = 0;
  bool arms_invalid = false;  // "arm" present but not an array
  bool not_table = false;     // id then Invalid at the element
};

struct LayerNode {
  DiagnosticLocation location;  // whole document
  std::string id;
  DocId doc = 0;
  ProjectField<std::int64_t> schema_version;
  std::optional<ProjectField<std::string>> description;
  ProjectField<expression::Expression> unit;
  ProjectField<std::int64_t> buckets;
  std::vector<AllocationNode> allocations;
  bool allocations_invalid = false;  // "allocation" present but not an array
};

// ===========================================================================
// Governance

using StringList = std::vector<Spanned<std::string>>;

struct GovernancePolicyNode {
  DiagnosticLocation location;  // the policy's value
  std::optional<ProjectField<StringList>> allowed_entries;
  std::optional<ProjectField<StringList>> denied_entries;
  std::optional<ProjectField<StringList>> allowed_fields;
  std::optional<ProjectField<StringList>> denied_fields;
};

struct GovernanceBlockNode {
  DiagnosticLocation location;  // the block's value
  std::string kind;             // "catalog", "list", "variable", "evaluation_context", "layer", "defaults"
  std::string id;               // empty for "defaults"
  std::optional<ProjectField<StringList>> allowed_operations;
  std::optional<ProjectField<StringList>> denied_operations;
  std::optional<GovernancePolicyNode> update_policy;
  std::optional<GovernancePolicyNode> delete_policy;
  StringList extra_keys;  // other keys of the block table, at their values
};

struct GovernanceNode {
  DiagnosticLocation location;  // whole document
  std::vector<GovernanceBlockNode> blocks;
  StringList misplaced_keys;  // top-level keys that open no block, at their values
  DocId doc = 0;
};

// ===========================================================================
// Catalogs and evaluation contexts

struct CatalogNode {
  std::string id;
  std::string path;
  DiagnosticLocation location;  // whole schema document
  std::optional<JsonValue> schema;
  std::shared_ptr<const SchemaValidator> validator;  // null when absent
  std::optional<std::string> schema_error;
  DocId doc = 0;
};

struct CatalogEntryNode {
  std::string catalog;
  std::string key;
  DiagnosticLocation location;  // the root table, or the whole document
  JsonValue value;              // always an object
};

struct EvaluationContextNode {
  std::string id;
  std::string path;
  DiagnosticLocation location;  // whole schema document
  std::optional<JsonValue> schema;
  std::shared_ptr<const SchemaValidator> validator;  // null when absent
  std::optional<std::string> schema_error;
  DocId doc = 0;
};

struct EvaluationContextSampleNode {
  std::string evaluation_context;
  std::string key;
  std::string path;
  DiagnosticLocation location;     // whole document
  std::optional<JsonValue> value;  // absent when unread or unparsed

  // The sample entity with the given field.
  diagnostics::SemanticTarget field_target(diagnostics::SemanticField field) const;
};

// ===========================================================================
// Custom lints

struct CustomLintFileNode {
  std::string path;             // package-relative, equal to its map key
  DiagnosticLocation location;  // whole document
  DocId doc = 0;
};

// One custom rule (id, title, help, severity): the node is the definition
// handed to LintDiagnostic::custom.
struct CustomRuleDefinitionNode : diagnostics::CustomRuleDefinition {
  explicit CustomRuleDefinitionNode(diagnostics::CustomRuleDefinition definition)
      : diagnostics::CustomRuleDefinition(std::move(definition)) {}
  const diagnostics::CustomRuleDefinition& definition() const noexcept { return *this; }
};

struct CustomLintRegistration {
  std::string path;  // the lint file's package-relative path
  diagnostics::CustomRuleId rule_id;
  targets::RegisteredLintSelector target;
  std::string handler;  // the Lua handler function's name
  diagnostics::LintStage stage = diagnostics::LintStage::Policy;
  DiagnosticLocation location;  // the lint file's
};

struct CustomLintRegistry {
  std::map<diagnostics::CustomRuleId, CustomRuleDefinitionNode, std::less<>> rules;
  std::map<std::string, CustomLintFileNode, std::less<>> files;
  std::vector<CustomLintRegistration> registrations;  // in registration order
};

}  // namespace vesnar::lint::index::nodes
