#include "lint/engine.h"

#include <iterator>
#include <utility>

#include "lint/output.h"
#include "lint/stages.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint::engine {

LintContext::LintContext(input::LintInput lint_input)
    : input(std::move(lint_input)), sources(input.package_root, input.overlays) {}

PackageLintSnapshot LintContext::finish() && {
  output::sort_diagnostics(diagnostics);
  auto summaries = sources.document_summaries();
  auto texts = sources.document_texts();
  PackageLintSnapshot snapshot{
      model::PackageLint{std::move(sources.root), std::move(summaries), std::move(diagnostics)},
      std::move(index),
      std::move(references),
      std::move(texts),
  };
  // The rest (input, store, syntax index) dies with the context.
  return snapshot;
}

void append_diagnostics(LintContext& context, std::vector<diagnostics::LintDiagnostic> found) {
  // The first findings are taken whole: moving tens of thousands of them one
  // by one into a growing copy costs more than making them did.
  if (context.diagnostics.empty()) {
    context.diagnostics = std::move(found);
    return;
  }
  context.diagnostics.insert(context.diagnostics.end(), std::make_move_iterator(found.begin()),
                             std::make_move_iterator(found.end()));
}

asio::awaitable<error::Result<PackageLintSnapshot>> LintEngine::lint_package(input::LintInput lint_input) const {
  LintContext context(std::move(lint_input));
  auto pipeline = stages::run_pipeline(context);
  auto outcome = co_await std::move(pipeline);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(context).finish();
}

asio::awaitable<error::Result<PackageLintSnapshot>> lint_package_snapshot(input::LintInput lint_input) {
  const LintEngine engine;
  auto run = engine.lint_package(std::move(lint_input));
  co_return co_await std::move(run);
}

}  // namespace vesnar::lint::engine
