// The process-wide runtime: created on first use, never destroyed.
//
// The instance is deliberately leaked: worker threads and pool threads may
// still be running while the process exits, so nothing they use may be torn
// down by static destructors.
#include "platform/runtime/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <cxxabi.h>

#include <asio/executor_work_guard.hpp>

namespace vesnar::platform::runtime {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  BlockingPool pool;
  std::size_t workers = std::max(1u, std::thread::hardware_concurrency());

  Runtime() {
    for (std::size_t i = 0; i < workers; ++i) {
      std::thread([this] {
        // A handler that throws must not end a worker: the runtime would
        // silently lose a thread. Tasks catch their own exceptions, so this
        // only guards against stray ones.
        for (;;) {
          try {
            io.run();
            return;
          } catch (abi::__forced_unwind&) {
            throw;
          } catch (...) {
          }
        }
      }).detach();
    }
  }
};

std::atomic<bool> g_started{false};

Runtime& instance() {
  static Runtime* runtime = [] {
    auto* created = new Runtime();
    g_started.store(true, std::memory_order_release);
    return created;
  }();
  return *runtime;
}

}  // namespace

bool started() noexcept { return g_started.load(std::memory_order_acquire); }

asio::any_io_executor executor() { return instance().io.get_executor(); }

std::size_t worker_count() { return instance().workers; }

BlockingPool& blocking_pool() { return instance().pool; }

asio::io_context::executor_type io_executor_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (const auto* io = executor.target<IoExecutor>()) return *io;
  return detail::runtime_io_executor();
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

std::shared_ptr<TaskControl> new_task_control(asio::io_context::executor_type executor) {
  return std::make_shared<TaskControl>(asio::make_strand(std::move(executor)));
}

asio::io_context::executor_type runtime_io_executor() { return instance().io.get_executor(); }

}  // namespace detail

void TaskHandle::cancel() const noexcept {
  if (!control_ || control_->finished.load()) return;
  try {
    asio::post(control_->strand, [control = control_] {
      control->cancel_requested = true;
      control->signal.emit(asio::cancellation_type::all);
    });
  } catch (...) {
    // Posting only fails when memory runs out; the task then runs to its end.
  }
}

bool TaskHandle::finished() const noexcept { return control_ && control_->finished.load(); }

}  // namespace vesnar::platform::runtime
