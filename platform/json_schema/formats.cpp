// Format checkers. Each reads the text once, left to right, by hand: no
// regular expressions, so every check is linear and allocation-free, except
// for internationalised host name labels, which hostnames.h hands to libidn2,
// and "regex" texts, which RE2 parses (regex.h).
#include "platform/json_schema/formats.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/json_schema/hostnames.h"
#include "platform/json_schema/regex.h"
#include "platform/text/digits.h"

namespace vesnar::platform::json_schema::formats {
namespace {

// Plain ASCII ranges, so bytes of 0x80 and above fail this test as well as is_alpha and is_hex;
// callers that accept non-ASCII text test for those bytes themselves.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n ASCII digits at s[at..] as a number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Checked before any read, so callers may pass a position near the end of the text. On failure
  // `out` may hold a partial number and must not be used. Callers ask for 2 or 4 digits, which
  // cannot overflow an int.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_digit(s[at + k])) return false;
    out = out * 10 + (s[at + k] - '0');
  }
  return true;
}

// Every fourth year except centuries, unless divisible by 400: 2000 and 2024 are leap years, 1900
// is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, because m - 1 indexes the table unchecked; is_date tests the month first.
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// full-time = partial-time time-offset; a leap second must fall on 23:59:60 UTC.
bool time_part(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  // The shortest accepted text is nine characters, "00:00:00Z". This length test also makes the
  // fixed reads at s[2], s[5] and s[8] safe.
  if (s.size() < 9 || !digits(s, 0, 2, h) || s[2] != ':' || !digits(s, 3, 2, m) || s[5] != ':' ||
      !digits(s, 6, 2, sec)) {
    return false;
  }
  // Second 60 passes here for any hour and minute; whether it is a real leap second is decided
  // below, once the offset is known.
  if (h > 23 || m > 59 || sec > 60) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A point must be followed by at least one digit; the number of digits is not bounded, since
    // they are skipped and never converted.
    if (i == start) return false;
  }
  // The offset is mandatory: "12:00:00" alone is not a valid time.
  if (i >= s.size()) return false;
  int off_h = 0, off_m = 0, sign = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    sign = s[i] == '+' ? 1 : -1;
    // The exact length is tested first, so the offset must end the text and s[i + 3] is within it.
    if (s.size() != i + 6 || !digits(s, i + 1, 2, off_h) || s[i + 3] != ':' || !digits(s, i + 4, 2, off_m)) {
      return false;
    }
    if (off_h > 23 || off_m > 59) return false;
  } else {
    return false;
  }
  if (sec == 60) {
    // Local time minus the offset gives UTC in minutes: 15:59:60-08:00 is 959 + 480 = 1439, which
    // is 23:59, so it is accepted.
    int utc = h * 60 + m - sign * (off_h * 60 + off_m);
    // The result can fall on the previous or next day, and % keeps the sign of a negative number,
    // hence the second addition: 00:29:60+00:30 gives -1, which wraps to 1439.
    utc = ((utc % 1440) + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

// Four decimal parts of 0 to 255 filling the whole view. is_ipv6 also calls this for an embedded
// tail, and email_impl for a bracketed domain.
bool ipv4_at(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    // At most three digits were taken, so value stays below 1000. A fourth digit is left in place
    // and refused below as something other than a dot.
    std::size_t len = i - start;
    // A part of several digits may not start with zero: "0" passes, "01" does not. An empty part,
    // as in "1..2.3" or after a trailing dot, has length 0.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Checks one component of a URI: every character is allowed by `extra`
// besides unreserved/sub-delims/pct-encoded (and non-ASCII for IRIs).
bool component(std::string_view s, std::string_view extra, bool iri) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A percent sign counts only with two hex digits after it. The triplet is stepped over whole,
    // i += 2 here and one more by the loop.
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (unreserved(c) || sub_delim(c) || extra.find(c) != std::string_view::npos) continue;
    // Bytes of a multi-byte UTF-8 character are accepted one by one; the character they form is
    // not decoded.
    if (iri && static_cast<unsigned char>(c) >= 0x80) continue;
    return false;
  }
  return true;
}

bool ip_literal(std::string_view s) {
  // The "v" form is "v", one or more hex digits, a dot and a non-empty tail, as in "v1.a:b". No
  // IPv6 address starts with "v", so the first letter is enough to choose the branch.
  if (s.size() >= 2 && (s[0] == 'v' || s[0] == 'V')) {
    auto dot = s.find('.');
    // dot == 1 means no hex digit stands between the "v" and the dot.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!is_hex(s[i])) return false;
    }
    return component(s.substr(dot + 1), ":", false);
  }
  return is_ipv6(s);
}

bool authority(std::string_view a, bool iri) {
  // Splitting at the last "@" leaves an earlier one in the user part, where component refuses it:
  // "a@b@c" is invalid.
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    if (!component(a.substr(0, at), ":", iri)) return false;
    a = a.substr(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  // Brackets are handled before the port is looked for, because the colons of an IPv6 address
  // would otherwise be taken for the port separator.
  if (a.starts_with("[")) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    if (!ip_literal(a.substr(1, close - 1))) return false;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    // The literal is already checked, and its brackets and colons would fail the component test at
    // the end; an empty host passes it.
    host = {};
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    // The last colon separates the port, so in "a:b:1" the host is "a:b", which component then
    // refuses for its colon. An empty port, as in "host:", passes the digit loop.
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return component(host, "", iri);
}

bool reference_impl(std::string_view s, bool require_scheme, bool iri) {
  std::string_view rest = s;
  std::size_t i = 0;
  // Scans the longest run that could be a scheme: a letter, then letters, digits, "+", "-" or ".".
  // It is a scheme only if a colon follows directly, so "a/b:c" has none.
  while (i < rest.size() && (is_alpha(rest[i]) || (i > 0 && (is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                                                              rest[i] == '.')))) {
    ++i;
  }
  bool has_scheme = i > 0 && i < rest.size() && rest[i] == ':';
  if (has_scheme) {
    rest.remove_prefix(i + 1);
  } else if (require_scheme) {
    return false;
  }
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query because it may itself contain "?": in "a#b?c" the
  // fragment is "b?c" and there is no query. A second "#" stays in the fragment and is refused
  // there.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  // The query goes before the authority is looked for, so that a slash inside it, as in
  // "//host?x/y", does not end the host.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  if (has_fragment && !component(fragment, ":@/?", iri)) return false;
  if (has_query && !component(query, ":@/?", iri)) return false;
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash == std::string_view::npos ? rest.size() : slash);
    if (!authority(auth, iri)) return false;
    // The path keeps its leading slash; with no slash after the authority it is empty, which is
    // valid.
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (!has_scheme) {
    // A relative path's first segment must not look like a scheme.
    auto slash = path.find('/');
    std::string_view first = path.substr(0, slash);
    if (first.find(':') != std::string_view::npos) return false;
  }
  return component(path, ":@/", iri);
}

bool email_impl(std::string_view s, bool intl) {
  // The last "@" is the separator, so a quoted local part may contain others. The test below
  // leaves both sides non-empty, which the front() and back() calls rely on.
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      char c = local[i];
      if (c == '\\') {
        // A backslash must escape a character before the closing quote. In "a\" with its quotes,
        // the backslash would escape the closing quote itself, so the text is refused.
        if (++i + 1 >= local.size()) return false;
        continue;
      }
      if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    }
  } else {
    if (local.size() > 64) return false;
    // Starting as if a dot had just been read makes a leading dot fail the same test as two dots
    // in a row; the check after the loop catches a trailing one.
    char prev = '.';
    for (char c : local) {
      if (c == '.') {
        if (prev == '.') return false;
      } else {
        bool atext = is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
                     (intl && static_cast<unsigned char>(c) >= 0x80);
        if (!atext) return false;
      }
      prev = c;
    }
    if (prev == '.') return false;
  }
  if (domain.front() == '[') {
    // A domain of just "[" fails here too, so the size - 2 below cannot wrap around.
    if (domain.back() != ']') return false;
    std::string_view lit = domain.substr(1, domain.size() - 2);
    if (lit.starts_with("IPv6:")) return is_ipv6(lit.substr(5));
    return ipv4_at(lit);
  }
  return intl ? hostnames::is_idn_host_name(domain) : hostnames::is_host_name(domain);
}

bool json_pointer_impl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~') {
      // "~" is valid only as the start of "~0" or "~1"; the second character is then skipped.
      if (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1')) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool is_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return false;
  }
  // The order matters: days_in_month is reached only with a month it can index.
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

bool is_time(std::string_view s) { return time_part(s); }

bool is_date_time(std::string_view s) {
  // The length test guards s[10]. With exactly 11 characters the time part is empty and time_part
  // refuses it.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return is_date(s.substr(0, 10)) && time_part(s.substr(11));
}

// duration = "P" (dur-date | dur-time | dur-week); each part in fixed order.
bool is_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::size_t i = 1;
  // Moves the shared position i past a run of digits and tells whether there was one. units and
  // the week test both continue from where it stops.
  auto number = [&]() {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  // Reads number and unit pairs up to a "T" or the end, leaving i there. It returns how many it
  // read, and 0 both for none and for a malformed part, so callers treat 0 as failure.
  auto units = [&](std::string_view order, bool time) {
    // Units must appear in order, contiguous: Y M D or H M S.
    std::size_t next = 0;
    std::size_t count = 0;
    std::size_t last = 0;
    while (i < s.size() && s[i] != 'T') {
      if (!number() || i >= s.size()) return std::size_t{0};
      auto pos = order.find(s[i], next);
      if (pos == std::string_view::npos) return std::size_t{0};
      // A unit may be left out at either end but not in the middle: "P1Y2M" and "P2M3D" pass,
      // "P1Y2D" does not, since D is at position 2 and Y at 0.
      if (count > 0 && pos != last + 1) return std::size_t{0};
      last = pos;
      next = pos + 1;
      ++count;
      ++i;
      if (time && i < s.size() && s[i] == 'T') return std::size_t{0};
    }
    return count;
  };
  if (s[1] == 'T') {
    ++i;
    return units("HMS", true) > 0 && i == s.size();
  }
  // Weeks stand alone.
  {
    std::size_t save = i;
    if (number() && i + 1 == s.size() && s[i] == 'W') return true;
    // The week test may have consumed digits that belong to a year, month or day, so the position
    // goes back to just after the "P".
    i = save;
  }
  if (units("YMD", false) == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'T') return false;
  ++i;
  // A "T" must be followed by at least one time unit, so "P1DT" is refused.
  return units("HMS", true) > 0 && i == s.size();
}

bool is_email(std::string_view s) { return email_impl(s, false); }
bool is_idn_email(std::string_view s) { return email_impl(s, true); }
bool is_rfc1034_hostname(std::string_view s) { return hostnames::is_ldh_host_name(s); }
bool is_hostname(std::string_view s) { return hostnames::is_host_name(s); }
bool is_idn_hostname(std::string_view s) { return hostnames::is_idn_host_name(s); }
bool is_ipv4(std::string_view s) { return ipv4_at(s); }

bool is_ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  // A leading "::" is taken here because the loop expects each group to start with a hex digit; a
  // single leading colon is never valid.
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && is_hex(s[i]) && i - start < 5) ++i;
    std::size_t len = i - start;
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 ends the address and counts as two groups.
      if (!ipv4_at(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon is the "::" that stands for omitted groups, allowed once and also at the end,
    // as in "1::". A single trailing colon is refused.
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  // "::" must stand for at least one group, so at most seven may be written out; without it all
  // eight are required, an embedded IPv4 counting as two.
  return compressed ? groups <= 7 : groups == 8;
}

bool is_uri(std::string_view s) { return reference_impl(s, true, false); }
bool is_uri_reference(std::string_view s) { return reference_impl(s, false, false); }
bool is_iri(std::string_view s) { return reference_impl(s, true, true); }
bool is_iri_reference(std::string_view s) { return reference_impl(s, false, true); }

// RFC 6570 level 4: literals and "{" [operator] varspec *("," varspec) "}".
bool is_uri_template(std::string_view s) {
  std::size_t i = 0;
  auto pct = [&](std::size_t at) { return at + 2 < s.size() && s[at] == '%' && is_hex(s[at + 1]) && is_hex(s[at + 2]); };
  while (i < s.size()) {
    char c = s[i];
    if (c != '{') {
      auto u = static_cast<unsigned char>(c);
      if (c == '%') {
        if (!pct(i)) return false;
        i += 3;
        continue;
      }
      // Refuses spaces, control characters and the listed signs outside expressions. "}" is among
      // them, so a closing brace without an opening one fails here.
      if (u <= 0x20 || u == 0x7f || std::string_view("\"<>\\^`|}").find(c) != std::string_view::npos) return false;
      ++i;
      continue;
    }
    ++i;
    // The operator is optional and single; a second one is then read as a variable name and
    // refused.
    if (i < s.size() && std::string_view("+#./;?&").find(s[i]) != std::string_view::npos) ++i;
    while (true) {
      // varname = varchar *(["."] varchar)
      bool any = false;
      bool after_dot = false;
      while (i < s.size()) {
        if (pct(i)) {
          i += 3;
        } else if (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '_') {
          ++i;
        } else if (s[i] == '.' && any && !after_dot) {
          ++i;
          after_dot = true;
          continue;
        } else {
          break;
        }
        any = true;
        after_dot = false;
      }
      // Refuses an empty name, as in "{}" or "{a,}", a name ending in a dot, and an expression
      // that is never closed.
      if (!any || after_dot || i >= s.size()) return false;
      if (s[i] == ':') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        std::size_t len = i - start;
        // A prefix length is 1 to 9999 without a leading zero. It and "*" exclude each other, so
        // "{a:3*}" fails at the comma test.
        if (len == 0 || len > 4 || s[start] == '0') return false;
      } else if (s[i] == '*') {
        ++i;
      }
      if (i >= s.size()) return false;
      if (s[i] == '}') {
        ++i;
        break;
      }
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at exactly these four positions, giving groups of 8, 4, 4, 4 and 12 hex
    // digits in either case.
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The empty text is valid and points to the whole document; any other pointer starts with a slash.
bool is_json_pointer(std::string_view s) { return (s.empty() || s[0] == '/') && json_pointer_impl(s); }

bool is_relative_json_pointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // The leading count is required and has no leading zero: "0" and "10/a" pass, "01" does not.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  if (rest == "#") return true;
  return is_json_pointer(rest);
}

bool is_regex(std::string_view s) { return regex::is_ecma_syntax(s); }

std::optional<std::string> refused_by_limit(std::string_view name, std::string_view text) {
  // Only "regex" has a limit, and a text of exactly that many bytes is still checked. The returned
  // text is the reason for refusal; nullopt means the checker may run.
  if (name != "regex" || text.size() <= kMaxRegexCheckBytes) return std::nullopt;
  return fmt::format("is longer than the limit of {} bytes of a \"regex\" check",
                     text::group_digits(kMaxRegexCheckBytes));
}

Checker find(std::string_view name, Draft draft) {
  // Drafts 4 and 6 give "hostname" a different checker, so this test must come before the table,
  // whose own "hostname" entry serves the other drafts.
  if (name == "hostname" && (draft == Draft::k4 || draft == Draft::k6)) return &is_rfc1034_hostname;
  static constexpr std::array<std::pair<std::string_view, Checker>, 19> kTable{{
      {"date", &is_date},
      {"date-time", &is_date_time},
      {"duration", &is_duration},
      {"email", &is_email},
      {"hostname", &is_hostname},
      {"idn-email", &is_idn_email},
      {"idn-hostname", &is_idn_hostname},
      {"ipv4", &is_ipv4},
      {"ipv6", &is_ipv6},
      {"iri", &is_iri},
      {"iri-reference", &is_iri_reference},
      {"json-pointer", &is_json_pointer},
      {"regex", &is_regex},
      {"relative-json-pointer", &is_relative_json_pointer},
      {"time", &is_time},
      {"uri", &is_uri},
      {"uri-reference", &is_uri_reference},
      {"uri-template", &is_uri_template},
      {"uuid", &is_uuid},
  }};
  for (const auto& [n, checker] : kTable) {
    if (n == name) return checker;
  }
  // A null checker means the format name is unknown, so callers must test the result before
  // calling it.
  return nullptr;
}

}  // namespace vesnar::platform::json_schema::formats
