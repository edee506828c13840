// platform/runtime: the process-wide asynchronous runtime.
//
// One runtime serves the whole process. It is created on first use (the first
// call of executor(), spawn(), run_blocking() or blocking_pool()) and is never
// shut down: nothing here is created at load or static-initialisation time,
// and nothing is destroyed at exit. It consists of
//
//   - an asio::io_context run by std::thread::hardware_concurrency() worker
//     threads (at least one): every task and every timer lives there;
//   - an elastic blocking pool (BlockingPool, blocking_pool.h): threads are
//     created on demand up to 512, and a thread idle for 10 seconds retires.
//     File system work, transfers and Lua runs belong there, never on a
//     worker.
//
// Tasks are C++20 coroutines (`asio::awaitable<T>`). spawn() starts one on its
// own strand, bound to its own cancellation signal, and reports the outcome to
// a completion callback. TaskHandle::cancel() emits that signal: the pending
// wait of the task (a timer, a run_blocking() await, any Asio operation)
// completes at once with asio::error::operation_aborted, which the coroutine
// sees as a thrown asio::system_error; its destructors run as the exception
// unwinds (RAII cleanup); any later co_await of the task throws the same
// error. A task that catches the error may finish cleanup, but cannot wait on
// anything again.
//
//   auto handle = runtime::spawn(
//       []() -> asio::awaitable<int> {
//         co_await runtime::sleep_for(std::chrono::milliseconds(5));
//         auto reading = runtime::run_blocking([path] { return read_disk(path); });
//         co_return co_await std::move(reading);
//       },
//       [](runtime::Outcome<int> outcome) {
//         if (outcome) use(*outcome);
//         else if (runtime::is_cancellation(outcome.error())) { /* cancelled */ }
//         else { /* the body threw: outcome.error() */ }
//       });
//   handle.cancel();  // from any thread
//
// Channels, asynchronous mutexes and child processes are not part of this
// header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/blocking_pool.h"

namespace vesnar::platform::runtime {

// ---------------------------------------------------------------------------
// The runtime itself

// True once the runtime exists (some call below created it). Never creates it.
// Thread-safe.
bool started() noexcept;

// The runtime's io_context executor, creating the runtime on first call.
// Thread-safe. Work posted here runs on one of the worker threads.
asio::any_io_executor executor();

// Number of worker threads running the io_context (creates the runtime).
std::size_t worker_count();

// The runtime's blocking pool (creates the runtime). Thread-safe.
BlockingPool& blocking_pool();

// ---------------------------------------------------------------------------
// Outcomes and cancellation

// What a task ended with: its value, or the exception that left its body.
// A cancelled task ends with an asio::system_error carrying
// asio::error::operation_aborted (see is_cancellation()).
template <typename T>
using Outcome = std::expected<T, std::exception_ptr>;

// True when `error` is the asio::system_error(operation_aborted) that a
// cancelled wait throws. False for a null pointer and for anything else.
bool is_cancellation(const std::exception_ptr& error) noexcept;

namespace detail {

// Shared between a TaskHandle and the running task. The signal is only ever
// touched on the task's strand (Asio signals are not thread-safe).
struct TaskControl {
  explicit TaskControl(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  bool cancel_requested = false;  // strand-only
  std::atomic<bool> finished{false};
};

std::shared_ptr<TaskControl> new_task_control(asio::io_context::executor_type executor);
asio::io_context::executor_type runtime_io_executor();

}  // namespace detail

// Handle of a spawned task. Copyable; copies name the same task. Dropping
// every handle does not cancel the task: it runs to its end.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation. Thread-safe, idempotent, never blocks, never
  // throws; does nothing on an empty handle or a finished task. The request
  // is carried out on the task's strand shortly after: a task that has not
  // started its body yet ends without running it; a task waiting on
  // something has that wait interrupted.
  void cancel() const noexcept;

  // True once the task's completion callback has returned. Thread-safe.
  bool finished() const noexcept;

  bool empty() const noexcept { return !control_; }

 private:
  template <typename Factory, typename OnDone>
  friend TaskHandle spawn_on(asio::io_context::executor_type executor, Factory make_task, OnDone on_done);
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  std::shared_ptr<detail::TaskControl> control_;
};

// ---------------------------------------------------------------------------
// Spawning

// Starts a task on the runtime (creating it on first call) and returns at
// once; never runs the body on the calling thread. Thread-safe.
//
// `make_task` is a callable `() -> asio::awaitable<T>`; it is invoked on a
// worker, on the task's own strand, and kept alive until the task ends (so a
// coroutine lambda may use its captures). `on_done` is a callable
// `void(Outcome<T>)` invoked exactly once, on a worker, when the body has
// ended: with the value on return, with the exception on a throw (including
// the cancellation error). `on_done` must not throw. T may be void.
template <typename Factory, typename OnDone>
TaskHandle spawn(Factory make_task, OnDone on_done);

// As spawn(), on the io_context behind `executor` instead of the runtime's
// (a test may run tasks on a one-thread io_context of its own). Does not
// create the runtime.
template <typename Factory, typename OnDone>
TaskHandle spawn_on(asio::io_context::executor_type executor, Factory make_task, OnDone on_done);

// The io_context executor underneath `executor` (itself, or the inner
// executor of a strand, as a spawned task has): where a task should spawn
// the tasks that belong with it. The runtime's own (creating the runtime)
// for any other kind of executor.
asio::io_context::executor_type io_executor_of(const asio::any_io_executor& executor);

// ---------------------------------------------------------------------------
// Awaitable operations (to be co_awaited inside a task)

// Waits for `duration` on the awaiting coroutine's executor.
// Returns normally when the time has passed; throws asio::system_error
// (operation_aborted) when the task is cancelled while waiting.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `fn()` on the runtime's blocking pool and resumes the awaiting
// coroutine on its own executor with the result:
//   - returns what fn returned (R may be void; R must be movable);
//   - rethrows what fn threw;
//   - when the awaiting task is cancelled before fn ends, throws
//     asio::system_error(operation_aborted) at once. fn is not interrupted:
//     it runs to its end on the pool, and its result (or exception) is
//     destroyed there, unseen.
// fn is moved to the pool; whatever it captures must be safe to use from
// another thread, and must not refer to the awaiting coroutine's locals
// (after a cancellation fn still runs, with that frame gone). Build the
// awaitable as a named local and co_await it: g++ 12 destroys a closure
// temporary inside a co_await expression twice, releasing its captures
// twice.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

// What with_timeout returns when the deadline came first.
struct TimedOut {};

// Awaits `task` with a deadline.
//   - returns the task's value (std::monostate for void) when it ends first;
//   - returns TimedOut when `duration` passes first; the task is then
//     cancelled (its pending wait interrupted, its cleanup run) before this
//     returns;
//   - rethrows what the task threw;
//   - throws asio::system_error(operation_aborted) when the enclosing task
//     is cancelled (both the wait and the inner task are cancelled).
template <typename T>
asio::awaitable<std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, TimedOut>>
with_timeout(std::chrono::steady_clock::duration duration, asio::awaitable<T> task);

// ===========================================================================
// Implementation of the templates above.

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T, typename Factory>
asio::awaitable<Outcome<T>> run_guarded(TaskControl& control, Factory& make_task) {
  try {
    if (control.cancel_requested) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    if constexpr (std::is_void_v<T>) {
      co_await make_task();
      co_return Outcome<T>{};
    } else {
      co_return Outcome<T>(co_await make_task());
    }
  } catch (...) {
    co_return std::unexpected(std::current_exception());
  }
}

// One run_blocking() await: whoever claims it first (the finished job or the
// cancellation) completes the coroutine; the loser does nothing.
struct BlockingWait {
  std::atomic<bool> claimed{false};
  std::move_only_function<void(std::exception_ptr)> resume;  // posts to the awaiter's executor

  void complete(std::exception_ptr error) {
    if (claimed.exchange(true)) return;
    auto resume_now = std::move(resume);
    resume_now(std::move(error));
  }
};

struct BlockingCancelHandler {
  std::shared_ptr<BlockingWait> wait;
  void operator()(asio::cancellation_type) const {
    wait->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
  }
};

struct InitiateBlocking {
  template <typename Handler>
  void operator()(Handler handler, std::move_only_function<void(std::exception_ptr&)> job) const {
    auto wait = std::make_shared<BlockingWait>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // Always resume through post: the cancellation path runs inside the
    // signal's emit, where completing inline would tear down the slot that
    // is being called.
    wait->resume = [handler = std::move(handler), ex](std::exception_ptr error) mutable {
      asio::post(ex, [handler = std::move(handler), error = std::move(error)]() mutable {
        std::move(handler)(error);
      });
    };
    if (slot.is_connected()) slot.template emplace<BlockingCancelHandler>(BlockingCancelHandler{wait});
    blocking_pool().post([wait, job = std::move(job)]() mutable {
      std::exception_ptr error;
      job(error);
      wait->complete(std::move(error));
    });
  }
};

}  // namespace detail

template <typename Factory, typename OnDone>
TaskHandle spawn(Factory make_task, OnDone on_done) {
  return spawn_on(detail::runtime_io_executor(), std::move(make_task), std::move(on_done));
}

template <typename Factory, typename OnDone>
TaskHandle spawn_on(asio::io_context::executor_type executor, Factory make_task, OnDone on_done) {
  using Awaitable = std::invoke_result_t<Factory&>;
  using T = typename Awaitable::value_type;
  auto control = detail::new_task_control(std::move(executor));
  asio::co_spawn(
      control->strand,
      [control, make_task = std::move(make_task), on_done = std::move(on_done)]() mutable -> asio::awaitable<void> {
        Outcome<T> outcome = co_await detail::run_guarded<T>(*control, make_task);
        on_done(std::move(outcome));
        control->finished.store(true);
      },
      asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
  return TaskHandle(std::move(control));
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  // The result lives in shared storage so a dropped await leaves it to the
  // pool thread, which destroys it.
  auto result = std::make_shared<std::optional<detail::Stored<R>>>();
  std::move_only_function<void(std::exception_ptr&)> job = [result, fn = std::move(fn)](std::exception_ptr& error) mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result->emplace();
      } else {
        result->emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      detail::InitiateBlocking{}, asio::use_awaitable, std::move(job));
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(**result);
  }
}

template <typename T>
asio::awaitable<std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, TimedOut>>
with_timeout(std::chrono::steady_clock::duration duration, asio::awaitable<T> task) {
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // co_spawn needs a default-constructible result, hence optional.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<V>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return V{};
    } else {
      co_return co_await std::move(inner);
    }
  };
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one: whichever ends first, by value or by exception, decides;
  // the other is cancelled and has ended before the group completes.
  auto [order, task_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrapped(std::move(task)), asio::experimental::deferred),
          asio::co_spawn(ex, sleep_for(duration), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(*value);
  }
  // A timer that ended with an error was interrupted, not expired: the
  // enclosing task is being cancelled.
  if (timer_error) std::rethrow_exception(timer_error);
  // The task may also have ended by itself just as the deadline passed.
  if (!task_error && value) co_return std::move(*value);
  co_return std::unexpected(TimedOut{});
}

}  // namespace vesnar::platform::runtime
