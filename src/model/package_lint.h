// The outcome of one lint run: the package root, a summary of every source
// document in id order, and the diagnostics in their final sorted order.
#pragma once

#include <filesystem>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "model/source_document_summary.h"

namespace vesnar::model {

struct PackageLint {
  // Canonical once discovery got that far, otherwise as the input gave it.
  std::filesystem::path root;
  std::vector<SourceDocumentSummary> sources;  // in DocId order
  std::vector<diagnostics::LintDiagnostic> diagnostics;

  // True when any diagnostic, built-in or custom, has severity error.
  bool has_errors() const noexcept;
};

}  // namespace vesnar::model
