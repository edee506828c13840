// lint::builtins::package: the manifest rules of the project stage.
#pragma once

#include "lint/engine.h"

namespace vesnar::lint::builtins::package {

// Reports the first problem of the manifest's schema version and extends
// sources, if any.
void lint_manifest_shape(engine::LintContext& context);

// Checks each trace policy's "when" condition: present, a parsable string
// whose literal patterns are within what the package's patterns may cost,
// and reading only known roots and declared lists.
void lint_trace_policies(engine::LintContext& context);

}  // namespace vesnar::lint::builtins::package
