#include "lint/stages.h"

#include <array>
#include <mutex>

#include "lint/builtins/catalog.h"
#include "lint/builtins/evaluation_context.h"
#include "lint/builtins/governance.h"
#include "lint/builtins/graph.h"
#include "lint/builtins/layers.h"
#include "lint/builtins/lists.h"
#include "lint/builtins/naming.h"
#include "lint/builtins/package.h"
#include "lint/builtins/variable.h"
#include "lint/project/project.h"
#include "lint/stages/discover.h"
#include "lint/stages/register.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint::stages {

using diagnostics::LintStage;

namespace {

std::mutex passes_mutex;

// The Lua custom lints serve every run unless a caller installs others.
// Never destroyed: a run still going on a runtime thread while the process
// exits must not find it torn down.
std::shared_ptr<const CustomLintPasses>& installed_passes() {
  static auto& passes = *new std::shared_ptr<const CustomLintPasses>(lua_custom_lint_passes());
  return passes;
}

// The built-in rule families run through these tables, stage by stage, in
// their fixed order. A family joins its stage's table when it exists.
constexpr std::array<BuiltinRule, 10> kProjectRules{&builtins::package::lint_manifest_shape,
                                                    &builtins::package::lint_trace_policies,
                                                    &builtins::evaluation_context::lint_evaluation_context_schemas,
                                                    &builtins::catalog::lint_catalog_shapes,
                                                    &builtins::lists::lint_list_shapes,
                                                    &builtins::layers::lint_layer_shapes,
                                                    &builtins::governance::lint_governance_shape,
                                                    &builtins::naming::lint_id_naming,
                                                    &builtins::variable::lint_variable_shapes,
                                                    &builtins::variable::lint_variable_expression_roots};
constexpr std::array<BuiltinRule, 1> kReferenceRules{&reference::run_builtin};
constexpr std::array<BuiltinRule, 3> kValueRules{&builtins::evaluation_context::lint_evaluation_context_samples,
                                                 &builtins::catalog::lint_catalog_entries,
                                                 &builtins::variable::lint_variable_values};
constexpr std::array<BuiltinRule, 6> kGraphRules{&builtins::graph::lint_variable_cycles,
                                                 &builtins::graph::lint_shadowed_variable_rules,
                                                 &builtins::graph::lint_rules_selecting_default_value,
                                                 &builtins::evaluation_context::lint_undeclared_context_paths,
                                                 &builtins::evaluation_context::lint_context_path_types,
                                                 &builtins::evaluation_context::lint_evaluation_context_compatibility};

}  // namespace

void set_custom_lint_passes(std::shared_ptr<const CustomLintPasses> passes) {
  const std::lock_guard lock(passes_mutex);
  installed_passes() = std::move(passes);
}

std::shared_ptr<const CustomLintPasses> custom_lint_passes() {
  const std::lock_guard lock(passes_mutex);
  return installed_passes();
}

std::span<const BuiltinRule> builtin_rules(LintStage stage) {
  switch (stage) {
    case LintStage::Project:
      return kProjectRules;
    case LintStage::Reference:
      return kReferenceRules;
    case LintStage::Value:
      return kValueRules;
    case LintStage::Graph:
      return kGraphRules;
    default:
      return {};
  }
}

void run_builtin_stage(engine::LintContext& context, LintStage stage) {
  for (const BuiltinRule rule : builtin_rules(stage)) rule(context);
}

namespace parse {
void run(engine::LintContext& context) {
  context.syntax = syntax::parse_sources(context.sources, context.diagnostics);
}
}  // namespace parse

namespace project {
void build_projection(engine::LintContext& context) {
  context.index = lint::project::build_semantic_index(context.sources, context.syntax);
}
}  // namespace project

namespace reference {
void run_builtin(engine::LintContext& context) {
  context.references = references::ReferenceIndex::build(context.index, context.sources, context.syntax);
  builtins::variable::lint_variable_references(context);
}
}  // namespace reference

asio::awaitable<error::Result<void>> run_until(engine::LintContext& context, LintStage until) {
  // However the run ends (its last stage, an error, cancellation), its Lua
  // worker goes with it.
  struct CloseWorker {
    lua_lint::LuaWorkerSession& worker;
    ~CloseWorker() { worker.close(); }
  } close_worker{context.lua_worker};
  auto discovery = discover::run(context);
  auto discovered = co_await std::move(discovery);
  if (!discovered) co_return discovered;
  if (until == LintStage::Discover) co_return error::Result<void>{};

  parse::run(context);
  if (until == LintStage::Parse) co_return error::Result<void>{};

  // No stop here: the project stage's rules run after registration.
  project::build_projection(context);

  // One snapshot of the installed passes serves the whole run.
  const auto passes = custom_lint_passes();
  if (passes) {
    auto registration = passes->register_custom_lints(context);
    co_await std::move(registration);
  }
  if (until == LintStage::Register) co_return error::Result<void>{};

  for (const LintStage stage :
       {LintStage::Project, LintStage::Reference, LintStage::Value, LintStage::Graph, LintStage::Policy}) {
    run_builtin_stage(context, stage);
    if (passes) {
      auto custom = passes->run_registered_custom_lints(context, stage);
      co_await std::move(custom);
    }
    if (stage == until) break;
  }
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> run_pipeline(engine::LintContext& context) {
  auto run = run_until(context, LintStage::Policy);
  co_return co_await std::move(run);
}

}  // namespace vesnar::lint::stages
