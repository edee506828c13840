// lint::custom::runner: the custom lint handlers of one stage.
//
// For each registration of the stage, in registry order, the target
// selector expands into target instances, and the handler runs once per
// instance in a fresh sandbox (one bounded "custom lint" job at a time,
// each awaited before the next), given the package object and the
// instance's data object. Each finding becomes a diagnostic of the
// registration's custom rule (the definition's severity and help), placed by
// the output anchors; a failed run becomes one vesnar/custom-lint-failed
// error on its instance: "custom lint handler failed in {path}: {error}".
#pragma once

#include <asio/awaitable.hpp>

#include "diagnostics/diagnostics.h"
#include "lint/engine.h"

namespace vesnar::lint::custom::runner {

// Runs the registrations bound to `stage`. The registry is only read; a
// registration whose lint file, document or rule definition is gone is
// skipped silently.
asio::awaitable<void> run_registered_custom_lints(engine::LintContext& context, diagnostics::LintStage stage);

}  // namespace vesnar::lint::custom::runner
