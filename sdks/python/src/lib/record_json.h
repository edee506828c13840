// The module's own JSON records of engine values, with snake_case keys,
// before they become Python values. Pure functions of their arguments: no
// Python object is made here, so they can run anywhere (bodies build them
// on runtime workers, without the interpreter lock).
//
// Objects list their keys in sorted order. Every key is always present,
// null standing for an absent value. A time is Unix seconds with the
// fraction, or null when absent or before the epoch.
#pragma once

#include "platform/json/json.h"
#include "sdk/identity.h"
#include "sdk/refresh/records.h"
#include "source/types.h"

namespace vesnar::python {

// {"fingerprint", "immutable", "layers", "loaded_at", "release_id", "source"}.
platform::json::Value package_identity_to_json(const sdk::PackageIdentity& identity);

// {"fingerprint", "immutable", "release_id", "source"}.
platform::json::Value package_layer_identity_to_json(const sdk::PackageLayerIdentity& identity);

// {"kind", "value"} or {"kind": "package_layers", "layers": [...]}.
platform::json::Value source_fingerprint_to_json(const source::types::SourceFingerprint& fingerprint);

// {"consecutive_failures", "current_fingerprint", "immutable", "last_attempt",
//  "last_error", "last_success", "refreshing", "serving_fallback"}.
platform::json::Value refresh_status_to_json(const sdk::refresh::RefreshStatus& status);

// {"attempted_at", "completed_at", "consecutive_failures", "current",
//  "duration_ms" (whole milliseconds, fraction dropped), "error", "event_id"
//  (lower-case hyphenated), "event_type", "outcome", "previous",
//  "schema_version": 1, "sdk": {"language", "name", "version"}, "source"}.
platform::json::Value refresh_event_to_json(const sdk::refresh::RefreshEvent& event);

// {"consecutive_failures", "identity", "immutable", "last_attempt",
//  "last_error", "last_event": null or {"completed_at", "event_id",
//  "event_type", "release_id"}, "last_success", "refreshing",
//  "serving_fallback"}; no "current_fingerprint" (the identity carries it).
platform::json::Value refresh_snapshot_to_json(const sdk::refresh::RefreshSnapshot& snapshot);

}  // namespace vesnar::python
