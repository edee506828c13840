// Expression: parse once (tree, references, planned program), evaluate many
// times as a condition.
#include "expression/expression.h"

#include <fmt/format.h>

#include "platform/cel/json.h"
#include "platform/cel/parser.h"

namespace vesnar::expression {

namespace cel = platform::cel;

// Turns source text into an Expression that can be evaluated repeatedly as a condition. Parsing
// fills in the references first and then compiles against them; the evaluating methods run the
// program and pass its result through as_condition, which alone decides what counts as a bool.
std::expected<Expression, ExpressionParseError> Expression::parse(std::string_view source) {
  cel::ParseOptions options;
  // The tree walks made during compilation recurse once per level, so this cap also bounds their
  // stack use.
  options.limits.max_depth = kMaxExpressionHeight;
  auto ast = cel::parse(source, options);
  if (!ast) return std::unexpected(ExpressionParseError{std::move(ast.error().text)});
  Expression out;
  out.source = std::string(source);
  // A tree without a root keeps the default references, which are dereferenced just below and so
  // must not be null.
  if ((*ast)->root) {
    out.references = std::make_shared<const ExpressionReferences>(references::references_from_cel(*(*ast)->root));
  }
  out.program = eval::compile(**ast, *out.references);
  return out;
}

const std::shared_ptr<const ExpressionReferences>& Expression::no_references() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // being torn down.
  static const auto& none = *new std::shared_ptr<const ExpressionReferences>(std::make_shared<ExpressionReferences>());
  return none;
}

namespace {

// Passes errors and bools through. Anything else becomes an error: `1 + 1` gives the prefix
// followed by `1 + 1`.
error::Result<bool> as_condition(error::Result<cel::Value>&& value, std::string_view prefix,
                                 const std::string& source) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind() == cel::Kind::Bool) return value->as_bool();
  // A result without a JSON form is reported as such, like any evaluation;
  // the form is checked, not built (a hydrated entry's may be exponentially
  // larger than the entry).
  if (auto checked = cel::check_json_form(*value); !checked) {
    return error::failf("expression result is not JSON: {}", checked.error());
  }
  return error::fail(std::string(prefix) + source);
}

}  // namespace

error::Result<bool> Expression::evaluate_bool(const platform::json::Value& context, const platform::json::Value* entry,
                                              std::string_view now, RefResolver& resolver) const {
  return as_condition(eval::cel_evaluate_value(program, *references, context, entry, now, nullptr, resolver),
                      "expression did not evaluate to bool: ", source);
}

// For a value the caller has already obtained; it gets the same checks and messages as
// evaluate_bool.
error::Result<bool> Expression::condition_outcome(error::Result<platform::cel::Value> value) const {
  return as_condition(std::move(value), "expression did not evaluate to bool: ", source);
}

// Evaluates with no entry but with a resolving target, and words its failure as a trace policy's.
error::Result<bool> Expression::evaluate_bool_traced(const platform::json::Value& context, std::string_view now,
                                                     const ResolvingTarget& target, RefResolver& resolver) const {
  return as_condition(eval::cel_evaluate_value(program, *references, context, nullptr, now, &target, resolver),
                      "trace policy did not evaluate to bool: ", source);
}

}  // namespace vesnar::expression
