// Lua jobs on the blocking pool under the task timeout.
#include "lua_lint/bounded_task.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/registration.h"

namespace vesnar::lua_lint {
namespace {

namespace runtime = platform::runtime;
using IntResult = error::Result<int>;

// Starts bounded_lua_task(label, job) on the runtime; the future yields its
// result. The suite's tasks are awaited for a day (manual_clock.cpp) unless
// a test sets another timeout.
template <typename Job>
auto start(std::string label, Job job) {
  using R = std::invoke_result_t<Job&>;
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  runtime::spawn([label, job]() mutable { return bounded_lua_task(label, std::move(job)); },
                 [done](runtime::Outcome<R> outcome) {
                   if (outcome) {
                     done->set_value(std::move(*outcome));
                   } else {
                     done->set_exception(outcome.error());
                   }
                 });
  return future;
}

std::string text(const IntResult& result) {
  return result ? "value " + std::to_string(*result) : "error " + result.error().message;
}

TEST(BoundedLuaTask, Outcomes) {
  struct Case {
    std::string name;
    std::string label;
    std::function<IntResult()> job;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"value", kHandlerTaskLabel, [] { return IntResult(7); }, "value 7"},
      {"error unchanged", kHandlerTaskLabel, []() -> IntResult { return error::fail("custom lint failed: x"); },
       "error custom lint failed: x"},
      {"job throws, handler label", kHandlerTaskLabel,
       []() -> IntResult { throw std::runtime_error("boom"); }, "error custom lint task failed: boom"},
      {"job throws, registration label", kRegistrationTaskLabel,
       []() -> IntResult { throw std::runtime_error("boom"); }, "error custom lint registration task failed: boom"},
      {"job throws something else", kHandlerTaskLabel, []() -> IntResult { throw 5; },
       "error custom lint task failed: job panicked"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(start(c.label, c.job).get()), c.expected) << c.name;
}

TEST(BoundedLuaTask, TimeoutTextsForBothLabels) {
  // The jobs end only once both results are in: the timeout came first and
  // did not wait for them.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  auto blocked = [release]() -> IntResult {
    release.wait();
    return IntResult(1);
  };
  constexpr auto kTimeout = std::chrono::milliseconds(50);
  const TaskTimeoutScope timeout(kTimeout);
  auto started = std::chrono::steady_clock::now();
  auto handler = start(kHandlerTaskLabel, blocked);
  auto registration = start(kRegistrationTaskLabel, blocked);
  EXPECT_EQ(text(handler.get()), "error custom lint exceeded execution timeout");
  EXPECT_EQ(text(registration.get()), "error custom lint registration exceeded execution timeout");
  released->set_value();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
}

TEST(BoundedLuaTask, LuaRunsEndByThemselves) {
  // A looping script is stopped by its own limits, not by the timeout (out
  // of reach in this suite, whose clock stands still).
  RegisteredLintInput input;
  input.path = "lint/loop.lua";
  input.source = "function check() while true do pcall(function() while true do end end) end end";
  input.handler = "check";
  input.package = std::make_shared<const JsonImage>(platform::json::Value::object());
  input.context = platform::json::Value::object();
  auto handler = start(kHandlerTaskLabel, [input] { return lint_registered_target_script(input); }).get();
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().message,
            "custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");

  auto registration = start(kRegistrationTaskLabel, [] {
                        return register_pipeline_lint_script(
                            {"lint/r.lua", "function register(lint) lint:rule{id = 'a/b', title = 'T', help = 'H', "
                                           "handler = 'register'} end"});
                      }).get();
  ASSERT_TRUE(registration) << registration.error().message;
  ASSERT_EQ(registration->size(), 1u);
  EXPECT_TRUE((*registration)[0].handler_callable);
}

}  // namespace
}  // namespace vesnar::lua_lint
