// sdk::refresh records: event construction, summaries, snapshots and the
// texts of event types and outcomes.
#include "sdk/refresh/records.h"

#include <utility>

namespace vesnar::sdk::refresh {

// Builds the values through which a refresh is reported: fixed texts for event types and outcomes,
// the full event of an attempt, a short summary of an event, and a snapshot of the status.
// RefreshEvent::create makes the event, RefreshEventSummary::of reduces it, and
// RefreshSnapshot::of can carry that summary next to the identity and status. Nothing here keeps
// state between calls.
std::string_view refresh_event_type_text(RefreshEventType type) noexcept {
  switch (type) {
    case RefreshEventType::loaded: return "loaded";
    case RefreshEventType::fallback_loaded: return "fallback_loaded";
    case RefreshEventType::unchanged: return "unchanged";
    case RefreshEventType::refreshed: return "refreshed";
    case RefreshEventType::failed: return "failed";
    case RefreshEventType::immutable: return "immutable";
    case RefreshEventType::shutdown: return "shutdown";
  }
  return "unknown";
}

std::string_view refresh_outcome_text(RefreshOutcome outcome) noexcept {
  switch (outcome) {
    case RefreshOutcome::unchanged: return "unchanged";
    case RefreshOutcome::refreshed: return "refreshed";
    case RefreshOutcome::immutable: return "immutable";
  }
  // Reached only by a value outside the listed enumerators; with no default case, compilers that
  // check enum switches can point out a newly added one.
  return "unknown";
}

// The source is redacted here but `error` is stored as given, so callers must redact it first, as
// refresh_once does.
RefreshEvent RefreshEvent::create(RefreshEventType type, std::string_view source,
                                  std::optional<PackageIdentity> previous, std::optional<PackageIdentity> current,
                                  SystemTime attempted_at, SystemTime completed_at,
                                  std::optional<RefreshOutcome> outcome, std::uint64_t consecutive_failures,
                                  std::optional<std::string> error) {
  RefreshEvent event;
  // Both instants are nanosecond counts of one clock; their difference is
  // taken without signed overflow, however far apart they lie.
  if (completed_at > attempted_at) {
    const auto later = static_cast<std::uint64_t>(completed_at.time_since_epoch().count());
    const auto earlier = static_cast<std::uint64_t>(attempted_at.time_since_epoch().count());
    // Unsigned subtraction wraps to the true distance even across the epoch: from -5 to 10, the -5
    // becomes 2^64 - 5, and 10 minus that gives 15.
    const std::uint64_t span = later - earlier;
    // A span too large for the signed count is cut to the clock's maximum. When completion is not
    // after the start, this block is skipped and the duration keeps its initial value.
    event.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(SystemTime::duration(
        span > static_cast<std::uint64_t>(SystemTime::duration::max().count()) ? SystemTime::duration::max().count()
                                                                                : static_cast<std::int64_t>(span)));
  }
  event.event_id = random_uuid_v4();
  event.event_type = type;
  event.source = redacted_source(source);
  event.previous = std::move(previous);
  event.current = std::move(current);
  event.attempted_at = attempted_at;
  event.completed_at = completed_at;
  event.outcome = outcome;
  event.consecutive_failures = consecutive_failures;
  event.error = std::move(error);
  return event;
}

RefreshEventSummary RefreshEventSummary::of(const RefreshEvent& event) {
  RefreshEventSummary summary;
  summary.event_id = event.event_id;
  summary.event_type = event.event_type;
  // An event without a current identity, or whose identity has no release id, gives a summary
  // without one.
  if (event.current) summary.release_id = event.current->release_id;
  summary.completed_at = event.completed_at;
  return summary;
}

// The three arguments arrive separately, so it is up to the caller that they describe the same
// moment. The status's current fingerprint is not carried over.
RefreshSnapshot RefreshSnapshot::of(PackageIdentity identity, const RefreshStatus& status,
                                    std::optional<RefreshEventSummary> last_event) {
  RefreshSnapshot snapshot;
  snapshot.identity = std::move(identity);
  snapshot.last_success = status.last_success;
  snapshot.last_attempt = status.last_attempt;
  snapshot.consecutive_failures = status.consecutive_failures;
  snapshot.last_error = status.last_error;
  snapshot.refreshing = status.refreshing;
  snapshot.immutable = status.immutable;
  snapshot.serving_fallback = status.serving_fallback;
  snapshot.last_event = std::move(last_event);
  return snapshot;
}

}  // namespace vesnar::sdk::refresh
