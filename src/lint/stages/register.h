// lint::stages (register): the custom-lint passes every lint run uses by
// default: the register stage of lint::custom::registry and the handler
// runner of lint::custom::runner behind the stage runner's CustomLintPasses.
#pragma once

#include <memory>

#include "lint/stages.h"

namespace vesnar::lint::stages {

// The Lua custom lints. Stateless; one instance may serve any number of runs.
std::shared_ptr<const CustomLintPasses> lua_custom_lint_passes();

}  // namespace vesnar::lint::stages
