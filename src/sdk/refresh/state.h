// sdk::refresh state: what a refreshing package shares with its refresh
// loop and with every refresh attempt.
//
// A RefreshState is a handle: copies share one set of members (the current
// package, the status, the refresh lock, the event sender, the last-event
// summary, the trace channel and the change probe). It lives as long as its
// last copy: the refreshing package and, while it runs, the loop.
//
// Locks: the refresh lock (an asynchronous FIFO mutex) is held for a whole
// attempt. The current package, the status and the summary each sit behind
// a plain readers-writer lock held only to copy or replace a value, never
// across a wait and never two at once; the lock order is the refresh lock,
// then one of those. Readers (resolutions, status, identity, snapshot) are
// therefore never held up by a probe or a reload.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "platform/log/log.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mutex.h"
#include "sdk/options.h"
#include "sdk/package.h"
#include "sdk/refresh/records.h"
#include "source/types.h"

namespace vesnar::sdk::refresh {

// Where every record of a refreshing package goes; each one carries the
// field "source" (the redacted primary source).
inline constexpr platform::log::Target kLog{"vesnar::sdk::refresh"};

// Asks one source text whether it changed since `current`, without staging
// it: source::load::probe_package_source in production. The awaitable it
// returns must not refer to the function object itself.
using SourceProber = std::function<asio::awaitable<error::Result<source::types::SourceProbe>>(
    std::string source, source::types::SourceOptions options,
    std::optional<source::types::SourceFingerprint> current)>;

// source::load::probe_package_source.
SourceProber default_source_prober();

using RefreshEventReceiver = platform::runtime::BroadcastReceiver<RefreshEvent>;

class RefreshState {
 public:
  // A state serving `current` with `status`, an event channel retaining
  // `event_capacity` events (0 is raised to 1), no last event yet, and the
  // shared trace channel every installed package gets.
  RefreshState(std::shared_ptr<const Package> current, RefreshStatus status, std::size_t event_capacity,
               std::shared_ptr<TraceChannel> trace_channel, SourceProber probe);

  // The package being served (a shared hold: it stays usable after a
  // refresh replaced it).
  std::shared_ptr<const Package> current() const;

  // Replaces the package being served and returns the one it replaced, so
  // that the caller decides where the old one is released.
  std::shared_ptr<const Package> install(std::shared_ptr<const Package> package) const;

  // A copy of the status.
  RefreshStatus status() const;

  // Runs `edit(RefreshStatus&)` under the status write lock; `edit` must not
  // wait or take another lock.
  template <typename Edit>
  void update_status(Edit&& edit) const;

  // The summary of the last event emitted; absent before the first.
  std::optional<RefreshEventSummary> last_event() const;

  // The identity of the package being served. Never fails.
  PackageIdentity current_identity() const;

  // Lets one attempt run at a time.
  platform::runtime::AsyncMutex& refresh_lock() const;

  // A receiver of the events emitted from now on.
  RefreshEventReceiver subscribe_events() const;

  const std::shared_ptr<TraceChannel>& trace_channel() const;
  const SourceProber& probe() const;

  // Expires when the last copy of this state is gone (for tests that show
  // nothing keeps a state alive).
  std::weak_ptr<const void> lifetime() const;

 private:
  friend void emit_event(const RefreshState& state, RefreshEvent event);

  struct Shared {
    Shared(std::shared_ptr<const Package> package, RefreshStatus initial, std::size_t event_capacity,
           std::shared_ptr<TraceChannel> channel, SourceProber prober);

    mutable std::shared_mutex current_mutex;
    std::shared_ptr<const Package> current;
    mutable std::shared_mutex status_mutex;
    RefreshStatus status;
    mutable std::shared_mutex last_event_mutex;
    std::optional<RefreshEventSummary> last_event;
    platform::runtime::AsyncMutex refresh_lock;
    platform::runtime::BroadcastSender<RefreshEvent> events;
    std::shared_ptr<TraceChannel> trace_channel;
    SourceProber probe;
  };
  std::shared_ptr<Shared> shared_;
};

template <typename Edit>
void RefreshState::update_status(Edit&& edit) const {
  std::unique_lock lock(shared_->status_mutex);
  edit(shared_->status);
}

// Replaces the last-event summary with the event's, then broadcasts the
// event (discarded when nobody subscribes; the summary stays). The summary
// lock is released before the broadcast. Never fails, never waits.
void emit_event(const RefreshState& state, RefreshEvent event);

}  // namespace vesnar::sdk::refresh
