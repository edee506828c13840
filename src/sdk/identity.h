// sdk::identity: what a loaded package says about itself: its redacted
// source, release id, fingerprint, load time, pinning and layers; the
// constant identity of this engine; and the small pure services behind
// them: release ids, fingerprint JSON, source redaction and Unix seconds.
//
// Everything here is a pure function of its arguments: it never fails,
// blocks or takes a lock.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "source/types.h"
#include "source/uri.h"

namespace vesnar::sdk {

using JsonValue = platform::json::Value;
using SystemTime = std::chrono::system_clock::time_point;

// The engine's version, as the module's version function and the HTTPS user
// agent give it.
inline constexpr std::string_view kEngineVersion = "0.1.0-alpha.8";

struct PackageLayerIdentity {
  std::string source;  // redacted
  std::optional<source::types::SourceFingerprint> fingerprint;
  std::optional<std::string> release_id;  // present exactly when fingerprint is
  bool immutable = false;

  // Source redacted, fingerprint copied with its release id, flag copied.
  static PackageLayerIdentity from_layer(const source::types::SourceLayer& layer);

  // {"fingerprint", "immutable", "releaseId", "source"}; null when absent.
  JsonValue to_json() const;
};

struct PackageIdentity {
  std::string source;  // redacted
  std::optional<source::types::SourceFingerprint> fingerprint;
  std::optional<std::string> release_id;  // present exactly when fingerprint is
  SystemTime loaded_at;
  bool immutable = false;
  std::vector<PackageLayerIdentity> layers;

  // {"fingerprint", "immutable", "layers", "loadedAt", "releaseId", "source"}.
  JsonValue to_json() const;
};

// The constant identity of the engine that produced a record.
struct SdkIdentity {
  std::string name = "vesnar";
  std::string version = std::string(kEngineVersion);
  std::string language = "c++";

  // {"language", "name", "version"}.
  JsonValue to_json() const;
};

// {"kind": "git_commit" | "http_validator" | "content_hash", "value": text},
// or {"kind": "package_layers", "layers": [...]} with each contained
// fingerprint converted the same way.
JsonValue source_fingerprint_to_json(const source::types::SourceFingerprint& fingerprint);

// "git:" + commit; an HTTP validator by release_id_from_http_validator; a
// content hash unchanged; layers "layers:" + stable_hash of the layers'
// release ids joined by "\n".
std::string release_id_from_fingerprint(const source::types::SourceFingerprint& fingerprint);

// The run of ASCII letters, digits and ":" that starts at the first
// "sha256:" when at least one such character follows it; otherwise "http:"
// + stable_hash(validator).
//   release_id_from_http_validator("etag:\"sha256:ab12\"") == "sha256:ab12"
std::string release_id_from_http_validator(std::string_view validator);

// SHA-256 of the bytes in 64 lower-case hexadecimal digits.
std::string stable_hash(std::string_view bytes);

// A text with "://" followed somewhere later by "@": the text before "://",
// "://<redacted>@" and what follows the last "@"; any other text unchanged
// (source::uri::redacted_source, which the layer provenance uses too).
//   redacted_source("git+https://user:tok@host/repo#main") == "git+https://<redacted>@host/repo#main"
//   redacted_source("/srv/pkg@2") == "/srv/pkg@2"
using source::uri::redacted_source;

// Sources quoted in a message redacted, and every other address in it
// without user information (source::uri::redact_source_mentions, which the
// source loads use on their failures before escaping them).
//   redact_source_mentions("escapes: git+file://al:pw@localhost/r#main", {})
//       == "escapes: git+file://<redacted>@localhost/r#main"
using source::uri::redact_source_mentions;

// Unix seconds with fraction; null for no time or a time before the epoch.
JsonValue system_time_to_unix_seconds(std::optional<SystemTime> time);

}  // namespace vesnar::sdk
