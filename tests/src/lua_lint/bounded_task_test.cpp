// Lua runs awaited under the task timeout.
#include "lua_lint/bounded_task.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/registration.h"
#include "lua_lint/worker.h"

namespace vesnar::lua_lint {
namespace {

namespace runtime = platform::runtime;
using IntResult = error::Result<int>;

// Starts bounded_lua_task(label, start_run) on the runtime; the future
// yields its result. The suite's tasks are awaited for a day
// (manual_clock.cpp) unless a test sets another timeout.
template <typename Start>
auto start(std::string label, Start start_run) {
  using R = typename std::invoke_result_t<Start&>::value_type;
  // Shared ownership lets this function return while the run is still going: the completion
  // callback keeps the promise alive until it has delivered the outcome.
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  runtime::spawn([label, start_run]() mutable { return bounded_lua_task(label, std::move(start_run)); },
                 [done](runtime::Outcome<R> outcome) {
                   // Failure has two layers. An error result is still a value here and reaches the
                   // caller as an R; only an exception that escapes bounded_lua_task takes the
                   // other branch, and the future's get() rethrows it in the test.
                   if (outcome) {
                     done->set_value(std::move(*outcome));
                   } else {
                     done->set_exception(outcome.error());
                   }
                 });
  return future;
}

// The prefix keeps the two cases apart, so one string comparison checks both which kind of result
// came back and what it holds: 7 gives "value 7", a failure "error " and its message.
std::string text(const IntResult& result) {
  return result ? "value " + std::to_string(*result) : "error " + result.error().message;
}

using StartRun = std::function<asio::awaitable<IntResult>()>;

TEST(BoundedLuaTask, Outcomes) {
  struct Case {
    std::string name;
    std::string label;
    StartRun run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"value", kHandlerTaskLabel, []() -> asio::awaitable<IntResult> { co_return IntResult(7); }, "value 7"},
      {"error unchanged", kHandlerTaskLabel,
       []() -> asio::awaitable<IntResult> { co_return error::fail("custom lint failed: x"); },
       "error custom lint failed: x"},
      {"run throws, handler label", kHandlerTaskLabel,
       []() -> asio::awaitable<IntResult> {
         // The co_return after the throw is never reached, but it makes the lambda a coroutine.
         // Without it the exception would leave the plain call, before there was an awaitable to
         // wait on.
         throw std::runtime_error("boom");
         co_return IntResult(0);
       },
       "error custom lint task failed: boom"},
      {"run throws, registration label", kRegistrationTaskLabel,
       []() -> asio::awaitable<IntResult> {
         throw std::runtime_error("boom");
         co_return IntResult(0);
       },
       "error custom lint registration task failed: boom"},
      {"run throws something else", kHandlerTaskLabel,
       []() -> asio::awaitable<IntResult> {
         // An int has no what() to quote, so the expected text ends in a fixed phrase instead of
         // the thrown value.
         throw 5;
         co_return IntResult(0);
       },
       "error custom lint task failed: job panicked"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(start(c.label, c.run).get()), c.expected) << c.name;
}

TEST(BoundedLuaTask, TimeoutCancelsTheRunBeforeItsTextForBothLabels) {
  // The runs would wait for a day; each has cleaned up (as a worker run
  // kills its worker) by the time its timeout's text is returned.
  struct Cleanup {
    std::shared_ptr<std::atomic<bool>> done;
    // Runs however the coroutine ends, whether it returns, unwinds or has its suspended frame
    // destroyed. The flag is atomic because the test thread reads it while the run belongs to the
    // runtime.
    ~Cleanup() { done->store(true); }
  };
  auto waiting = [](std::shared_ptr<std::atomic<bool>> done) {
    return [done]() -> asio::awaitable<IntResult> {
      // Copies the pointer into the coroutine's own frame before the first wait; the lambda's
      // capture lives in the closure, not in the frame.
      Cleanup cleanup{done};
      co_await runtime::sleep_for(std::chrono::hours(24));
      co_return IntResult(1);
    };
  };
  constexpr auto kTimeout = std::chrono::milliseconds(50);
  const TaskTimeoutScope timeout(kTimeout);
  auto handler_done = std::make_shared<std::atomic<bool>>(false);
  auto registration_done = std::make_shared<std::atomic<bool>>(false);
  // Taken before either start, so the elapsed time checked at the end cannot come out shorter than
  // the timeout. Both runs are started before either is awaited, so their waits overlap.
  auto started = std::chrono::steady_clock::now();
  auto handler = start(kHandlerTaskLabel, waiting(handler_done));
  auto registration = start(kRegistrationTaskLabel, waiting(registration_done));
  EXPECT_EQ(text(handler.get()), "error custom lint exceeded execution timeout");
  // Read straight after get(), with no retry, so a timeout text delivered ahead of the cleanup
  // would fail here.
  EXPECT_TRUE(handler_done->load());
  EXPECT_EQ(text(registration.get()), "error custom lint registration exceeded execution timeout");
  EXPECT_TRUE(registration_done->load());
  EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
}

TEST(BoundedLuaTask, LuaRunsEndByThemselves) {
  // A looping script is stopped by its own limits, not by the timeout (out
  // of reach in this suite, whose workers' clocks stand still).
  RegisteredLintInput input;
  input.path = "lint/loop.lua";
  // The inner loop runs into the limit and pcall catches that error, then the outer loop starts
  // over. The run ends only if the limit holds even though the script swallows its error.
  input.source = "function check() while true do pcall(function() while true do end end) end end";
  input.handler = "check";
  input.package = std::make_shared<const JsonImage>(platform::json::Value::object());
  input.context = platform::json::Value::object();
  LuaWorkerSession worker;
  // The worker is captured by reference, so get() must finish before it goes out of scope; the
  // input is copied.
  auto handler = start(kHandlerTaskLabel, [&worker, input] { return worker.lint_target(input); }).get();
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().message,
            "custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");

  // Uses the same session again, so a run stopped by its limits must leave the worker able to take
  // the next script.
  auto registration = start(kRegistrationTaskLabel, [&worker] {
                        return worker.register_script(
                            {"lint/r.lua", "function register(lint) lint:rule{id = 'a/b', title = 'T', help = 'H', "
                                           "handler = 'register'} end"});
                      }).get();
  ASSERT_TRUE(registration) << registration.error().message;
  ASSERT_EQ(registration->size(), 1u);
  // The rule names 'register' as its handler, which is the global function the script itself
  // defines, so the lookup finds something callable.
  EXPECT_TRUE((*registration)[0].handler_callable);
}

}  // namespace
}  // namespace vesnar::lua_lint
