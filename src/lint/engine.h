// lint::engine: the working state of one lint run and the run itself.
//
// A LintContext is created from the caller's input, filled by the stages in
// the order sources, syntax, index (then its custom-lint registry),
// references, with diagnostics appended throughout, and consumed by finish()
// into the snapshot. It is owned by the run's task and never shared.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "diagnostics/diagnostics.h"
#include "error/error.h"
#include "lint/index/index.h"
#include "lint/input.h"
#include "lint/references.h"
#include "lint/snapshot.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"
#include "lua_lint/worker.h"

namespace vesnar::lint::engine {

struct LintContext {
  input::LintInput input;
  source::SourceStore sources;
  syntax::SyntaxIndex syntax;
  index::SemanticIndex index;
  references::ReferenceIndex references;
  std::vector<diagnostics::LintDiagnostic> diagnostics;
  // The worker the run's Lua runs share, one at a time; closed when the
  // run's stages end (stages::run_until) and at the latest with the context.
  lua_lint::LuaWorkerSession lua_worker;

  // The initial context: the store holds a copy of the root and overlays,
  // everything else is empty.
  explicit LintContext(input::LintInput lint_input);

  // Sorts the diagnostics and moves the run's results into the snapshot.
  // Accepts a context whose run stopped at any stage.
  PackageLintSnapshot finish() &&;
};

// Moves a rule function's findings onto the end of the run's diagnostics
// (finish() sorts them all).
void append_diagnostics(LintContext& context, std::vector<diagnostics::LintDiagnostic> found);

class LintEngine {
 public:
  // One run to the last stage: the snapshot, or discovery's error.
  asio::awaitable<error::Result<PackageLintSnapshot>> lint_package(input::LintInput lint_input) const;
};

asio::awaitable<error::Result<PackageLintSnapshot>> lint_package_snapshot(input::LintInput lint_input);

}  // namespace vesnar::lint::engine
