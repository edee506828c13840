// Running one Lua job off the runtime's workers, under a timeout.
//
// A job (a registration run or a handler run) is synchronous and builds its
// own state; it goes to the runtime's blocking pool and is awaited for at
// most kTaskTimeout. On timeout the job is abandoned, not interrupted: it
// keeps its pool thread until its own hook stops it, and its result is
// dropped there.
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

// The runtime's description of a job that failed to join.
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

// Runs `job` (a callable returning error::Result<T>) on the blocking pool and
// awaits it for at most task_timeout() (kTaskTimeout):
//   - the job's value, or its error unchanged;
//   - "{label} task failed: {}" when the job threw;
//   - "{label} exceeded execution timeout" when the timeout came first.
// Cancelling the awaiting task cancels the wait (the job runs on, unseen)
// and throws the runtime's cancellation error.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> bounded_lua_task(std::string label, Job job) {
  namespace runtime = platform::runtime;
  std::exception_ptr failure;
  try {
    // Named locals, not temporaries inside the co_await expression: g++ 12
    // may destroy such temporaries twice.
    auto blocking = runtime::run_blocking(std::move(job));
    auto timed = runtime::with_timeout(task_timeout(), std::move(blocking));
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
