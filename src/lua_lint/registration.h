// The registration run of one lint file: execute the chunk in a fresh
// sandbox, call its global `register(lint)`, and collect every `lint.rule`
// call as a raw registration. Whether a registration is acceptable is
// decided by the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

namespace vesnar::lua_lint {

// What one registration run is given.
struct RegisterLintInput {
  std::string path;    // the lint file's package-relative path, e.g. lint/naming.lua
  std::string source;  // the whole lint file
};

// One `lint.rule` call as the script made it.
struct RawCustomLintRegistration {
  std::string target = "package=";  // "target", used unchanged when given (even empty)
  std::string id;
  std::string title;  // escaped as script text (script_text.h), as is help
  std::string help;
  std::optional<std::string> severity;
  std::string handler;  // the name of a global function of the lint file
  // Whether `handler` named a global function once `register` had returned.
  bool handler_callable = false;

  friend bool operator==(const RawCustomLintRegistration&, const RawCustomLintRegistration&) = default;
};

// Runs the registration of one lint file synchronously (callers run it on
// the blocking pool through bounded_lua_task, label "custom lint
// registration"). Returns the registrations in call order (possibly none),
// or one message for the whole file:
//   "failed to execute custom lint: {}"            the chunk failed
//   "custom lint must define register(lint)"       no global register
//   "custom lint has invalid register function: {}" register is not a function
//   "failed to prepare custom lint API: {}"
//   "custom lint registration failed: {}"          register failed (an error
//       raised by `rule` appears as its bare message)
//   a state set-up error of custom_lint_lua.
// A failed run keeps none of the registrations recorded before the failure.
error::Result<std::vector<RawCustomLintRegistration>> register_pipeline_lint_script(const RegisterLintInput& input);

}  // namespace vesnar::lua_lint
