// lint::builtins::naming: the id naming rule of the project stage.
#pragma once

#include "lint/engine.h"

namespace vesnar::lint::builtins::naming {

// Reports every declared id (variables, lists, layers with their allocation
// ids and arm names, catalogs, catalog entries, evaluation contexts and
// their samples) that breaks the grammar.
void lint_id_naming(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::naming
