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
//
// A run's findings are limited in proportion to the package: 1 MiB plus
// 1 KiB per entity of the package (variables, lists, layers, catalogs,
// entries, evaluation contexts, samples), shared by the registration's
// targets, each finding counting its message, path, the rule's help and
// 256 bytes. Findings past the limit are left out, and the rule itself
// says so on the instance, at its own severity: "{n} more finding(s) left
// out: they would take the run's findings past the limit of {limit} bytes
// ({floor} plus {per entity} per entity of the package, shared by the
// rule's {targets} target(s))", figures grouped ("1,048,576"). Their volume
// alone never fails a run.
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
