// sdk::refresh::RefreshingPackage: load with fallback, the first event, the
// loop's start, accessors, shutdown and destruction.
#include "sdk/refresh/refreshing_package.h"

#include <chrono>
#include <utility>

#include <asio/this_coro.hpp>

#include "platform/runtime/runtime.h"
#include "sdk/refresh/attempt.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::sdk::refresh {

using platform::log::Fields;

// Loads a package from its primary source, or from the fallback when that fails, and keeps it in a
// RefreshState that the returned handle and a background loop work on. Loading builds the status,
// emits the first event and only then starts the loop, which needs a period and a package that is
// not pinned. Accessors and refresh_now go through the same state. A handle ends through shutdown,
// which waits for the loop and emits a last event, or through destruction or move assignment,
// which cancel the loop silently.
RefreshingPackage::RefreshingPackage(LoadOptions options, std::string source, RefreshPolicy policy,
                                     RefreshState state, platform::runtime::WatchSender<bool> shutdown,
                                     std::optional<RefreshLoopTask> task)
    : options_(std::move(options)),
      source_(std::move(source)),
      policy_(policy),
      state_(std::move(state)),
      shutdown_(std::move(shutdown)),
      task_(std::move(task)) {}

RefreshingPackage::RefreshingPackage(RefreshingPackage&& other) noexcept
    : options_(std::move(other.options_)),
      source_(std::move(other.source_)),
      policy_(other.policy_),
      state_(std::move(other.state_)),
      shutdown_(std::move(other.shutdown_)),
      task_(std::move(other.task_)) {
  // Moving from an optional leaves it engaged, so both optionals of the source are reset by hand.
  // Otherwise its destructor would use a moved-from sender and task.
  other.shutdown_.reset();
  other.task_.reset();
}

RefreshingPackage& RefreshingPackage::operator=(RefreshingPackage&& other) noexcept {
  // The loop this handle already owns is stopped before its members are overwritten; the
  // self-check keeps an assignment to itself from cancelling its own loop.
  if (this != &other) {
    stop_without_event();
    options_ = std::move(other.options_);
    source_ = std::move(other.source_);
    policy_ = other.policy_;
    state_ = std::move(other.state_);
    shutdown_ = std::move(other.shutdown_);
    task_ = std::move(other.task_);
    other.shutdown_.reset();
    other.task_.reset();
  }
  return *this;
}

RefreshingPackage::~RefreshingPackage() { stop_without_event(); }

// Raises the flag before cancelling, then empties both optionals, so a second call, or a call on a
// moved-from handle, does nothing.
void RefreshingPackage::stop_without_event() noexcept {
  if (shutdown_) shutdown_->send(true);
  if (task_) task_->task.cancel();
  shutdown_.reset();
  task_.reset();
}

asio::awaitable<error::Result<RefreshingPackage>> RefreshingPackage::load_with_options(std::string source,
                                                                                      LoadOptions options,
                                                                                      RefreshPolicy policy,
                                                                                      RefreshServices services) {
  const SystemTime started = std::chrono::system_clock::now();
  std::optional<std::string> primary_error;

  error::Result<Package> loaded = std::unexpected(error::VesnarError());
  {
    auto loading = Package::load_snapshot_with_options(source, options);
    loaded = co_await std::move(loading);
  }
  if (!loaded) {
    if (!options.fallback_source) co_return std::unexpected(error::VesnarError(redacted_error(loaded.error(), source, options)));
    const std::string fallback = *options.fallback_source;
    // The message has to be taken here, before the error is moved out below; it later serves the
    // log, the status and the first event.
    primary_error = redacted_error(loaded.error(), source, options);
    kLog.warning("primary package source failed to load; starting on the fallback package", [&] {
      return Fields{{"source", redacted_source(source)}, {"fallback", redacted_source(fallback)},
                    {"error", *primary_error}};
    });
    // Kept apart from `loaded`, which is about to be overwritten, because the combined message
    // needs it if the fallback fails too.
    error::VesnarError primary = std::move(loaded.error());
    // The primary's staging is released (with `loaded`) before the fallback
    // is tried.
    loaded = std::unexpected(error::VesnarError());
    auto loading = Package::load_snapshot_with_options(fallback, options);
    loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(fallback_load_error(source, primary, fallback, loaded.error()));
    loaded->serving_fallback = true;
  }

  PackageIdentity identity = loaded->identity();
  // A pinned fallback does not count as pinned: with immutable and serving_fallback both true this
  // is false, so a policy with a period still starts the loop on the primary source.
  const bool pinned = loaded->immutable && !loaded->serving_fallback;
  RefreshStatus status;
  status.current_fingerprint = loaded->fingerprint;
  // After a fallback start the status shows the primary's error while consecutive_failures stays
  // 0, since no refresh attempt has run yet.
  status.last_error = primary_error;
  status.last_success = loaded->loaded_at;
  status.immutable = pinned;
  status.serving_fallback = loaded->serving_fallback;
  if (pinned && policy.period) {
    kLog.warning("package source is pinned to an immutable commit; periodic refresh is disabled",
                 [&] { return Fields{{"source", redacted_source(source)}}; });
  }

  const SystemTime loaded_at = loaded->loaded_at;
  const bool serving_fallback = loaded->serving_fallback;
  auto trace_channel = TraceChannel::create(options.trace_capacity);
  auto current = std::make_shared<const Package>(std::move(*loaded).with_trace_channel(trace_channel));
  RefreshState state(std::move(current), std::move(status), options.refresh_event_capacity, std::move(trace_channel),
                     std::move(services.probe));

  // Emitted before the loop exists, so no event of the loop can come first. A load begun at
  // 10:00:00 and finished at 10:00:03 gives a duration of 3 seconds.
  emit_event(state, RefreshEvent::create(serving_fallback ? RefreshEventType::fallback_loaded : RefreshEventType::loaded,
                                         source, std::nullopt, std::move(identity), started, loaded_at, std::nullopt, 0,
                                         primary_error));

  platform::runtime::WatchSender<bool> shutdown(false);
  std::optional<RefreshLoopTask> task;
  if (policy.period && !pinned) {
    const auto ex = co_await asio::this_coro::executor;
    const auto here = platform::runtime::io_executor_of(ex);
    // Has to run before the return statement moves source, options, state and the shutdown sender
    // into the handle.
    task = spawn_refresh_loop(source, options, policy, *policy.period, state, shutdown.subscribe(),
                              std::move(services.timers), here);
  }
  co_return RefreshingPackage(std::move(options), std::move(source), policy, std::move(state), std::move(shutdown),
                              std::move(task));
}

asio::awaitable<void> RefreshingPackage::shutdown(RefreshingPackage package) {
  if (package.shutdown_) package.shutdown_->send(true);
  if (package.task_) {
    // The loop sees the flag at its next wait; an attempt under way ends
    // first. Cancelled here, the package is dropped and the loop aborted.
    auto& done = package.task_->done;
    // Testing the value first means a loop that has already ended costs no wait; a false result
    // from changed() also ends the waiting.
    while (!done.borrow()) {
      auto waiting = done.changed();
      if (!co_await std::move(waiting)) break;
    }
    package.task_.reset();
  }
  const SystemTime at = std::chrono::system_clock::now();
  // Read after the loop has ended, so a package installed by its last attempt is the one reported.
  PackageIdentity identity = package.state_.current_identity();
  const std::uint64_t failures = package.state_.status().consecutive_failures;
  emit_event(package.state_, RefreshEvent::create(RefreshEventType::shutdown, package.source_, std::nullopt,
                                                  std::move(identity), at, at, std::nullopt, failures, std::nullopt));
}

asio::awaitable<error::Result<RefreshOutcome>> RefreshingPackage::refresh_now() const {
  // Not a coroutine: the attempt holds its own copies from here on.
  return refresh_once(source_, options_, state_);
}

RefreshSnapshot RefreshingPackage::snapshot() const {
  RefreshStatus status = state_.status();
  auto last_event = state_.last_event();
  return RefreshSnapshot::of(state_.current_identity(), status, std::move(last_event));
}

}  // namespace vesnar::sdk::refresh
