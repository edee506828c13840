// sdk::refresh loop: waits raced against the shutdown channel, attempts,
// and the backoff after failures.
#include "sdk/refresh/loop.h"

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sdk/refresh/attempt.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::sdk::refresh {

namespace {

using platform::runtime::TimerSource;
using platform::runtime::WatchReceiver;

enum class Woken {
  elapsed,  // the duration passed
  restart,  // the shutdown value changed to false: wait a full period again
  stop,     // the shutdown value is true, or its sender is gone
};

Woken read_shutdown(WatchReceiver<bool>& shutdown) {
  return shutdown.borrow_and_update() ? Woken::stop : Woken::restart;
}

// Waits for `duration` or a change of the shutdown value, whichever comes
// first. A change made while no wait ran is taken at once.
asio::awaitable<Woken> wait_or_shutdown(TimerSource& timers, Duration duration, WatchReceiver<bool>& shutdown) {
  if (shutdown.has_changed()) co_return read_shutdown(shutdown);
  if (shutdown.closed()) co_return Woken::stop;
  const auto ex = co_await asio::this_coro::executor;
  // wait_for_one: when one ends, the other is cancelled, and both have
  // ended before the group completes. When the enclosing task is cancelled
  // both end with the cancellation.
  auto [order, timer_error, change_error, changed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, timers.wait(duration), asio::experimental::deferred),
          asio::co_spawn(ex, shutdown.changed(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // A change that arrived while the timer's end was cancelling the wait for
  // it has been taken (marked seen) all the same: it must decide, or a
  // shutdown sent at that moment would be lost.
  if (!change_error) {
    if (!changed) co_return Woken::stop;  // the sender is gone
    co_return shutdown.borrow() ? Woken::stop : Woken::restart;
  }
  if (timer_error) std::rethrow_exception(timer_error);
  co_return Woken::elapsed;
}

asio::awaitable<void> refresh_loop(std::string source, LoadOptions options, RefreshPolicy policy, Duration period,
                                   RefreshState state, WatchReceiver<bool> shutdown,
                                   std::shared_ptr<TimerSource> timers) {
  for (;;) {
    auto waiting = wait_or_shutdown(*timers, period, shutdown);
    const Woken woken = co_await std::move(waiting);
    if (woken == Woken::stop) co_return;
    if (woken == Woken::restart) continue;

    // The shutdown value is not watched during the attempt.
    auto attempting = refresh_once(source, options, state);
    auto result = co_await std::move(attempting);
    if (result) continue;

    // A manual "refreshed" attempt since the failure leaves a count of 0,
    // and so no delay.
    const Duration delay =
        backoff_delay(state.status().consecutive_failures, policy.backoff_base, policy.backoff_max);
    kLog.warning("package refresh failed; continuing to serve last known good package", [&] {
      return platform::log::Fields{
          {"source", redacted_source(source)},
          {"error", result.error().display()},  // redacted by refresh_once
          {"backoff_ms", delay.whole_millis()}};
    });
    auto backing_off = wait_or_shutdown(*timers, delay, shutdown);
    if (co_await std::move(backing_off) == Woken::stop) co_return;
  }
}

// What the loop task owns until it starts, and gives up when it ends.
struct LoopArgs {
  std::string source;
  LoadOptions options;
  RefreshPolicy policy;
  Duration period;
  RefreshState state;
  WatchReceiver<bool> shutdown;
  std::shared_ptr<TimerSource> timers;
};

}  // namespace

RefreshLoopTask spawn_refresh_loop(std::string source, LoadOptions options, RefreshPolicy policy, Duration period,
                                   RefreshState state, WatchReceiver<bool> shutdown,
                                   std::shared_ptr<TimerSource> timers, asio::io_context::executor_type executor) {
  platform::runtime::WatchSender<bool> done(false);
  auto done_rx = done.subscribe();
  auto args = std::make_shared<std::optional<LoopArgs>>(LoopArgs{std::move(source), std::move(options), policy,
                                                                 period, std::move(state), std::move(shutdown),
                                                                 std::move(timers)});
  auto task = platform::runtime::spawn_on(
      std::move(executor),
      [args]() {
        LoopArgs taken = std::move(**args);
        args->reset();
        return refresh_loop(std::move(taken.source), std::move(taken.options), taken.policy, taken.period,
                            std::move(taken.state), std::move(taken.shutdown), std::move(taken.timers));
      },
      // The loop's frame, and with it its copy of the state, is gone by
      // now; a task aborted before it started drops its arguments here.
      [args, done = std::move(done)](platform::runtime::Outcome<void>) {
        args->reset();
        done.send(true);
      });
  return RefreshLoopTask{std::move(task), std::move(done_rx)};
}

}  // namespace vesnar::sdk::refresh
