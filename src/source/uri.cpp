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

std::string_view authority_of(std::string_view location) { return location.substr(0, location.find_first_of("/?#")); }

LocationParts split_user_info(std::string_view location) {
  const std::size_t at = authority_of(location).rfind('@');
  if (at == std::string_view::npos) return LocationParts{std::nullopt, std::string(location)};
  return LocationParts{std::string(location.substr(0, at)), std::string(location.substr(at + 1))};
}

std::string percent_decoded(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? digit(text[i + 1]) : -1;
    const int low = high >= 0 ? digit(text[i + 2]) : -1;
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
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
  const std::string_view authority = authority_of(rest);
  // Whatever a password or token holds as written, an "@" ends up here: a
  // "/", "?" or "#" of its own ends the authority before its "@" does.
  if (rest.substr(authority.size()).find('@') != std::string_view::npos &&
      !(authority.empty() && is_file_scheme(source.substr(0, sep)))) {
    return true;
  }
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find('@') != std::string_view::npos) return true;
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return percent_decoded(host).find('@') != std::string::npos;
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
