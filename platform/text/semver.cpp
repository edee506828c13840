// Semantic-version and requirement parsing (one hand-written scanner shared by
// both) and the comparator ranges listed in the header.
#include "platform/text/semver.h"

#include <fmt/format.h>

#include "platform/text/excerpt.h"

namespace vesnar::platform::text {

namespace {

// Plain ASCII ranges, so the process locale cannot change what parses and a negative char is
// simply no match.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_wildcard(char c) noexcept { return c == '*' || c == 'x' || c == 'X'; }

// A failure inside the scanner: reason and byte offset; the public parse
// functions wrap it with the input text.
struct ScanError {
  std::string reason;
  std::size_t pos;
};

// A cursor over borrowed text that only moves forward. A failed read does not rewind it, so the
// parse functions return at the first error.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const noexcept { return pos >= text.size(); }
  bool at(char c) const noexcept { return pos < text.size() && text[pos] == c; }
  void skip_blanks() noexcept {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  }

  // Takes the whole run of digits at pos. Its errors point at the first digit, wherever the fault
  // was noticed.
  std::expected<std::uint64_t, ScanError> number(const char* what) {
    const std::size_t start = pos;
    if (done() || !is_digit(text[pos])) {
      return std::unexpected(ScanError{fmt::format("expected a {} version number", what), start});
    }
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      const unsigned digit = static_cast<unsigned>(text[pos] - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With value
      // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the
      // bound to 1844674407370955160 and fails.
      if (value > (UINT64_MAX - digit) / 10) {
        return std::unexpected(ScanError{fmt::format("{} version number is too large", what), start});
      }
      value = value * 10 + digit;
      ++pos;
    }
    if (pos - start > 1 && text[start] == '0') {
      return std::unexpected(ScanError{fmt::format("{} version number has a leading zero", what), start});
    }
    return value;
  }

  // Dot-separated identifiers after "-" (pre-release) or "+" (build).
  std::expected<std::vector<PrereleaseIdentifier>, ScanError> identifiers(bool prerelease) {
    const char* what = prerelease ? "pre-release" : "build metadata";
    std::vector<PrereleaseIdentifier> out;
    while (true) {
      const std::size_t start = pos;
      bool numeric = true;
      while (pos < text.size() && is_ident_char(text[pos])) {
        numeric = numeric && is_digit(text[pos]);
        ++pos;
      }
      // Catches a bare "-" or "+", a doubled dot and a trailing dot alike: in each case no
      // identifier character was read.
      if (pos == start) {
        return std::unexpected(ScanError{fmt::format("empty {} identifier", what), start});
      }
      std::string ident(text.substr(start, pos - start));
      // "01" is refused but "0" and "01a" pass. Build metadata may keep leading zeros because it
      // is never compared.
      if (prerelease && numeric && ident.size() > 1 && ident[0] == '0') {
        return std::unexpected(ScanError{"numeric pre-release identifier has a leading zero", start});
      }
      out.push_back(PrereleaseIdentifier{std::move(ident), numeric});
      if (!at('.')) break;
      ++pos;
    }
    return out;
  }
};

std::string join_identifiers(const std::vector<PrereleaseIdentifier>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('.');
    out += ids[i].text;
  }
  return out;
}

// Numeric identifiers rank below alphanumeric ones. Two numeric ones compare by length, then by
// digits, so 9 comes before 10 without converting and no size overflows; this relies on the
// scanner having refused leading zeros. Other identifiers compare by byte, so "Beta" sorts before
// "alpha".
int compare_identifier(const PrereleaseIdentifier& a, const PrereleaseIdentifier& b) noexcept {
  if (a.numeric != b.numeric) return a.numeric ? -1 : 1;
  if (a.numeric && a.text.size() != b.text.size()) return a.text.size() < b.text.size() ? -1 : 1;
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int three_way(T a, T b) noexcept {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int compare_prerelease(const std::vector<PrereleaseIdentifier>& a,
                       const std::vector<PrereleaseIdentifier>& b) noexcept {
  // A release ranks above any pre-release of the same numbers.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha is below alpha.1.
  return three_way(a.size(), b.size());
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b compare as 0 although their text differs.
int compare_versions(const Version& a, const Version& b) noexcept {
  if (a.major != b.major) return three_way(a.major, b.major);
  if (a.minor != b.minor) return three_way(a.minor, b.minor);
  if (a.patch != b.patch) return three_way(a.patch, b.patch);
  return compare_prerelease(a.pre, b.pre);
}

// Needs all three numbers and skips no blanks: " 1.2.3" fails at byte 0.
std::expected<Version, std::string> Version::parse(std::string_view text) {
  auto fail = [&](const ScanError& e) {
    return std::unexpected(
        fmt::format("invalid semantic version \"{}\": {} at byte {}", value_excerpt(text), e.reason, e.pos));
  };
  Scanner s{text};
  Version v;
  auto major = s.number("major");
  if (!major) return fail(major.error());
  if (!s.at('.')) return fail(ScanError{"expected \".\" after the major version", s.pos});
  ++s.pos;
  auto minor = s.number("minor");
  if (!minor) return fail(minor.error());
  if (!s.at('.')) return fail(ScanError{"expected \".\" after the minor version", s.pos});
  ++s.pos;
  auto patch = s.number("patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The pre-release must be looked for before the build. A hyphen after "+" is an identifier
  // character, so 1.0.0+a-b has no pre-release and the build "a-b".
  if (s.at('-')) {
    ++s.pos;
    auto pre = s.identifiers(true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (s.at('+')) {
    ++s.pos;
    const std::size_t start = s.pos;
    // Called to validate and to advance the cursor; the identifiers are dropped and the raw slice
    // after "+" is kept.
    auto build = s.identifiers(false);
    if (!build) return fail(build.error());
    v.build = std::string(text.substr(start, s.pos - start));
  }
  if (!s.done()) return fail(ScanError{"unexpected character after the version", s.pos});
  return v;
}

// Gives back the text a parsed version came from, since leading zeros were refused and the build
// was kept verbatim.
std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) {
    out.push_back('-');
    out += join_identifiers(pre);
  }
  if (!build.empty()) {
    out.push_back('+');
    out += build;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Comparator ranges

namespace {

using Op = Comparator::Op;

// A part the comparator leaves out matches anything, so =1.2 takes 1.2.0 and 1.2.9. The
// pre-release counts only when a patch is given.
bool matches_exact(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  if (v.minor != *c.minor) return false;
  if (!c.patch) return true;
  return v.patch == *c.patch && compare_prerelease(v.pre, c.pre) == 0;
}

// sign > 0: the version lies above the comparator's version; sign < 0: below.
// A missing part never decides (">1.2" is above every 1.2.x only through
// minor, so 1.2.x is not above it).
bool strictly_beyond(const Comparator& c, const Version& v, int sign) noexcept {
  // The sign must be exactly 1 or -1, because it is tested for equality with three-way results,
  // which are normalised to -1, 0 or 1.
  if (v.major != c.major) return three_way(v.major, c.major) == sign;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return three_way(v.minor, *c.minor) == sign;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return three_way(v.patch, *c.patch) == sign;
  return compare_prerelease(v.pre, c.pre) == sign;
}

// v.patch/pre at or above the comparator's patch/pre (minor already equal).
bool patch_at_least(const Comparator& c, const Version& v) noexcept {
  // Dereferences c.patch, so callers return early when it is absent. The pre-release matters only
  // on equal patches: against 1.2.3, 1.2.4-alpha passes and 1.2.3-alpha does not.
  return v.patch > *c.patch || (v.patch == *c.patch && compare_prerelease(v.pre, c.pre) >= 0);
}

// Fixes every part given except the patch, which is a lower bound: ~1.2.3 takes 1.2.9 but not
// 1.3.0, and ~1 takes any 1.x.
bool matches_tilde(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  if (v.minor != *c.minor) return false;
  if (!c.patch) return true;
  return patch_at_least(c, v);
}

// The leftmost non-zero part is fixed and later ones may grow: ^1.2.3 takes 1.9.0, ^0.2.3 takes
// 0.2.7 but not 0.3.0, and ^0.0.3 takes no other patch.
bool matches_caret(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  // Without a patch, ^1.2 takes 1.2 and later minors, while ^0.2 and ^0.0 stay within their own
  // minor.
  if (!c.patch) return c.major > 0 ? v.minor >= *c.minor : v.minor == *c.minor;
  if (c.major > 0) {
    return v.minor > *c.minor || (v.minor == *c.minor && patch_at_least(c, v));
  }
  if (*c.minor > 0) return v.minor == *c.minor && patch_at_least(c, v);
  return v.minor == 0 && v.patch == *c.patch && compare_prerelease(v.pre, c.pre) >= 0;
}

}  // namespace

bool Comparator::matches(const Version& v) const noexcept {
  switch (op) {
    case Op::Exact:
    case Op::Wildcard:
      return matches_exact(*this, v);
    case Op::Greater:
      return strictly_beyond(*this, v, 1);
    case Op::GreaterEq:
      // Both halves are needed for partial versions: with >=1.2, the exact test takes 1.2.x and
      // the strict one takes 1.3.0 and up.
      return matches_exact(*this, v) || strictly_beyond(*this, v, 1);
    case Op::Less:
      return strictly_beyond(*this, v, -1);
    case Op::LessEq:
      return matches_exact(*this, v) || strictly_beyond(*this, v, -1);
    case Op::Tilde:
      return matches_tilde(*this, v);
    case Op::Caret:
      return matches_caret(*this, v);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Requirements

std::expected<VersionReq, std::string> VersionReq::parse(std::string_view text) {
  auto fail = [&](const ScanError& e) {
    return std::unexpected(
        fmt::format("invalid version requirement \"{}\": {} at byte {}", value_excerpt(text), e.reason, e.pos));
  };
  Scanner s{text};
  VersionReq req;
  s.skip_blanks();
  if (s.done()) return fail(ScanError{"empty requirement", s.pos});
  while (true) {
    s.skip_blanks();
    // Stays empty when no operator is written, which later separates a bare 1.2 (caret) from a
    // bare 1.2.* (wildcard) and permits a lone wildcard.
    std::optional<Op> op;
    if (s.at('>')) {
      ++s.pos;
      op = s.at('=') ? (++s.pos, Op::GreaterEq) : Op::Greater;
    } else if (s.at('<')) {
      ++s.pos;
      op = s.at('=') ? (++s.pos, Op::LessEq) : Op::Less;
    } else if (s.at('=')) {
      ++s.pos;
      op = Op::Exact;
    } else if (s.at('~')) {
      ++s.pos;
      op = Op::Tilde;
    } else if (s.at('^')) {
      ++s.pos;
      op = Op::Caret;
    }
    // Blanks may follow an operator but not split it: ">= 1.2" parses, "> = 1.2" does not.
    s.skip_blanks();
    if (!s.done() && is_wildcard(s.text[s.pos])) {
      // A lone wildcard: every version; it adds no comparator.
      if (op) return fail(ScanError{"a wildcard version cannot follow an operator", s.pos});
      ++s.pos;
    } else {
      Comparator c;
      c.op = op.value_or(Op::Caret);
      auto major = s.number("major");
      if (!major) return fail(major.error());
      c.major = *major;
      bool wildcard = false;
      if (s.at('.')) {
        ++s.pos;
        if (!s.done() && is_wildcard(s.text[s.pos])) {
          ++s.pos;
          wildcard = true;
        } else {
          auto minor = s.number("minor");
          if (!minor) return fail(minor.error());
          c.minor = *minor;
        }
        // Once the minor is a wildcard the patch can only be one too: 1.*.* passes, 1.*.3 is
        // refused.
        if (s.at('.')) {
          ++s.pos;
          if (!s.done() && is_wildcard(s.text[s.pos])) {
            ++s.pos;
            wildcard = true;
          } else if (wildcard) {
            return fail(ScanError{"expected a wildcard after a wildcard", s.pos});
          } else {
            auto patch = s.number("patch");
            if (!patch) return fail(patch.error());
            c.patch = *patch;
          }
        }
      }
      // Left as a caret, 1.2.* would also take 1.3.0. With an explicit operator the wildcard just
      // leaves the part unset, so >=1.* means >=1.
      if (wildcard && !op) c.op = Op::Wildcard;
      if (s.at('-')) {
        // The matching functions read the pre-release only beside a patch, so one on a partial
        // version would otherwise be ignored silently.
        if (!c.patch) return fail(ScanError{"a pre-release needs a full major.minor.patch version", s.pos});
        ++s.pos;
        auto pre = s.identifiers(true);
        if (!pre) return fail(pre.error());
        c.pre = std::move(*pre);
      }
      if (s.at('+')) {
        if (!c.patch) return fail(ScanError{"build metadata needs a full major.minor.patch version", s.pos});
        ++s.pos;
        // Build metadata is checked for form and then discarded, as no comparison uses it.
        auto build = s.identifiers(false);
        if (!build) return fail(build.error());
      }
      req.comparators_.push_back(std::move(c));
    }
    s.skip_blanks();
    if (s.done()) break;
    // The comma is mandatory: ">=1 <2" is refused at the "<".
    if (!s.at(',')) return fail(ScanError{"expected \",\" between comparators", s.pos});
    ++s.pos;
    s.skip_blanks();
    if (s.done()) return fail(ScanError{"expected a comparator after \",\"", s.pos});
  }
  return req;
}

// Every comparator must hold, so an empty list, as "*" leaves, accepts any release.
bool VersionReq::matches(const Version& v) const noexcept {
  for (const Comparator& c : comparators_) {
    if (!c.matches(v)) return false;
  }
  if (v.pre.empty()) return true;
  // A pre-release also needs a comparator that names a pre-release of the same three numbers. So
  // >=1.2.3-alpha takes 1.2.3-beta but not 1.2.4-beta, which its comparator alone would accept,
  // and "*" takes no pre-release.
  for (const Comparator& c : comparators_) {
    if (c.patch && !c.pre.empty() && c.major == v.major && c.minor == v.minor && *c.patch == v.patch) {
      return true;
    }
  }
  return false;
}

}  // namespace vesnar::platform::text
