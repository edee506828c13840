// lint::stages (register): the Lua custom lints as the pipeline's passes.
#include "lint/stages/register.h"

#include "lint/custom/registry.h"
#include "lint/custom/runner.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint::stages {

namespace {

class LuaCustomLintPasses final : public CustomLintPasses {
 public:
  asio::awaitable<void> register_custom_lints(engine::LintContext& context) const override {
    auto pass = custom::registry::register_custom_lints(context);
    co_await std::move(pass);
  }
  asio::awaitable<void> run_registered_custom_lints(engine::LintContext& context,
                                                    diagnostics::LintStage stage) const override {
    auto pass = custom::runner::run_registered_custom_lints(context, stage);
    co_await std::move(pass);
  }
};

}  // namespace

std::shared_ptr<const CustomLintPasses> lua_custom_lint_passes() {
  // Never destroyed, like every static a runtime thread may reach at exit.
  static const auto& passes = *new std::shared_ptr<const CustomLintPasses>(std::make_shared<LuaCustomLintPasses>());
  return passes;
}

}  // namespace vesnar::lint::stages
