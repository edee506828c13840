// source::uri: the source address parser.
#include "source/uri.h"

namespace vesnar::source::uri {

error::Result<std::optional<SourceUri>> SourceUri::parse(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::optional<SourceUri>{};
  const std::string_view scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  if (scheme.empty() || rest.empty()) return error::failf("package source URI is invalid: {}", text);
  const std::size_t hash = rest.find('#');
  if (hash == 0) return error::failf("package source URI is invalid: {}", text);
  SourceUri out;
  out.location = std::string(rest.substr(0, hash));
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    const std::size_t colon = fragment.find(':');
    const std::string_view reference = fragment.substr(0, colon);
    if (!reference.empty()) out.reference = std::string(reference);
    if (colon != std::string_view::npos && colon + 1 < fragment.size()) {
      out.subdir = std::string(fragment.substr(colon + 1));
    }
  }
  out.scheme = std::string(scheme);
  for (char& c : out.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::optional<SourceUri>(std::move(out));
}

LocationParts split_user_info(std::string_view location) {
  const std::string_view authority = location.substr(0, location.find('/'));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return LocationParts{std::nullopt, std::string(location)};
  return LocationParts{std::string(authority.substr(0, at)), std::string(location.substr(at + 1))};
}

bool user_info_is_ambiguous(std::string_view source) {
  const std::size_t sep = source.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view rest = source.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    return authority.substr(0, at).find_first_of("#?@") != std::string_view::npos;
  }
  const std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (after.find('@') == std::string_view::npos) return false;
  if (authority.find_first_of("#?") != std::string_view::npos) return true;
  // A password holding a "/" then a "#" ("alice:12/34#x@host/repo.git#main",
  // its digits read as a port): the "@" and the real host and path land in
  // the fragment, which then holds an "@" followed by a second "#", or, after
  // an authority with a port, a ref holding an "@" followed by a "/". A ref
  // such as "team@corp/feature" after a plain host stays a ref.
  const std::size_t hash = after.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = after.substr(hash + 1);
    const std::size_t fragment_at = fragment.find('@');
    if (fragment_at != std::string_view::npos && fragment.find('#', fragment_at) != std::string_view::npos) return true;
    const std::string_view reference = fragment.substr(0, fragment.find(':'));
    const std::size_t ref_at = reference.find('@');
    if (ref_at != std::string_view::npos && reference.find('/', ref_at) != std::string_view::npos &&
        authority.find(':') != std::string_view::npos) {
      return true;
    }
  }
  // A user name and password cut at a "/" of either.
  const std::size_t path_at = after.substr(0, hash).find('@');
  if (path_at != std::string_view::npos && rest.substr(0, slash + path_at).find(':') != std::string_view::npos) {
    return true;
  }
  // Else the authority must be a host, [v6 host], host:port or [v6 host]:port.
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return true;
  }
  const std::size_t colon = authority.find(':', host_end);
  if (colon == std::string_view::npos) return false;
  return authority.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos;
}

std::string redacted_source(std::string_view source) {
  const std::size_t sep = source.find("://");
  if (sep == std::string_view::npos) return std::string(source);
  const std::string_view rest = source.substr(sep + 3);
  const std::size_t last_at = rest.rfind('@');
  if (last_at == std::string_view::npos) return std::string(source);
  std::string out(source.substr(0, sep));
  out += "://<redacted>@";
  out += rest.substr(last_at + 1);
  return out;
}

}  // namespace vesnar::source::uri
