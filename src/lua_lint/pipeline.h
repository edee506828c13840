// The two Lua runs of the lint pipeline as bounded jobs: each runs on the
// runtime's blocking pool and is awaited for at most kTaskTimeout (see
// bounded_task.h for the timeout and join-failure messages).
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lua_lint/handler.h"
#include "lua_lint/registration.h"

namespace vesnar::lua_lint {

// register_pipeline_lint_script as a job labelled "custom lint registration".
asio::awaitable<error::Result<std::vector<RawCustomLintRegistration>>> register_pipeline_lint(RegisterLintInput input);

// lint_registered_target_script as a job labelled "custom lint".
asio::awaitable<error::Result<RegisteredLintOutputs>> lint_registered_target(RegisteredLintInput input);

}  // namespace vesnar::lua_lint
