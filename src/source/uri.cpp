// source::uri: the source address parser.
#include "source/uri.h"

#include <algorithm>
#include <utility>
#include <vector>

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

namespace {

// Whether the text before "://" names a local path's address: "file" or
// "git+file", in any case.
bool is_file_scheme(std::string_view scheme) {
  auto lowered_equals = [scheme](std::string_view name) {
    return scheme.size() == name.size() && std::equal(scheme.begin(), scheme.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  return lowered_equals("file") || lowered_equals("git+file");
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

}  // namespace

bool user_info_is_ambiguous(std::string_view source) {
  const std::size_t sep = source.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view rest = source.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find_first_of("#?@") != std::string_view::npos) {
    return true;
  }
  if (after.find('@') == std::string_view::npos) return false;
  if (at == std::string_view::npos && authority.find_first_of("#?") != std::string_view::npos) return true;
  // User information cut at a "/" of its own: a token alone
  // ("TOKN/abc@host/repo.git"), a password after a user name ("alice:p@ss/
  // word@host"), an e-mail user name's token ("me@corp.example:AbC/dEf@host").
  // Its tail and its last "@" land in the path, where nothing tells them from
  // a path's own "@".
  const std::size_t hash = after.find('#');
  if (after.substr(0, hash).find('@') != std::string_view::npos &&
      !(authority.empty() && is_file_scheme(source.substr(0, sep)))) {
    return true;
  }
  // A password holding a "/" then a "#" ("alice:12/34#x@host/repo.git#main",
  // its digits read as a port): the "@" and the real host and path land in
  // the fragment, which then holds an "@" followed by a second "#", or, after
  // a host with a port, a ref holding an "@" followed by a "/". A ref such as
  // "team@corp/feature" after a plain host stays a ref.
  const std::string_view host = authority.substr(at == std::string_view::npos ? 0 : at + 1);
  if (hash != std::string_view::npos) {
    const std::string_view fragment = after.substr(hash + 1);
    const std::size_t fragment_at = fragment.find('@');
    if (fragment_at != std::string_view::npos && fragment.find('#', fragment_at) != std::string_view::npos) return true;
    const std::string_view reference = fragment.substr(0, fragment.find(':'));
    const std::size_t ref_at = reference.find('@');
    if (ref_at != std::string_view::npos && reference.find('/', ref_at) != std::string_view::npos &&
        host.find(':') != std::string_view::npos) {
      return true;
    }
  }
  // User information delimited by the authority's last "@" leaves the host
  // after it as written, whatever its port looks like
  // (git+ssh://git@host:org/repo.git).
  if (at != std::string_view::npos) return false;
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

}  // namespace vesnar::source::uri
