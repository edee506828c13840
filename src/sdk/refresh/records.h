// sdk::refresh records: what a refreshing package reports about itself.
//
// RefreshStatus is one record any caller can copy at any moment; who writes
// which field is the load, the refresh attempt and nothing else (see
// refreshing_package.h and attempt.h). RefreshEvent is one entry of the
// history broadcast to subscribers; the last one emitted also survives as a
// RefreshEventSummary. RefreshSnapshot is what one snapshot call returns.
//
// All times are instants of the system clock. Records are plain values,
// safe to copy across threads; building them never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/identity.h"
#include "sdk/uuid.h"
#include "source/types.h"

namespace vesnar::sdk::refresh {

struct RefreshStatus {
  // The installed package's fingerprint as last known: the package's own
  // after a load or reload, the pinned one a probe reported after an
  // "immutable" outcome.
  std::optional<source::types::SourceFingerprint> current_fingerprint;
  std::optional<SystemTime> last_success;  // load time of the latest package installed
  std::optional<SystemTime> last_attempt;  // start of the latest attempt
  // Failed attempts since the last successful reload; saturating. Only a
  // "refreshed" outcome resets it.
  std::uint64_t consecutive_failures = 0;
  // Message of the latest failure (redacted); only "refreshed" clears it.
  std::optional<std::string> last_error;
  bool refreshing = false;  // an attempt holds the refresh lock
  bool immutable = false;   // the installed package is pinned to a commit
  bool serving_fallback = false;

  friend bool operator==(const RefreshStatus&, const RefreshStatus&) = default;
};

enum class RefreshEventType { loaded, fallback_loaded, unchanged, refreshed, failed, immutable, shutdown };

// "loaded", "fallback_loaded", "unchanged", "refreshed", "failed",
// "immutable" or "shutdown".
std::string_view refresh_event_type_text(RefreshEventType type) noexcept;

// How an attempt that did not fail ended.
enum class RefreshOutcome { unchanged, refreshed, immutable };

// "unchanged", "refreshed" or "immutable".
std::string_view refresh_outcome_text(RefreshOutcome outcome) noexcept;

struct RefreshEvent {
  Uuid event_id{};  // random, version 4
  RefreshEventType event_type = RefreshEventType::loaded;
  std::string source;                       // the primary source, redacted
  std::optional<PackageIdentity> previous;  // only in "refreshed" events
  std::optional<PackageIdentity> current;
  SystemTime attempted_at{};
  SystemTime completed_at{};
  std::chrono::nanoseconds duration{0};  // completed_at - attempted_at, never negative
  std::optional<RefreshOutcome> outcome;
  std::uint64_t consecutive_failures = 0;
  std::optional<std::string> error;
  SdkIdentity sdk;

  // Draws a fresh event id, redacts `source`, stores the rest unchanged
  // and computes the duration (zero when completed_at lies before
  // attempted_at, as when the clock was set back).
  static RefreshEvent create(RefreshEventType type, std::string_view source, std::optional<PackageIdentity> previous,
                             std::optional<PackageIdentity> current, SystemTime attempted_at, SystemTime completed_at,
                             std::optional<RefreshOutcome> outcome, std::uint64_t consecutive_failures,
                             std::optional<std::string> error);

  // The lower-case hyphenated form of event_id.
  std::string event_id_text() const { return uuid_text(event_id); }
};

// What the refresh state keeps of the last event emitted.
struct RefreshEventSummary {
  Uuid event_id{};
  RefreshEventType event_type = RefreshEventType::loaded;
  // The release id of the event's current identity; absent when the event
  // has no current identity or that identity has none.
  std::optional<std::string> release_id;
  SystemTime completed_at{};

  static RefreshEventSummary of(const RefreshEvent& event);

  friend bool operator==(const RefreshEventSummary&, const RefreshEventSummary&) = default;
};

// One snapshot call: the installed package's identity, the status without
// its current fingerprint, and the last event's summary.
struct RefreshSnapshot {
  PackageIdentity identity;
  std::optional<SystemTime> last_success;
  std::optional<SystemTime> last_attempt;
  std::uint64_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  bool refreshing = false;
  bool immutable = false;
  bool serving_fallback = false;
  std::optional<RefreshEventSummary> last_event;

  static RefreshSnapshot of(PackageIdentity identity, const RefreshStatus& status,
                            std::optional<RefreshEventSummary> last_event);
};

}  // namespace vesnar::sdk::refresh
