// lint: the entry points of a lint run over one package directory.
//
//   auto result = co_await lint::lint_package_snapshot(lint::input::LintInput{root, {}});
//   if (!result) ...;                       // only discovery can fail a run
//   result->lint.diagnostics               // sorted
#pragma once

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lint/input.h"
#include "lint/snapshot.h"
#include "model/package_lint.h"

namespace vesnar::lint {

// Runs every stage up to `policy` and returns the snapshot, or the error
// of discovery unchanged.
asio::awaitable<error::Result<PackageLintSnapshot>> lint_package_snapshot(input::LintInput lint_input);

// The same run, keeping only the lint result.
asio::awaitable<error::Result<model::PackageLint>> lint_package_with_input(input::LintInput lint_input);

}  // namespace vesnar::lint
