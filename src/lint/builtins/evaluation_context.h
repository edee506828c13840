// lint::builtins::evaluation_context: the built-in rules about evaluation
// contexts, their samples and the context paths variables read.
//
//   project  lint_evaluation_context_schemas: every context schema compiles,
//            and its "x-vesnar-ref" keywords name declared lists
//   value    lint_evaluation_context_samples: every sample is an object of a
//            declared context, matches its schema, and holds list members
//            where the schema ties a field to a list
//
// Every rule collects its findings in a list of its own, appends the list to
// the context at its end and never fails. No walk recurses natively over
// package input: schema and sample walks keep explicit stacks.
#pragma once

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

}  // namespace vesnar::lint::builtins::evaluation_context
