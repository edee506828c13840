// lint::output: the one order in which every consumer sees a run's
// diagnostics.
#pragma once

#include <vector>

#include "diagnostics/diagnostics.h"

namespace vesnar::lint::output {

// True when `a` goes before `b`: path-only anchors first, then path
// (bytewise), start line, start character (no range counts as 0), start byte
// (no span goes last), rule id text and message. Severity, stage, target,
// help and related locations take no part.
bool diagnostic_less(const diagnostics::LintDiagnostic& a, const diagnostics::LintDiagnostic& b);

// Sorts in place by diagnostic_less, stably: equal diagnostics keep the
// order in which they were appended.
void sort_diagnostics(std::vector<diagnostics::LintDiagnostic>& diagnostics);

}  // namespace vesnar::lint::output
