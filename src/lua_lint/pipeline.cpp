// The registration and handler runs as bounded runs on the pipeline's worker.
#include "lua_lint/pipeline.h"

#include <utility>

#include "lua_lint/bounded_task.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lua_lint {

asio::awaitable<error::Result<std::vector<RawCustomLintRegistration>>> register_pipeline_lint(
    LuaWorkerSession& worker, RegisterLintInput input) {
  calibrate_runs();  // before the run's timeout starts
  auto start = [&worker, &input] { return worker.register_script(std::move(input)); };
  auto bounded = bounded_lua_task(kRegistrationTaskLabel, start);
  co_return co_await std::move(bounded);
}

asio::awaitable<error::Result<RegisteredLintOutputs>> lint_registered_target(LuaWorkerSession& worker,
                                                                            RegisteredLintInput input) {
  calibrate_runs();
  auto start = [&worker, &input] { return worker.lint_target(std::move(input)); };
  auto bounded = bounded_lua_task(kHandlerTaskLabel, start);
  co_return co_await std::move(bounded);
}

}  // namespace vesnar::lua_lint
