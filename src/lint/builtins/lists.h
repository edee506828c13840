// lint::builtins::lists: the list document rules of the project stage.
#pragma once

#include "lint/engine.h"

namespace vesnar::lint::builtins::lists {

// Checks each list's schema version, member type, "deleted" key and members
// (present, non-empty, fitting the type, not repeated).
void lint_list_shapes(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::lists
