// URI references as the schema loader needs them (RFC 3986): splitting,
// resolution of a reference against a base with dot-segment removal, and
// fragment handling. Works for any scheme, hierarchical ("vesnar://a/b") or
// not ("urn:uuid:..."). No percent-decoding beyond what fragments need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesnar::platform::json_schema::uri {

struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Splits by the generic syntax of RFC 3986 appendix B (never fails).
Parts split(std::string_view reference);

// Resolves `reference` against `base` (RFC 3986 section 5.2). A base
// without a scheme is accepted and merged the same way.
std::string resolve(std::string_view base, std::string_view reference);

// The URI without its fragment, and the fragment (without "#"; empty when none).
std::string_view strip_fragment(std::string_view uri);
std::string_view fragment_of(std::string_view uri);

// Lower-cases the scheme and drops an empty trailing fragment ("#"), so one
// resource has one key.
std::string normalize(std::string_view uri);

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vesnar::platform::json_schema::uri
