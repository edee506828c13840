// lint::builtins::governance: the governance contract rules of the project
// stage.
#pragma once

#include "lint/engine.h"

namespace vesnar::lint::builtins::governance {

// Checks "governance.toml": its top-level keys, each block's keys, target,
// operation lists and update/delete policies with their entry and field
// lists, that catalog field patterns name fields of the catalog's schema,
// and warns when a catalog block grants update without a policy.
void lint_governance_shape(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::governance
