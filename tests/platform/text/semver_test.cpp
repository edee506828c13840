/*
 * Checks semantic versions and version requirements through tables of strings: parsing to a
 * canonical form or an error, ordering of two versions, and whether a requirement admits a
 * version. Most tests walk a table row by row, parse the strings and compare the outcome with the
 * row's expectation. The parse results hold either a value or an error text, so a row checks for a
 * value before it uses one or prints the error. The tests share no state and can run in any order.
 */
#include "platform/text/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace vesnar::platform::text {
namespace {

// Strict versions: exactly three numbers, no leading zeros, u64 bounds,
// identifiers of [0-9A-Za-z-], numeric pre-release identifiers without
// leading zeros (build identifiers may have them).
TEST(Semver, ParsesStrictVersions) {
  struct Case {
    const char* text;
    // A row that parses is also printed back with to_string() and compared with this text, so a
    // lost or reordered identifier fails the row even though parsing succeeded.
    const char* canonical;  // nullptr: must fail
  };
  // The largest u64, 18446744073709551615, is accepted and one more is refused rather than wrapped
  // to 0. A zero standing alone is a valid number, while "01" is not; in "+build.007" the zeros
  // stay and must come back unchanged.
  const Case cases[] = {
      {"0.0.0", "0.0.0"},
      {"1.4.0", "1.4.0"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
      {"0.18446744073709551615.1", "0.18446744073709551615.1"},
      {"1.2.3-alpha.1", "1.2.3-alpha.1"},
      {"1.2.3-0.3.7", "1.2.3-0.3.7"},
      {"1.2.3-x-y-z.--", "1.2.3-x-y-z.--"},
      {"1.2.3+build.007", "1.2.3+build.007"},
      {"1.2.3-rc.1+exp.sha.5114f85", "1.2.3-rc.1+exp.sha.5114f85"},
      {"1.2.3-01", nullptr},
      {"1.2.3-alpha..1", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a_b", nullptr},
      {"v1.4.0", nullptr},
      {"1.4", nullptr},
      {"1", nullptr},
      {"01.2.3", nullptr},
      {"1.02.3", nullptr},
      {"1.2.03", nullptr},
      {"1.2.3.4", nullptr},
      {" 1.2.3", nullptr},
      {"1.2.3 ", nullptr},
      {"", nullptr},
      {"1.2.x", nullptr},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    if (c.canonical) {
      // The assertion must come before v-> below, since a failed parse leaves no version to read.
      // The streamed v.error() is evaluated only when the assertion fails, which is when an error
      // exists.
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
      EXPECT_EQ(v->to_string(), c.canonical);
    } else {
      EXPECT_FALSE(v.has_value()) << c.text;
    }
  }
}

// Positions count bytes from 0 and point at the start of the offending part: in "1.02.3" the minor
// number "02" starts at byte 2. When something is absent at the end, the position is the input's
// length, as with byte 4 for the four bytes of ">=1,".
TEST(Semver, ErrorMessagesNameInputAndPlace) {
  EXPECT_EQ(Version::parse("v1.4.0").error(),
            "invalid semantic version \"v1.4.0\": expected a major version number at byte 0");
  EXPECT_EQ(Version::parse("1.02.3").error(),
            "invalid semantic version \"1.02.3\": minor version number has a leading zero at byte 2");
  EXPECT_EQ(VersionReq::parse("").error(), "invalid version requirement \"\": empty requirement at byte 0");
  EXPECT_EQ(VersionReq::parse(">=1,").error(),
            "invalid version requirement \">=1,\": expected a comparator after \",\" at byte 4");
}

// SemVer 2.0.0 section 11, in ascending order.
TEST(Semver, PrecedenceFollowsTheStandardChain) {
  // The order matters, because each entry must rank strictly below the next. It covers a longer
  // pre-release above its own prefix (alpha, alpha.1), a number below a word (alpha.1,
  // alpha.beta), numbers by value (beta.2, beta.11) and a release above its pre-releases.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0"};
  // Only neighbours are compared, in both directions, so a comparison that is not antisymmetric
  // fails too. The bound i + 1 keeps chain[i + 1] inside the array.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = Version::parse(chain[i]).value();
    auto b = Version::parse(chain[i + 1]).value();
    EXPECT_LT(compare_versions(a, b), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_versions(b, a), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata never decides; long numeric identifiers compare by value.
  EXPECT_EQ(compare_versions(Version::parse("1.0.0+a").value(), Version::parse("1.0.0+b").value()), 0);
  // Both identifiers exceed u64, and comparing them as text would give the reverse answer, since
  // "9" sorts after "1". The 20-digit number must still rank below the 21-digit one.
  EXPECT_LT(compare_versions(Version::parse("1.0.0-99999999999999999999").value(),
                             Version::parse("1.0.0-100000000000000000000").value()),
            0);
}

struct ReqCase {
  const char* req;
  const char* version;
  bool expected;
};

// Each operator at and around the ends of its range.
TEST(Semver, RequirementRanges) {
  // A missing part stands for its whole range: ">1.2" refuses 1.2.9 and starts at 1.3.0, while
  // "<=1.2" still takes 1.2.9. A caret holds the leftmost nonzero number, so "^0.2.3" stops before
  // 0.3.0 and "^0.0.3" before 0.0.4. The last row has the largest u64 as its major number, where
  // an upper bound of major + 1 would wrap to 0 and match nothing.
  const ReqCase cases[] = {
      {">=1.2, <2", "1.4.0", true},
      {">=1.2, <2", "1.1.9", false},
      {">=1.2, <2", "2.0.0", false},
      {">=1.2,<2", "1.2.0", true},
      {"  >= 1.2 ,  < 2  ", "1.9.9", true},
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2.3", "1.2.3+build", true},
      {"=1.2", "1.2.9", true},
      {"=1.2", "1.3.0", false},
      {"=1", "1.9.0", true},
      {"=1", "2.0.0", false},
      {">1.2.3", "1.2.3", false},
      {">1.2.3", "1.2.4", true},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "1.9.9", false},
      {">1", "2.0.0", true},
      {">=1.2.3", "1.2.3", true},
      {">=1.2.3", "1.2.2", false},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<=1", "1.9.9", true},
      {"<=1", "2.0.0", false},
      {"~1.2.3", "1.2.3", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      {"^1.2.3", "1.2.3", true},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "2.0.0", false},
      {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^1.2", "1.2.0", true},
      {"^1.2", "1.1.0", false},
      {"^1.2", "1.99.0", true},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.9", true},
      {"^0", "1.0.0", false},
      {"1.2.3", "1.9.0", true},  // bare means caret
      {"1.2.3", "2.0.0", false},
      {"1", "1.5.0", true},
      {"*", "0.0.0", true},
      {"*", "99.1.2", true},
      {"x", "3.0.0", true},
      {"1.*", "1.9.9", true},
      {"1.*", "2.0.0", false},
      {"1.2.*", "1.2.7", true},
      {"1.2.*", "1.3.0", false},  // unlike ^1.2
      {"1.X", "1.0.0", true},
      {"1.x.x", "1.4.4", true},
      {">=1.*", "3.0.0", true},
      {"<1.2.*", "1.1.0", true},
      {"<1.2.*", "1.2.0", false},
      {"*, <2", "1.0.0", true},
      {"*, <2", "2.0.0", false},
      {"18446744073709551615", "18446744073709551615.0.0", true},
  };
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error();
    auto v = Version::parse(c.version);
    ASSERT_TRUE(v.has_value()) << c.version;
    EXPECT_EQ(req->matches(*v), c.expected) << c.req << " vs " << c.version;
  }
}

// A pre-release matches only through a comparator naming a pre-release of
// the same major.minor.patch.
TEST(Semver, PrereleasesNeedAComparatorOfTheSameVersion) {
  // Order alone does not decide here: 1.3.1-beta ranks above 1.3.0-alpha, yet ">=1.3.0-alpha"
  // refuses it because the patch differs, while the release 1.3.1 passes. Likewise "<1.2.3"
  // refuses 1.2.3-alpha, as that comparator names no pre-release.
  const ReqCase cases[] = {
      {">=1.2.0", "1.3.0-beta", false},
      {"*", "1.0.0-alpha", false},
      {"<2", "1.9.0-rc.1", false},
      {">=1.3.0-alpha", "1.3.0-beta", true},
      {">=1.3.0-beta", "1.3.0-alpha", false},
      {">=1.3.0-alpha", "1.3.1-beta", false},
      {">=1.3.0-alpha", "1.3.1", true},
      {">=1.3.0-alpha, <1.4", "1.3.0", true},
      {"=1.3.0-alpha", "1.3.0-alpha", true},
      {"=1.3.0-alpha", "1.3.0-alpha.1", false},
      {"^1.2.3-alpha", "1.2.3-beta", true},
      {"^1.2.3-alpha", "1.2.3", true},
      {"^1.2.3-alpha", "1.2.2", false},
      {"^1.2.3-alpha", "2.0.0-alpha", false},
      {"~1.2.3-beta.2", "1.2.3-beta.11", true},
      {"~1.2.3-beta.2", "1.2.3-beta.1", false},
      {"<1.2.3-beta", "1.2.3-alpha", true},
      {"<1.2.3", "1.2.3-alpha", false},
      {"^0.0.3-a", "0.0.3-b", true},
  };
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error();
    EXPECT_EQ(req->matches(Version::parse(c.version).value()), c.expected) << c.req << " vs " << c.version;
  }
}

TEST(Semver, RejectsMalformedRequirements) {
  // Several rows are close to accepted forms: "*" parses alone but not after an operator, though
  // ">=1.*" does; no number may follow a wildcard; a pre-release needs all three numbers; and
  // comparators are joined by a comma, not by a space or "||".
  const char* cases[] = {
      "",        " ",      ",",          ">=1,",     ",>=1",      ">=",     "v1",      ">=v1",
      "1.2.3.4", "1..2",   "01",         "1.02",     "1.*.3",     ">=*",    "=x",      "1.2-alpha",
      "1.*-a",   "1.2+b",  ">=1 <2",     ">=1 || 2", "1.2.3-",    "1.2.3-01", "=>1",   "!=1",
      "18446744073709551616", "~>1",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(VersionReq::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vesnar::platform::text
