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

// When `message` holds "://" at `at` and the authority after it (the run up
// to the first "/", blank or ASCII control character) holds an "@": the
// length of "://" and of the authority up to its last "@", the user
// information. Otherwise 0. The path is not looked at, so an "@" there is
// not taken for user information.
std::size_t user_info_after(std::string_view message, std::size_t at) {
  if (!message.substr(at).starts_with("://")) return 0;
  const std::size_t start = at + 3;
  std::size_t end = start;
  auto in_authority = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c != '/' && byte > 0x20 && byte != 0x7F;
  };
  while (end < message.size() && in_authority(message[end])) ++end;
  const std::size_t last_at = message.substr(start, end - start).rfind('@');
  return last_at == std::string_view::npos ? 0 : 3 + last_at + 1;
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

std::string redact_source_mentions(std::string_view message, std::span<const std::string> sources) {
  // Each source as given, and the forms a stager derives from it and may
  // quote (git quotes its clone URL: the text after "git+", without the
  // fragment), each replaced by its own redacted form. Only forms that carry
  // user information are searched; longest first, so a form that extends
  // another is replaced whole. Addresses the caller never named (the bases
  // a manifest extends, a base's own bases, origins and URLs derived from
  // any of them, in whatever case) lose their user information below.
  std::vector<std::pair<std::string, std::string>> forms;
  auto add = [&forms](std::string_view form) {
    if (form.empty()) return;
    std::string redacted = redacted_source(form);
    if (redacted != form) forms.emplace_back(std::string(form), std::move(redacted));
  };
  for (const std::string& s : sources) {
    const std::string_view source = s;
    const std::string_view without_fragment = source.substr(0, source.find('#'));
    add(source);
    add(without_fragment);
    if (without_fragment.starts_with("git+")) add(without_fragment.substr(4));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& form : forms) {
      if (message.substr(i).starts_with(form.first)) {
        hit = &form;
        break;
      }
    }
    if (hit) {
      out += hit->second;
      i += hit->first.size();
    } else if (const std::size_t user_info = user_info_after(message, i); user_info > 0) {
      out += "://<redacted>@";
      i += user_info;
    } else {
      out += message[i++];
    }
  }
  return out;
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
