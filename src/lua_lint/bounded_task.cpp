/*
 * Keeps the run timeout in one process-wide atomic tick count: task_timeout reads it, and a
 * TaskTimeoutScope swaps in its own value and puts the previous one back on destruction.
 * Separately, a captured exception is turned into text for the caller's message.
 */
#include "lua_lint/bounded_task.h"

#include <atomic>

namespace vesnar::lua_lint {

namespace {

std::atomic<std::chrono::steady_clock::rep> timeout_ticks{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTaskTimeout).count()};

}  // namespace

std::chrono::steady_clock::duration task_timeout() noexcept {
  return std::chrono::steady_clock::duration(timeout_ticks.load());
}

TaskTimeoutScope::TaskTimeoutScope(std::chrono::steady_clock::duration timeout) noexcept
    : outer_(std::chrono::steady_clock::duration(timeout_ticks.exchange(timeout.count()))) {}

TaskTimeoutScope::~TaskTimeoutScope() { timeout_ticks.store(outer_.count()); }

std::string describe_task_failure(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
  }
  // Reached for a null pointer and for a thrown value that does not derive from std::exception.
  return "job panicked";
}

}  // namespace vesnar::lua_lint
