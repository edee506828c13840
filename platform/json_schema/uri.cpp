// RFC 3986 reference resolution for schema identifiers.
#include "platform/json_schema/uri.h"

#include <cctype>

namespace vesnar::platform::json_schema::uri {
namespace {

// The first character must be a letter; digits, '+', '-' and '.' count only after it. The casts
// matter because std::isalpha and std::isdigit have undefined behaviour for a negative char.
bool is_scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  // Input is consumed from the front while finished segments collect in out, so a ".." can undo
  // the segment written last. "/a/b/../c" writes "/a" and "/b", drops "/b" at "/../", then writes
  // "/c", giving "/a/c".
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two of the three characters go, so the second slash stays to open the next segment. "/../"
      // loses three of its four for the same reason.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      if (input == "/..") {
        input = "/";
      } else {
        input.remove_prefix(3);
      }
      auto slash = out.rfind('/');
      // With no slash left in out everything is erased, so surplus ".." segments stop at the root:
      // "/../a" becomes "/a".
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash. Starting on it would find that same slash, consume
      // nothing and loop forever.
      std::size_t start = input.front() == '/' ? 1 : 0;
      std::size_t next = input.find('/', start);
      if (next == std::string_view::npos) next = input.size();
      out.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return out;
}

// The reference replaces what follows the last slash of the base path: "/a/b" with "c" gives
// "/a/c". A base with an authority and no path gets a slash, or "c" would run into the host. Dot
// segments may remain; resolve removes them.
std::string merge(const Parts& base, std::string_view ref_path) {
  std::string out;
  if (base.authority && base.path.empty()) {
    out.push_back('/');
  } else if (auto slash = base.path.rfind('/'); slash != std::string_view::npos) {
    out.append(base.path.substr(0, slash + 1));
  }
  out.append(ref_path);
  return out;
}

std::string compose(const std::optional<std::string_view>& scheme, const std::optional<std::string>& authority,
                    std::string_view path, const std::optional<std::string_view>& query,
                    const std::optional<std::string_view>& fragment) {
  // A component that is present but empty still writes its delimiter, so "a?" and "a" stay
  // distinct.
  std::string out;
  if (scheme) {
    out.append(*scheme);
    out.push_back(':');
  }
  if (authority) {
    out.append("//");
    out.append(*authority);
  }
  out.append(path);
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

}  // namespace

Parts split(std::string_view s) {
  Parts p;
  // The order of the cuts matters: "a#b?c" has the fragment "b?c" and no query, and a slash inside
  // a query cannot end up in the path. The parts are views into the caller's text, which must
  // outlive them.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // The scan stops at the first character a scheme cannot hold, so "a/b:c" has no scheme, while
  // "urn:uuid:1" splits into "urn" and the path "uuid:1".
  std::size_t i = 0;
  while (i < s.size() && is_scheme_char(s[i], i == 0)) ++i;
  if (i > 0 && i < s.size() && s[i] == ':') {
    p.scheme = s.substr(0, i);
    s.remove_prefix(i + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto end = s.find('/');
    if (end == std::string_view::npos) end = s.size();
    p.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  p.path = s;
  return p;
}

std::string resolve(std::string_view base_text, std::string_view ref_text) {
  Parts r = split(ref_text);
  Parts b = split(base_text);
  std::optional<std::string_view> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string_view> query;
  auto opt = [](const std::optional<std::string_view>& v) -> std::optional<std::string> {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  if (r.scheme) {
    scheme = r.scheme;
    authority = opt(r.authority);
    path = remove_dot_segments(r.path);
    query = r.query;
  } else {
    if (r.authority) {
      authority = opt(r.authority);
      path = remove_dot_segments(r.path);
      query = r.query;
    } else {
      if (r.path.empty()) {
        path = std::string(b.path);
        query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = remove_dot_segments(r.path);
        } else {
          path = remove_dot_segments(merge(b, r.path));
        }
        query = r.query;
      }
      authority = opt(b.authority);
    }
    scheme = b.scheme;
  }
  return compose(scheme, authority, path, query, r.fragment);
}

std::string_view strip_fragment(std::string_view uri) {
  auto hash = uri.find('#');
  return hash == std::string_view::npos ? uri : uri.substr(0, hash);
}

std::string_view fragment_of(std::string_view uri) {
  auto hash = uri.find('#');
  return hash == std::string_view::npos ? std::string_view{} : uri.substr(hash + 1);
}

std::string normalize(std::string_view uri) {
  std::string out(uri);
  Parts p = split(uri);
  if (p.scheme) {
    // The scheme is a prefix of the text, so its indices also fit the copy. Nothing after the
    // scheme changes case.
    for (std::size_t i = 0; i < p.scheme->size(); ++i) {
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
  }
  while (!out.empty() && out.back() == '#') out.pop_back();
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the text, so "%4" is refused. "%41" gives 4 * 16 + 1 = 65, the
    // letter "A". Decoded bytes are not scanned again: "%2541" becomes "%41".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace vesnar::platform::json_schema::uri
