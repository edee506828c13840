// sdk::refresh::RefreshingPackage: a long-lived handle that always serves
// the last known good version of a package and keeps it current.
//
// Loading loads the package once (a snapshot of the primary source, or of
// the fallback source when the primary fails), announces it with a first
// event ("loaded" or "fallback_loaded", visible only in the last-event
// summary since nobody can subscribe before the load returns) and, when the
// policy has a period and the source is not pinned to a commit, starts the
// refresh loop (loop.h). Readers ask for the current package, its identity,
// the status or a snapshot; subscribers get refresh events and resolution
// traces (the trace channel is shared by every package it installs, so a
// trace subscription survives refreshes).
//
// One holder owns a refreshing package (the Python wrapper keeps it behind
// an asynchronous mutex). shutdown() consumes it: stops the loop, waits for
// it (a running attempt finishes first), emits a last "shutdown" event and
// drops everything, after which event subscribers see the stream end.
// Destroying it without shutdown aborts the loop wherever it stands (a git
// child is killed, staged trees are deleted) with no event.
//
// Accessors never fail and never wait for a refresh: each holds one
// readers-writer lock only long enough to copy a value. They may be called
// from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "platform/runtime/timer_source.h"
#include "platform/runtime/watch.h"
#include "sdk/options.h"
#include "sdk/package.h"
#include "sdk/refresh/loop.h"
#include "sdk/refresh/policy.h"
#include "sdk/refresh/records.h"
#include "sdk/refresh/state.h"

namespace vesnar::sdk::refresh {

// What a refreshing package takes from outside besides its source: the
// change probe of one source text and the clock of its loop. The defaults
// are production's; tests hand in an in-process probe and a manual clock.
struct RefreshServices {
  SourceProber probe = default_source_prober();
  std::shared_ptr<platform::runtime::TimerSource> timers = platform::runtime::steady_timer_source();
};

class RefreshingPackage {
 public:
  // Loads and starts as described above. Errors: the primary's error,
  // redacted (redacted_error), when there is no fallback (nothing logged,
  // no event, no task); when both fail,
  //   "failed to load package from primary `{}`: {}; fallback `{}` also failed: {}"
  // with both sources redacted. The loop runs on the io_context of the
  // awaiting task.
  static asio::awaitable<error::Result<RefreshingPackage>> load_with_options(std::string source, LoadOptions options,
                                                                            RefreshPolicy policy,
                                                                            RefreshServices services = {});

  RefreshingPackage(RefreshingPackage&& other) noexcept;
  RefreshingPackage& operator=(RefreshingPackage&& other) noexcept;
  RefreshingPackage(const RefreshingPackage&) = delete;
  RefreshingPackage& operator=(const RefreshingPackage&) = delete;
  // Without shutdown: tells the loop to stop and aborts it; no event, no
  // wait.
  ~RefreshingPackage();

  // Sets the shutdown signal, waits for the loop to end (its result
  // ignored), emits the "shutdown" event (the current identity, the
  // status's failure count, both times now) and drops the package. When the
  // wait is cancelled the package is dropped as by the destructor.
  static asio::awaitable<void> shutdown(RefreshingPackage package);

  // One refresh attempt now, exactly as the loop runs it (attempt.h), its
  // error redacted as the status shows it. The awaitable holds its own
  // copies of the source, options and state.
  asio::awaitable<error::Result<RefreshOutcome>> refresh_now() const;

  RefreshStatus status() const { return state_.status(); }
  std::shared_ptr<const Package> current() const { return state_.current(); }
  // Built after the read lock is released.
  PackageIdentity identity() const { return state_.current_identity(); }
  // Three separate reads (status, last event, identity): a refresh may
  // fall between them.
  RefreshSnapshot snapshot() const;
  RefreshEventReceiver subscribe_refresh_events() const { return state_.subscribe_events(); }
  TraceSubscription subscribe_trace_events() const { return state_.trace_channel()->subscribe(); }

  const std::string& source() const { return source_; }
  const LoadOptions& options() const { return options_; }
  const RefreshPolicy& policy() const { return policy_; }
  const RefreshState& state() const { return state_; }
  // Whether a refresh loop was started (and not yet shut down).
  bool has_loop() const { return task_.has_value(); }

 private:
  RefreshingPackage(LoadOptions options, std::string source, RefreshPolicy policy, RefreshState state,
                    platform::runtime::WatchSender<bool> shutdown, std::optional<RefreshLoopTask> task);
  void stop_without_event() noexcept;

  LoadOptions options_;
  std::string source_;  // as given: redacted wherever shown
  RefreshPolicy policy_;
  RefreshState state_;
  std::optional<platform::runtime::WatchSender<bool>> shutdown_;  // empty once moved from
  std::optional<RefreshLoopTask> task_;
};

}  // namespace vesnar::sdk::refresh
