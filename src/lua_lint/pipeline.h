// The two Lua runs of the lint pipeline, each on the pipeline's worker
// (worker.h) and awaited for at most kTaskTimeout (see bounded_task.h for
// the timeout and task-failure messages).
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lua_lint/handler.h"
#include "lua_lint/registration.h"
#include "lua_lint/worker.h"

namespace vesnar::lua_lint {

// register_pipeline_lint_script on `worker`, labelled "custom lint registration".
asio::awaitable<error::Result<std::vector<RawCustomLintRegistration>>> register_pipeline_lint(
    LuaWorkerSession& worker, RegisterLintInput input);

// lint_registered_target_script on `worker`, labelled "custom lint".
asio::awaitable<error::Result<RegisteredLintOutputs>> lint_registered_target(LuaWorkerSession& worker,
                                                                            RegisteredLintInput input);

}  // namespace vesnar::lua_lint
