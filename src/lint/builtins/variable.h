// lint::builtins::variable: the built-in rules about variables.
//
//   project    lint_variable_shapes (schema version, type source, retired
//              [values], and the resolve block through lint_resolve_shape);
//              lint_variable_expression_roots (roots, lists and env members
//              the rule conditions and query keys read, and their literal
//              patterns past what the package's patterns may cost)
//   reference  lint_variable_references (unresolved reference edges)
//   value      lint_variable_values (type declarations and every literal a
//              variable can resolve to)
//
// Every rule walks the variables in id order, collects its findings in a
// list of its own, appends the list to the context at its end and never
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lint/builtins/allocations.h"
#include "lint/engine.h"

namespace vesnar::lint::builtins::variable {

// Project stage: each variable's declaration, then its resolve block.
void lint_variable_shapes(engine::LintContext& context);

// The resolve block of one variable: method, keys allowed by the method,
// default, rules, query keys with the query's catalog, allocation id and
// assign arms. Appends to `found` in the order of its checks.
void lint_resolve_shape(std::vector<diagnostics::LintDiagnostic>& found, const index::SemanticIndex& index,
                        const allocations::AllocationsById& allocations, const index::nodes::VariableNode& variable);

// Project stage: the root issues, undeclared lists and env.resolving reads of
// every parsed rule condition and query key, and a literal pattern of one
// past what the package's patterns may cost (under the rule or query shape
// rule, at the expression).
void lint_variable_expression_roots(engine::LintContext& context);

// Reference stage: unresolved catalog, catalog-value, value and variable
// references of the context's reference index.
void lint_variable_references(engine::LintContext& context);

// Value stage: unknown types and lists, nested arrays, and the resolve
// default, assign values and rule values against the declared type.
void lint_variable_values(engine::LintContext& context);

// The five primitive type names, by kind number.
enum class PrimitiveKind : std::uint8_t { Bool = 0, Int = 1, Number = 2, String = 3, Array = 4 };

// The kind of "bool", "int", "number", "string" or "array" (exact, case-
// sensitive); otherwise appends "variable declares unknown type: {}" (with a
// hint at the `=` binder when the name is written "<class>:<id>") for the
// variable's type at `type_location`, and returns none.
std::optional<PrimitiveKind> lint_primitive_type(std::vector<diagnostics::LintDiagnostic>& found,
                                                 const index::nodes::VariableNode& variable,
                                                 const diagnostics::DiagnosticLocation& type_location,
                                                 std::string_view type_name);

// A value as compact JSON for messages (strings quoted, keys sorted), with
// what JSON leaves as it stands but a message must not hold (DEL, C1
// controls, line separators, bidirectional formatting) escaped as \u{hex}.
std::string value_label(const platform::json::Value& value);

}  // namespace vesnar::lint::builtins::variable
