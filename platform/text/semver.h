// platform/text/semver: strict semantic versions (SemVer 2.0.0) and version
// requirements.
//
// Version: MAJOR.MINOR.PATCH[-PRE][+BUILD], nothing before or after it (no
// "v", no blanks). The three numbers are decimal without leading zeros and
// fit an unsigned 64-bit integer. PRE and BUILD are non-empty dot-separated
// identifiers of [0-9A-Za-z-]; a numeric PRE identifier has no leading zero.
// Precedence follows SemVer: numbers, then a version without PRE above one
// with PRE, then PRE identifier by identifier (numeric below alphanumeric,
// numbers by value, others by ASCII), a shorter PRE below a longer one it
// begins. BUILD never takes part in comparisons.
//
// Requirement: comparators separated by ",", blanks allowed around
// operators and commas. A comparator is an optional operator ("=", ">", ">=",
// "<", "<=", "~", "^") and a version whose minor and patch may be missing or
// a wildcard ("*", "x", "X"); PRE is allowed only with all three numbers. A
// lone wildcard ("*") matches every version. Meaning, with missing parts
// written as partial versions:
//   =1.2.3  exactly 1.2.3      =1.2  >=1.2.0 <1.3.0     =1  >=1.0.0 <2.0.0
//   >1.2.3  above 1.2.3        >1.2  >=1.3.0            >1  >=2.0.0
//   >=1.2   >=1.2.0            <1.2  <1.2.0             <=1.2  <1.3.0
//   ~1.2.3  >=1.2.3 <1.3.0     ~1.2  =1.2               ~1  =1
//   ^1.2.3  >=1.2.3 <2.0.0     ^0.2.3  >=0.2.3 <0.3.0   ^0.0.3  >=0.0.3 <0.0.4
//   ^1.2    >=1.2.0 <2.0.0     ^0.0  >=0.0.0 <0.1.0     ^1  =1
//   1.2.3   (no operator) means ^1.2.3
//   1.2.*   (wildcard, no operator) means =1.2; with an operator the wildcard
//           is a missing part (">=1.*" is ">=1")
// A version with PRE satisfies a requirement only when it satisfies every
// comparator and some comparator has a PRE and the same major, minor and
// patch as the version (so "1.3.0-beta" does not match ">=1.2.0", and "*"
// matches no pre-release).
//
// Errors: a text that breaks the grammar fails with a message quoting the
// input (value_excerpt: escaped, a long one cut) and the reason, for example
//   invalid semantic version "v1.4.0": expected a major version number at byte 0
//
// Complexity: parsing and matching are linear in the texts. Values are
// immutable and safe to share across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesnar::platform::text {

// A pre-release identifier. Numeric ones are kept as their digit text, which
// has no leading zero, so comparing by length then text compares by value
// without any size limit.
struct PrereleaseIdentifier {
  std::string text;
  bool numeric = false;

  friend bool operator==(const PrereleaseIdentifier&, const PrereleaseIdentifier&) = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<PrereleaseIdentifier> pre;  // empty: a release
  std::string build;                      // without the "+"; empty when absent

  // Parses a strict version; the error is the full message text.
  static std::expected<Version, std::string> parse(std::string_view text);

  // The canonical text: "1.2.3-alpha.1+build.5".
  std::string to_string() const;
};

// Precedence: negative, zero or positive. Build metadata is ignored.
int compare_versions(const Version& a, const Version& b) noexcept;
// Compares two PRE lists; an empty list (a release) is the greatest.
int compare_prerelease(const std::vector<PrereleaseIdentifier>& a,
                       const std::vector<PrereleaseIdentifier>& b) noexcept;

struct Comparator {
  enum class Op : unsigned char { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<PrereleaseIdentifier> pre;

  // Whether the version lies in the comparator's range (the pre-release
  // rule of the requirement is not applied here).
  bool matches(const Version& v) const noexcept;
};

class VersionReq {
 public:
  // Parses a requirement; the error is the full message text.
  static std::expected<VersionReq, std::string> parse(std::string_view text);

  // Whether the version satisfies every comparator, with the pre-release
  // rule of the header comment.
  bool matches(const Version& v) const noexcept;

  // Empty for "*".
  const std::vector<Comparator>& comparators() const noexcept { return comparators_; }

 private:
  std::vector<Comparator> comparators_;
};

}  // namespace vesnar::platform::text
