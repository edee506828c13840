// lint::evaluation_context: which evaluation contexts can serve each
// variable.
//
// A variable's rule conditions, query filter and sort, and allocation unit
// and eligibility read context paths (`context.<path>`) and other variables.
// A context is compatible with a variable when its JSON Schema declares every
// context path the variable's expressions read, directly or through the
// variables they reference, with a type that fits how the path is used.
// The runtime model stores the result to pick the schemas a caller's context
// is validated against; the evaluation-context lint rules call the same
// operations and rely on their exact results.
//
// Nothing here fails: missing variables, unparsed schemas and malformed
// resolve tables only shrink what is considered. Nothing recurses natively
// over package input either: a chain of variables reading variables is
// walked with an explicit stack, however long it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "expression/expression.h"
#include "lint/index/index.h"
#include "platform/json/json.h"

namespace vesnar::lint::evaluation_context {

// Evaluation-context ids, ordered bytewise.
using ContextIdSet = std::set<std::string, std::less<>>;

struct EvaluationContextCompatibility {
  // Every variable of the index -> the ids of the contexts compatible with
  // it (empty for an unconstrained variable, and when no context fits).
  std::map<std::string, ContextIdSet, std::less<>> contexts_by_variable;
  // Variables that read the context, directly or through the variables
  // they reference, or that take part in a reference cycle.
  std::set<std::string, std::less<>> constrained_variables;

  friend bool operator==(const EvaluationContextCompatibility&, const EvaluationContextCompatibility&) = default;
};

// How a context path stands in one context schema. The numbers are part of
// the contract: callers compare them.
enum class ContextPathTypeFit : std::uint8_t { Undeclared = 0, Untyped = 1, Mismatch = 2, Fits = 3 };

// The working state of one compatibility computation over one index. Each
// variable's result is computed once and then served from the memo.
//
// Results are optional sets: absent means "constrains nothing" (an
// unconstrained variable, an expression that reads no context), present
// means exactly these contexts, possibly none.
class CompatibilityBuilder {
 public:
  explicit CompatibilityBuilder(const index::SemanticIndex& index) : index_(index) {}

  // The contexts compatible with a variable, memoised. A variable reached
  // again through its own references while its computation is under way
  // gives a present empty set (not memoised); an id naming no variable gives
  // an absent result. The contributing expressions, in order: the `when` of
  // each rule (when the resolve table's "rule" is an array of tables), the
  // query filter and sort, the allocation's unit and eligibility
  // (variable_allocation_expressions). Present results are intersected.
  std::optional<ContextIdSet> variable_contexts(std::string_view variable_id);

  // The contexts compatible with one expression: the results of the
  // variables it references (ascending ids), then, per non-empty context
  // path it reads (ascending), the contexts whose schema parsed and in which
  // the path fits its recorded types; present results are intersected.
  std::optional<ContextIdSet> expression_contexts(const expression::Expression& expression);

  // The memo and the in-progress keys ("variable://<id>"), for inspection.
  const std::map<std::string, std::optional<ContextIdSet>, std::less<>>& memo() const noexcept { return memo_; }
  const std::set<std::string, std::less<>>& in_progress() const noexcept { return in_progress_; }

 private:
  struct Frame;
  std::optional<ContextIdSet> run(Frame root);
  const ContextIdSet& contexts_for_path(const std::string& path, const std::set<expression::ContextScalarType>& types);

  const index::SemanticIndex& index_;
  std::map<std::string, std::optional<ContextIdSet>, std::less<>> memo_;
  std::set<std::string, std::less<>> in_progress_;
  // (path, required types) -> fitting contexts; a path's answer depends only
  // on the index, so it is worked out once per builder.
  std::map<std::pair<std::string, std::set<expression::ContextScalarType>>, ContextIdSet> path_cache_;
};

// The compatibility of every variable of the index, in id order.
EvaluationContextCompatibility compatibility_for(const index::SemanticIndex& index);

// How `path` stands in `schema` for the required types:
//   Undeclared  context_schema_field finds no field;
//   Fits        no type is required (even for an untyped field);
//   Untyped     the field has no type tokens;
//   Mismatch    some required type is not met: boolean needs "boolean",
//               number "number" or "integer", string "string", an IP
//               address "string" with "format" "ipv4" or "ipv6", a
//               timestamp "string" with "format" "date-time";
//   Fits        otherwise.
ContextPathTypeFit context_path_type_fit(const platform::json::Value& schema, std::string_view path,
                                         const std::set<expression::ContextScalarType>& required);

// The schema node declaring a context path, or null. The path is cut at
// every "." (empty segments kept); each segment must be a member of the
// current node's object "properties". An empty path gives null. Only
// "properties" is followed. The result points into `schema`.
const platform::json::Value* context_schema_field(const platform::json::Value& schema, std::string_view path);

// The type tokens a schema node admits, first rule that applies: "type" (a
// string, or an array's string items; none when there are none or for any
// other value); "const" (its value's token); "enum" (the tokens of an
// array's items; none when no item has one, or when not an array); none.
std::optional<std::set<std::string, std::less<>>> schema_field_type_tokens(const platform::json::Value& node);

// "boolean", "number" (any number) or "string"; none for null, arrays and
// objects.
std::optional<std::string_view> json_value_type_token(const platform::json::Value& value);

// A variable's present query expressions: filter, then sort. Empty when the
// resolve table is not present or has no query part.
std::vector<const expression::Expression*> variable_query_expressions(const index::nodes::QueryNode& query);
std::vector<const expression::Expression*> variable_query_expressions(const index::nodes::VariableNode& variable);

// A variable's allocation expressions: the unit of the layer declaring its
// allocation, then the allocation's eligibility, each when present. The
// allocation is the first whose id is present and equal to the variable's
// present "allocation" text, searching layers in id order and each layer's
// allocations in declaration order. Empty when the resolve table is not
// present, has no allocation part or names none, or nothing matches.
std::vector<const expression::Expression*> variable_allocation_expressions(const index::SemanticIndex& index,
                                                                           const index::nodes::VariableNode& variable);

// The labels of the types, in type order, joined with " or ":
// "boolean", "number", "string", "an IP address", "a timestamp".
std::string expected_type_label(const std::set<expression::ContextScalarType>& types);

}  // namespace vesnar::lint::evaluation_context
