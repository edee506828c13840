// Helpers shared by the custom lint sandbox tests.
#pragma once

#include <string>
#include <vector>

#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/registration.h"

namespace vesnar::lua_lint::testing {

inline constexpr const char* kLintPath = "lint/x.lua";

// Runs `source` as the lint file lint/x.lua and calls its global `check`;
// its findings (none of them left out).
inline error::Result<std::vector<RegisteredCustomLintOutput>> run_check(
    std::string source, platform::json::Value package = platform::json::Value::object(),
    platform::json::Value target = platform::json::Value::object()) {
  RegisteredLintInput input;
  input.path = kLintPath;
  input.source = std::move(source);
  input.handler = "check";
  input.package = std::make_shared<const JsonImage>(std::move(package));
  input.context = std::move(target);
  auto outputs = lint_registered_target_script(input);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return std::move(outputs->findings);
}

// What `check` reported, flattened to one text: the message of its single
// finding, "<n findings>" for another count, or "error: " and the run's error.
inline std::string check_text(std::string source, platform::json::Value package = platform::json::Value::object(),
                              platform::json::Value target = platform::json::Value::object()) {
  auto result = run_check(std::move(source), std::move(package), std::move(target));
  if (!result) return "error: " + result.error().message;
  if (result->size() != 1) return "<" + std::to_string(result->size()) + " findings>";
  return (*result)[0].message;
}

// A handler body: `check` returning one finding whose message is `expression`.
inline std::string reporting(const std::string& expression) {
  return "function check(package, target) return {{message = " + expression + "}} end";
}

inline error::Result<std::vector<RawCustomLintRegistration>> run_registration(std::string source) {
  return register_pipeline_lint_script(RegisterLintInput{kLintPath, std::move(source)});
}

}  // namespace vesnar::lua_lint::testing
