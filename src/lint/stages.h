// lint::stages: the stage runner. Stages run in the fixed order discover,
// parse, (projection), register, then project, reference, value, graph and
// policy, each running its built-in rules and then the custom lints bound
// to it; run_until stops after the requested stage.
#pragma once

#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "diagnostics/diagnostics.h"
#include "error/error.h"
#include "lint/engine.h"

namespace vesnar::lint::stages {

// The custom-lint side of the pipeline: the register stage and the runner
// of registered handlers for one stage. By default the Lua custom lints
// (lua_custom_lint_passes in lint/stages/register.h); with none installed,
// both do nothing.
class CustomLintPasses {
 public:
  virtual ~CustomLintPasses() = default;
  virtual asio::awaitable<void> register_custom_lints(engine::LintContext& context) const = 0;
  virtual asio::awaitable<void> run_registered_custom_lints(engine::LintContext& context,
                                                            diagnostics::LintStage stage) const = 0;
};

// Installs the passes used by every later run (null: none). Thread-safe.
// custom_lint_passes() returns what is installed, to put it back later.
void set_custom_lint_passes(std::shared_ptr<const CustomLintPasses> passes);
std::shared_ptr<const CustomLintPasses> custom_lint_passes();

// A built-in rule function: reads the context, appends diagnostics.
using BuiltinRule = void (*)(engine::LintContext&);

// The built-in rules of a stage in the order they run (empty for discover,
// parse, register and policy).
std::span<const BuiltinRule> builtin_rules(diagnostics::LintStage stage);

// Runs the built-in rules of `stage`.
void run_builtin_stage(engine::LintContext& context, diagnostics::LintStage stage);

// Runs the stages up to and including `until`. Fails only with discovery's error.
asio::awaitable<error::Result<void>> run_until(engine::LintContext& context, diagnostics::LintStage until);
asio::awaitable<error::Result<void>> run_pipeline(engine::LintContext& context);

namespace parse {
// Replaces the syntax index by a fresh parse of the store.
void run(engine::LintContext& context);
}  // namespace parse

namespace project {
// Replaces the semantic index by a fresh projection.
void build_projection(engine::LintContext& context);
}  // namespace project

namespace reference {
// Builds and stores the reference index, then reports its unresolved edges.
void run_builtin(engine::LintContext& context);
}  // namespace reference

}  // namespace vesnar::lint::stages
