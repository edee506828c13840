// lint::input: what one lint run is given.
#pragma once

#include <filesystem>

#include "lint/source/source.h"

namespace vesnar::lint::input {

// An in-memory document standing in for (or adding) a file of the package.
using OverlayDocument = source::OverlayDocument;

struct LintInput {
  // The package root as the caller gives it (not yet canonical).
  std::filesystem::path package_root;
  // Package-relative path ("/"-separated) to its in-memory document,
  // ordered bytewise. The loading roads always pass none.
  source::Overlays overlays;
};

}  // namespace vesnar::lint::input
