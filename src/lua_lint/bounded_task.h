// Awaiting one Lua run under a timeout.
//
// A run (a registration run or a handler run) goes to a worker process
// (worker.h) and is awaited for at most kTaskTimeout. On timeout the run is
// cancelled, which kills and reaps its worker before the timeout's message
// is returned: nothing of a run goes on after its call has returned.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "platform/runtime/runtime.h"

namespace vesnar::lua_lint {

inline constexpr std::chrono::seconds kTaskTimeout{2};

// Labels of the two kinds of runs, used in the messages below.
inline constexpr const char* kRegistrationTaskLabel = "custom lint registration";
inline constexpr const char* kHandlerTaskLabel = "custom lint";

// The description of a run that threw.
std::string describe_task_failure(const std::exception_ptr& failure);

// The timeout of the tasks started now: kTaskTimeout, unless a test has set
// another for the tasks it starts (`TaskTimeoutScope`): one out of reach
// where it checks how a run ends by its own limits, a short one where it
// checks the timeout itself.
std::chrono::steady_clock::duration task_timeout() noexcept;

// While one lives, tasks started are awaited for `timeout`. Scopes nest;
// they are meant for tests, one at a time.
class TaskTimeoutScope {
 public:
  explicit TaskTimeoutScope(std::chrono::steady_clock::duration timeout) noexcept;
  ~TaskTimeoutScope();
  TaskTimeoutScope(const TaskTimeoutScope&) = delete;
  TaskTimeoutScope& operator=(const TaskTimeoutScope&) = delete;

 private:
  std::chrono::steady_clock::duration outer_;
};

// Awaits the run `start()` begins (an asio::awaitable<error::Result<T>>) for
// at most task_timeout() (kTaskTimeout):
//   - the run's value, or its error unchanged;
//   - "{label} task failed: {}" when the run threw (its worker failed);
//   - "{label} exceeded execution timeout" when the timeout came first,
//     once the run has been cancelled and has cleaned up.
// Cancelling the awaiting task cancels the run the same way and throws the
// runtime's cancellation error.
template <typename Start>
asio::awaitable<typename std::invoke_result_t<Start&>::value_type> bounded_lua_task(std::string label, Start start) {
  namespace runtime = platform::runtime;
  std::exception_ptr failure;
  try {
    // Named locals, not temporaries inside the co_await expression: g++ 12
    // may destroy such temporaries twice.
    auto run = start();
    auto timed = runtime::with_timeout(task_timeout(), std::move(run));
    auto finished = co_await std::move(timed);
    if (!finished) co_return error::failf("{} exceeded execution timeout", label);
    co_return std::move(*finished);
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return error::failf("{} task failed: {}", label, describe_task_failure(failure));
}

}  // namespace vesnar::lua_lint
