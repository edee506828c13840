// sdk::refresh state: the shared members and event emission.
#include "sdk/refresh/state.h"

#include <utility>
#include <vector>

#include "source/load.h"

namespace vesnar::sdk::refresh {

// Keeps the values that a refreshing package and its refresh attempts share, in one Shared block
// that copies of a RefreshState point to. Readers of the package, the status and the last summary
// get copies taken under that value's own lock, so what they hold stays usable after a
// replacement. emit_event records an event's summary and then broadcasts the event.
SourceProber default_source_prober() {
  return [](std::string source, source::types::SourceOptions options,
            std::optional<source::types::SourceFingerprint> current) {
    return source::load::probe_package_source(std::move(source), std::move(options), std::move(current));
  };
}

RefreshState::Shared::Shared(std::shared_ptr<const Package> package, RefreshStatus initial,
                             std::size_t event_capacity, std::shared_ptr<TraceChannel> channel, SourceProber prober)
    : current(std::move(package)),
      status(std::move(initial)),
      events(event_capacity),
      trace_channel(std::move(channel)),
      probe(std::move(prober)) {}

RefreshState::RefreshState(std::shared_ptr<const Package> current, RefreshStatus status, std::size_t event_capacity,
                           std::shared_ptr<TraceChannel> trace_channel, SourceProber probe)
    : shared_(std::make_shared<Shared>(std::move(current), std::move(status), event_capacity,
                                       std::move(trace_channel), std::move(probe))) {}

std::shared_ptr<const Package> RefreshState::current() const {
  std::shared_lock lock(shared_->current_mutex);
  return shared_->current;
}

std::shared_ptr<const Package> RefreshState::install(std::shared_ptr<const Package> package) const {
  std::unique_lock lock(shared_->current_mutex);
  // After the swap the parameter holds the replaced package and leaves as the return value, so if
  // this was its last owner, its destruction happens at the caller and not under the write lock.
  shared_->current.swap(package);
  return package;
}

RefreshStatus RefreshState::status() const {
  std::shared_lock lock(shared_->status_mutex);
  return shared_->status;
}

std::optional<RefreshEventSummary> RefreshState::last_event() const {
  std::shared_lock lock(shared_->last_event_mutex);
  return shared_->last_event;
}

// The temporary pointer keeps the package alive until identity() returns, even if install()
// replaces it meanwhile.
PackageIdentity RefreshState::current_identity() const {
  // The package is immutable: its identity is built outside the lock.
  return current()->identity();
}

platform::runtime::AsyncMutex& RefreshState::refresh_lock() const { return shared_->refresh_lock; }

RefreshEventReceiver RefreshState::subscribe_events() const { return shared_->events.subscribe(); }

const std::shared_ptr<TraceChannel>& RefreshState::trace_channel() const { return shared_->trace_channel; }

const SourceProber& RefreshState::probe() const { return shared_->probe; }

std::weak_ptr<const void> RefreshState::lifetime() const { return std::shared_ptr<const void>(shared_); }

void emit_event(const RefreshState& state, RefreshEvent event) {
  // Built first because the event is moved into the broadcast below.
  auto summary = RefreshEventSummary::of(event);
  {
    std::unique_lock lock(state.shared_->last_event_mutex);
    state.shared_->last_event = std::move(summary);
  }
  // With the summary stored first, a subscriber that has received the event finds its summary, or
  // one stored later, in last_event().
  state.shared_->events.send(std::move(event));
}

}  // namespace vesnar::sdk::refresh
