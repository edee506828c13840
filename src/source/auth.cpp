// source::auth: scoped bearer tokens and archive URL normalisation.
#include "source/auth.h"

#include <algorithm>
#include <vector>

#include "platform/text/white_space.h"
#include "source/uri.h"

namespace vesnar::source::auth {

namespace {

// Changes A to Z and nothing else, whatever the locale, so UTF-8 bytes in a URL come through
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// One path segment that names the current ("." or %2e) or the parent
// directory (".." in any mix with %2e).
bool is_dot_segment(std::string_view segment, std::size_t dots) {
  // Takes off `dots` dots, each spelled "." or "%2e", then requires nothing to be left. With dots
  // = 2, "%2E." matches; "..." leaves a dot over and "." runs out in the second round, so both
  // fail.
  for (std::size_t i = 0; i < dots; ++i) {
    if (segment.starts_with('.')) {
      segment.remove_prefix(1);
    } else if (starts_with_ignoring_ascii_case(segment, "%2e")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
  }
  return segment.empty();
}

// A normalised URL with the "." and ".." segments of its path resolved, as
// the request will reach the server: the client resolves them, and servers
// decode %2e before they do. The query and fragment stay as they are.
std::string resolve_dot_segments(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const std::size_t slash = url.find_first_of("/?#", sep + 3);
  if (slash == std::string::npos || url[slash] != '/') return url;
  const std::size_t path_end = std::min(url.find_first_of("?#", slash), url.size());
  std::string_view path = std::string_view(url).substr(slash + 1, path_end - slash - 1);
  // A stack of views into `url`: a name is pushed and ".." pops. For /org/a/../../x it holds org,
  // then org and a, then org, then nothing, then x, which gives /x.
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  for (;;) {
    const std::size_t next = path.find('/');
    const std::string_view segment = path.substr(0, next);
    const bool last = next == std::string_view::npos;
    trailing_slash = false;
    if (is_dot_segment(segment, 2)) {
      // At the root ".." has nothing to remove and is dropped, so /../x becomes /x.
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else if (is_dot_segment(segment, 1)) {
      trailing_slash = last;
    } else {
      // Empty segments are kept, so a double slash survives, and a following ".." removes just the
      // empty one: /a//.. becomes /a/.
      kept.push_back(segment);
    }
    if (last) break;
    path.remove_prefix(next + 1);
  }
  std::string out = url.substr(0, slash + 1);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A final dot segment names a directory, so /a/b/.. becomes /a/. With nothing kept the output
  // already ends in the root's slash, and another would make "//".
  if (trailing_slash && !kept.empty()) out += '/';
  out += std::string_view(url).substr(path_end);
  return out;
}

}  // namespace

std::string normalize_archive_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::string_view after = url.substr(sep + 3);
  const std::size_t slash = after.find_first_of("/?#");
  const std::string_view authority_text = after.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
  std::string authority = ascii_lowercase(authority_text);
  // The colon is part of the test, so host:8443 keeps its port.
  if (!authority.empty() && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  std::string out = ascii_lowercase(url.substr(0, sep));
  out += "://";
  out += authority;
  out += path;
  return out;
}

std::string archive_origin(std::string_view url) {
  std::string normalized = normalize_archive_url(url);
  const std::size_t sep = normalized.find("://");
  if (sep == std::string::npos) return normalized;
  const std::size_t slash = normalized.find_first_of("/?#", sep + 3);
  if (slash != std::string::npos) normalized.resize(slash);
  // User information is a credential, not part of where a request goes:
  // the origin names the server alone, and messages show it.
  return normalized.substr(0, sep + 3) + uri::split_user_info(std::string_view(normalized).substr(sep + 3)).location;
}

bool is_sendable_token(std::string_view token) {
  // Works whether char is signed or not: a byte from 0x80 up is either negative or above 0x7E. An
  // empty token passes, so with_prefix tests for that itself.
  return std::ranges::all_of(token, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

error::Result<std::string> normalize_token_prefix(std::string_view prefix) {
  if (prefix.empty()) return error::failf("package token prefix must start with https://: {}", prefix);
  if (platform::text::contains_white_space(prefix)) {
    return error::failf("package token prefix contains whitespace: {}", prefix);
  }
  if (prefix.find('=') != std::string_view::npos) {
    return error::failf("package token prefix contains `=`: {}; prefixes are path prefixes only", prefix);
  }
  if (prefix.find_first_of("?#") != std::string_view::npos) {
    return error::failf("package token prefix must not carry a query or fragment: {}", prefix);
  }
  if (prefix.size() <= 8 || !starts_with_ignoring_ascii_case(prefix, "https://")) {
    return error::failf("package token prefix must start with https://: {}", prefix);
  }
  std::string normalized = normalize_archive_url(prefix);
  while (normalized.ends_with('/')) normalized.pop_back();
  return normalized;
}

error::Result<ScopedBearerTokens> ScopedBearerTokens::with_prefix(ScopedBearerTokens set, std::string_view prefix,
                                                                  std::string token) {
  auto normalized = normalize_token_prefix(prefix);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  for (const Pair& pair : set.pairs_) {
    if (pair.first == *normalized) return error::failf("duplicate package token prefix: {}", *normalized);
  }
  if (token.empty()) return error::failf("package token for prefix {} is empty", *normalized);
  if (!is_sendable_token(token)) {
    return error::failf("package token for prefix {} {}", *normalized, kUnsendableToken);
  }
  set.pairs_.emplace_back(std::move(*normalized), std::move(token));
  return set;
}

std::optional<std::string> ScopedBearerTokens::token_for(std::string_view url) const {
  const Pair* best = match(url);
  if (!best) return std::nullopt;
  // Copied out, so the caller's token does not depend on the set staying alive, unlike the pointer
  // from match.
  return best->second;
}

const ScopedBearerTokens::Pair* ScopedBearerTokens::match(std::string_view url) const {
  // Matched against the path the request reaches, so ".." cannot carry a
  // token out of its prefix.
  const std::string normalized = resolve_dot_segments(normalize_archive_url(url));
  const Pair* best = nullptr;
  for (const Pair& pair : pairs_) {
    const std::string& prefix = pair.first;
    const bool matches = normalized == prefix ||
                         (normalized.size() > prefix.size() && normalized.starts_with(prefix) &&
                          normalized[prefix.size()] == '/');
    // ">=": among equally long prefixes the later pair wins.
    if (matches && (!best || prefix.size() >= best->first.size())) best = &pair;
  }
  return best;
}

}  // namespace vesnar::source::auth
