// The registration and handler runs as bounded blocking jobs.
#include "lua_lint/pipeline.h"

#include <utility>

#include "lua_lint/bounded_task.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lua_lint {

asio::awaitable<error::Result<std::vector<RawCustomLintRegistration>>> register_pipeline_lint(RegisterLintInput input) {
  // The job owns its input: after a timeout it runs on without the caller.
  auto job = [input = std::move(input)] { return register_pipeline_lint_script(input); };
  auto bounded = bounded_lua_task(kRegistrationTaskLabel, std::move(job));
  co_return co_await std::move(bounded);
}

asio::awaitable<error::Result<RegisteredLintOutputs>> lint_registered_target(RegisteredLintInput input) {
  auto job = [input = std::move(input)] { return lint_registered_target_script(input); };
  auto bounded = bounded_lua_task(kHandlerTaskLabel, std::move(job));
  co_return co_await std::move(bounded);
}

}  // namespace vesnar::lua_lint
