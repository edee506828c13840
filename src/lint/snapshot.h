// lint::PackageLintSnapshot: what a successful lint run returns. Plain owned
// data; nothing refers back to the run.
#pragma once

#include <map>
#include <string>

#include "lint/index/index.h"
#include "lint/references.h"
#include "model/package_lint.h"

namespace vesnar::lint {

struct PackageLintSnapshot {
  model::PackageLint lint;  // root, document summaries, sorted diagnostics
  index::SemanticIndex index;
  references::ReferenceIndex references;  // empty when the run stopped before `reference`
  std::map<std::string, std::string> texts;  // package path -> document text, every document
};

}  // namespace vesnar::lint
