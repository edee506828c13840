// The module's JSON records of identities, fingerprints and refreshing
// packages.
#include "record_json.h"

#include <cstdint>

namespace vesnar::python {
namespace {

using platform::json::Value;

Value optional_fingerprint(const std::optional<source::types::SourceFingerprint>& fingerprint) {
  return fingerprint ? source_fingerprint_to_json(*fingerprint) : Value(nullptr);
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value optional_identity(const std::optional<sdk::PackageIdentity>& identity) {
  return identity ? package_identity_to_json(*identity) : Value(nullptr);
}

Value time_json(std::optional<sdk::SystemTime> time) { return sdk::system_time_to_unix_seconds(time); }

Value event_type_json(sdk::refresh::RefreshEventType type) {
  return std::string(sdk::refresh::refresh_event_type_text(type));
}

}  // namespace

Value source_fingerprint_to_json(const source::types::SourceFingerprint& fingerprint) {
  // The engine's own fingerprint record already has this shape.
  return sdk::source_fingerprint_to_json(fingerprint);
}

Value package_layer_identity_to_json(const sdk::PackageLayerIdentity& identity) {
  Value out = Value::object();
  out["fingerprint"] = optional_fingerprint(identity.fingerprint);
  out["immutable"] = identity.immutable;
  out["release_id"] = optional_text(identity.release_id);
  out["source"] = identity.source;
  return out;
}

Value package_identity_to_json(const sdk::PackageIdentity& identity) {
  Value layers = Value::array();
  for (const sdk::PackageLayerIdentity& layer : identity.layers) layers.push_back(package_layer_identity_to_json(layer));
  Value out = Value::object();
  out["fingerprint"] = optional_fingerprint(identity.fingerprint);
  out["immutable"] = identity.immutable;
  out["layers"] = std::move(layers);
  out["loaded_at"] = time_json(identity.loaded_at);
  out["release_id"] = optional_text(identity.release_id);
  out["source"] = identity.source;
  return out;
}

namespace {

// The members a status and a snapshot share, under the same keys.
template <typename Record>
Value refresh_state_json(const Record& record) {
  Value out = Value::object();
  out["consecutive_failures"] = record.consecutive_failures;
  out["immutable"] = record.immutable;
  out["last_attempt"] = time_json(record.last_attempt);
  out["last_error"] = optional_text(record.last_error);
  out["last_success"] = time_json(record.last_success);
  out["refreshing"] = record.refreshing;
  out["serving_fallback"] = record.serving_fallback;
  return out;
}

}  // namespace

Value refresh_status_to_json(const sdk::refresh::RefreshStatus& status) {
  Value out = refresh_state_json(status);
  out["current_fingerprint"] = optional_fingerprint(status.current_fingerprint);
  return out;
}

Value refresh_event_to_json(const sdk::refresh::RefreshEvent& event) {
  Value out = Value::object();
  out["attempted_at"] = time_json(event.attempted_at);
  out["completed_at"] = time_json(event.completed_at);
  out["consecutive_failures"] = event.consecutive_failures;
  out["current"] = optional_identity(event.current);
  // The engine never stores a negative duration; floor to whole milliseconds.
  const std::int64_t nanos = event.duration.count();
  out["duration_ms"] = nanos > 0 ? static_cast<std::uint64_t>(nanos) / 1'000'000u : std::uint64_t{0};
  out["error"] = optional_text(event.error);
  out["event_id"] = event.event_id_text();
  out["event_type"] = event_type_json(event.event_type);
  out["outcome"] = event.outcome ? Value(std::string(sdk::refresh::refresh_outcome_text(*event.outcome)))
                                 : Value(nullptr);
  out["previous"] = optional_identity(event.previous);
  out["schema_version"] = 1;
  out["sdk"] = event.sdk.to_json();
  out["source"] = event.source;
  return out;
}

Value refresh_snapshot_to_json(const sdk::refresh::RefreshSnapshot& snapshot) {
  Value last_event(nullptr);
  if (snapshot.last_event) {
    const sdk::refresh::RefreshEventSummary& summary = *snapshot.last_event;
    last_event = Value::object();
    last_event["completed_at"] = time_json(summary.completed_at);
    last_event["event_id"] = sdk::uuid_text(summary.event_id);
    last_event["event_type"] = event_type_json(summary.event_type);
    last_event["release_id"] = optional_text(summary.release_id);
  }
  Value out = refresh_state_json(snapshot);
  out["identity"] = package_identity_to_json(snapshot.identity);
  out["last_event"] = std::move(last_event);
  return out;
}

}  // namespace vesnar::python
