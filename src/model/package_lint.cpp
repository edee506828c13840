/*
 * Scans the diagnostics afresh on each call and stops at the first error; an empty list gives
 * false.
 */
#include "model/package_lint.h"

#include <algorithm>

namespace vesnar::model {

bool PackageLint::has_errors() const noexcept {
  return std::ranges::any_of(diagnostics, [](const diagnostics::LintDiagnostic& diagnostic) {
    return diagnostic.severity == diagnostics::Severity::Error;
  });
}

}  // namespace vesnar::model
