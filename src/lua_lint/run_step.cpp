// The step published last (run_step.h).
#include "lua_lint/run_step.h"

#include <atomic>

namespace vesnar::lua_lint {

namespace {

std::atomic<const char*> published{""};
static_assert(std::atomic<const char*>::is_always_lock_free, "read from a signal handler");

}  // namespace

const char* published_run_step() noexcept { return published.load(std::memory_order_relaxed); }

namespace detail {
void publish_run_step(const char* prefix) noexcept { published.store(prefix, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace vesnar::lua_lint
