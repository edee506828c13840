// lint::builtins::evaluation_context: the built-in rules about evaluation
// contexts, their samples and the context paths variables read.
//
//   project  lint_evaluation_context_schemas: every context schema compiles,
//            and its "x-vesnar-ref" keywords name declared lists
//   value    lint_evaluation_context_samples: every sample is an object of a
//            declared context, matches its schema, and holds list members
//            where the schema ties a field to a list
//   graph    lint_undeclared_context_paths, lint_context_path_types: the
//            context paths variables read are declared by a context schema,
//            with a type that fits their use;
//            lint_evaluation_context_compatibility: some one context serves
//            all of a variable's rule conditions
//
// The graph rules leave alone every variable that already carries an error
// (variables_with_existing_errors, worked out afresh at each rule's start),
// so one fault is not reported again as a context problem.
//
// Every rule collects its findings in a list of its own, appends the list to
// the context at its end and never fails. No walk recurses natively over
// package input: schema and sample walks keep explicit stacks.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/references.h"
#include "lint/engine.h"

namespace vesnar::lint::builtins::evaluation_context {

// Most local "$ref"s a sample walk follows nested on one path; a deeper one
// is passed over, as an unresolvable reference is.
inline constexpr std::size_t kMaxNestedSampleRefs = 64;

// Project stage: "evaluation context schema is invalid: {}" for a schema that
// does not compile, and the "x-vesnar-ref" findings of every schema that
// parsed (compiled or not), located at the whole schema document.
void lint_evaluation_context_schemas(engine::LintContext& context);

// Value stage: shape, schema and list-membership findings of every sample,
// located at the whole sample document.
void lint_evaluation_context_samples(engine::LintContext& context);

// The ids of the variables that an error diagnostic is about: its target
// entity is the variable, one of its inline values or one of its rules.
// Warnings and other entities do not count.
std::set<std::string, std::less<>> variables_with_existing_errors(
    const std::vector<diagnostics::LintDiagnostic>& diagnostics);

// Graph stage: "{rule|query|allocation} references undeclared context path:
// context.{}" for every path an examined expression reads that no context
// schema declares through nested "properties".
void lint_undeclared_context_paths(engine::LintContext& context);

// Graph stage: paths used as a type, or tested against the members of a
// typed list, that contexts declare but none with a fitting type.
void lint_context_path_types(engine::LintContext& context);

// The expected types joined with " or " when some context schema declares
// the path but none with a fitting type (an untyped declaration fits no
// type); none when a context fits, when none declares the path, and for no
// expected type.
std::optional<std::string> type_mismatch_label(const engine::LintContext& context, std::string_view path,
                                               const std::set<expression::ContextScalarType>& types);

// (path, label) for each path the expression tests for membership in lists
// whose member type ("int", "number", "bool", "string") no declaring context
// fits, in path order. Undeclared lists and other member types add nothing.
std::vector<std::pair<std::string, std::string>> list_membership_mismatches(
    const engine::LintContext& context, const expression::ExpressionReferences& references);

// Graph stage: "variable {} has no evaluation context shared by all rule
// conditions" for a variable with a rule condition that reads the context or
// a variable, when no context is compatible with all it reads.
void lint_evaluation_context_compatibility(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::evaluation_context
