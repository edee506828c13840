// lint::builtins::variable: the built-in rules about variables.
#pragma once

#include "lint/engine.h"

namespace vesnar::lint::builtins::variable {

// Reference stage: unresolved catalog, catalog-value and variable references
// of the context's reference index.
void lint_variable_references(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::variable
