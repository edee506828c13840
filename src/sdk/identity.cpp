// sdk::identity: identities, release ids and redaction.
#include "sdk/identity.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "platform/text/hex.h"

namespace vesnar::sdk {

namespace fp = source::types;

namespace {

bool is_release_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
}

JsonValue optional_fingerprint_json(const std::optional<fp::SourceFingerprint>& fingerprint) {
  return fingerprint ? source_fingerprint_to_json(*fingerprint) : JsonValue(nullptr);
}

JsonValue optional_text_json(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

}  // namespace

std::string stable_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return platform::text::hex_encode(std::span<const unsigned char>(digest, length));
}

std::string release_id_from_http_validator(std::string_view validator) {
  const std::size_t at = validator.find("sha256:");
  if (at != std::string_view::npos) {
    std::size_t end = at;
    while (end < validator.size() && is_release_char(validator[end])) ++end;
    if (end - at >= 8) return std::string(validator.substr(at, end - at));
  }
  return "http:" + stable_hash(validator);
}

std::string release_id_from_fingerprint(const fp::SourceFingerprint& fingerprint) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, fp::SourceFingerprint::GitCommit>) {
          return "git:" + kind.value;
        } else if constexpr (std::is_same_v<K, fp::SourceFingerprint::HttpValidator>) {
          return release_id_from_http_validator(kind.value);
        } else if constexpr (std::is_same_v<K, fp::SourceFingerprint::ContentHash>) {
          return kind.value;
        } else {
          std::string joined;
          for (std::size_t i = 0; i < kind.layers.size(); ++i) {
            if (i) joined += '\n';
            joined += release_id_from_fingerprint(kind.layers[i]);
          }
          return "layers:" + stable_hash(joined);
        }
      },
      fingerprint.kind);
}

JsonValue source_fingerprint_to_json(const fp::SourceFingerprint& fingerprint) {
  return std::visit(
      [](const auto& kind) -> JsonValue {
        using K = std::decay_t<decltype(kind)>;
        JsonValue out = JsonValue::object();
        if constexpr (std::is_same_v<K, fp::SourceFingerprint::PackageLayers>) {
          JsonValue layers = JsonValue::array();
          for (const auto& layer : kind.layers) layers.push_back(source_fingerprint_to_json(layer));
          out["kind"] = "package_layers";
          out["layers"] = std::move(layers);
        } else {
          if constexpr (std::is_same_v<K, fp::SourceFingerprint::GitCommit>) out["kind"] = "git_commit";
          if constexpr (std::is_same_v<K, fp::SourceFingerprint::HttpValidator>) out["kind"] = "http_validator";
          if constexpr (std::is_same_v<K, fp::SourceFingerprint::ContentHash>) out["kind"] = "content_hash";
          out["value"] = kind.value;
        }
        return out;
      },
      fingerprint.kind);
}

JsonValue system_time_to_unix_seconds(std::optional<SystemTime> time) {
  if (!time) return nullptr;
  const auto since = time->time_since_epoch();
  if (since < SystemTime::duration::zero()) return nullptr;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

PackageLayerIdentity PackageLayerIdentity::from_layer(const fp::SourceLayer& layer) {
  PackageLayerIdentity out;
  out.source = redacted_source(layer.source);
  out.fingerprint = layer.fingerprint;
  if (layer.fingerprint) out.release_id = release_id_from_fingerprint(*layer.fingerprint);
  out.immutable = layer.immutable;
  return out;
}

JsonValue PackageLayerIdentity::to_json() const {
  JsonValue out = JsonValue::object();
  out["fingerprint"] = optional_fingerprint_json(fingerprint);
  out["immutable"] = immutable;
  out["releaseId"] = optional_text_json(release_id);
  out["source"] = source;
  return out;
}

JsonValue PackageIdentity::to_json() const {
  JsonValue out = JsonValue::object();
  JsonValue layer_list = JsonValue::array();
  for (const PackageLayerIdentity& layer : layers) layer_list.push_back(layer.to_json());
  out["fingerprint"] = optional_fingerprint_json(fingerprint);
  out["immutable"] = immutable;
  out["layers"] = std::move(layer_list);
  out["loadedAt"] = system_time_to_unix_seconds(loaded_at);
  out["releaseId"] = optional_text_json(release_id);
  out["source"] = source;
  return out;
}

JsonValue SdkIdentity::to_json() const {
  JsonValue out = JsonValue::object();
  out["language"] = language;
  out["name"] = name;
  out["version"] = version;
  return out;
}

}  // namespace vesnar::sdk
