// Package tokens: prefix validation and normalisation, the scoped token set,
// and the archive URL and origin rules.
#include "source/auth.h"

#include <gtest/gtest.h>

namespace vesnar::source::auth {
namespace {

TEST(NormalizeArchiveUrl, LowersSchemeAndAuthorityDropsDefaultPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://MyHost:443/Org/Pkg.tgz", "https://myhost/Org/Pkg.tgz"},
      {"https://host:8443/a", "https://host:8443/a"},
      {"https://User:Tok@Host:443/a?Q=1#F", "https://user:tok@host/a?Q=1#F"},
      {"HTTP://Host:443", "http://host"},  // the port rule does not look at the scheme
      {"HTTPS://Host:443?Q@Y/P", "https://host?Q@Y/P"},  // the authority ends at the "?"
      {"host/a", "host/a"},
      {"https://", "https://"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_archive_url(in), out) << in;
}

TEST(ArchiveOrigin, SchemeAndAuthorityOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Host:443/a/b", "https://host"},
      {"https://host", "https://host"},
      {"host/a", "host/a"},
      // User information is a credential, never part of the origin.
      {"https://Alice:S3cret@Host:443/a", "https://host"},
      {"https://a@b@host:8443", "https://host:8443"},
      {"https://host/a@b", "https://host"},
      // The authority ends at a "?" or "#" as well: the request goes to
      // "host", and so does the token bound to its origin.
      {"https://host?x@y/a", "https://host"},
      {"https://Al:Pw@Host#x@y/a", "https://host"},
      {"pkg@1://x", "pkg@1://x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(archive_origin(in), out) << in;
}

TEST(NormalizeTokenPrefix, ChecksInOrder) {
  struct Case {
    std::string prefix;
    std::string expected;  // the normalised prefix or the exact message
    bool ok;
  };
  const Case cases[] = {
      {"HTTPS://Host:443/org/", "https://host/org", true},
      {"https://host//", "https://host", true},
      {"https://h", "https://h", true},
      {"", "package token prefix must start with https://: ", false},
      {" https://host", "package token prefix contains whitespace:  https://host", false},
      {"https://host/\u00a0a", "package token prefix contains whitespace: https://host/\u00a0a", false},
      {"https://host=abc", "package token prefix contains `=`: https://host=abc; prefixes are path prefixes only",
       false},
      {"https://host/a?b", "package token prefix must not carry a query or fragment: https://host/a?b", false},
      {"https://host/a#b", "package token prefix must not carry a query or fragment: https://host/a#b", false},
      {"http://host", "package token prefix must start with https://: http://host", false},
      {"https://", "package token prefix must start with https://: https://", false},
      // "=" is reported before the scheme.
      {"http://a=b", "package token prefix contains `=`: http://a=b; prefixes are path prefixes only", false},
  };
  for (const Case& c : cases) {
    auto got = normalize_token_prefix(c.prefix);
    ASSERT_EQ(got.has_value(), c.ok) << c.prefix;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.expected) << c.prefix;
  }
}

TEST(ScopedBearerTokens, DuplicateComesBeforeEmptyToken) {
  auto set = ScopedBearerTokens::with_prefix({}, "HTTPS://Host:443/org/", "t1");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->pairs(), (std::vector<ScopedBearerTokens::Pair>{{"https://host/org", "t1"}}));

  auto duplicate = ScopedBearerTokens::with_prefix(*set, "https://host/org", "");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message, "duplicate package token prefix: https://host/org");

  auto empty = ScopedBearerTokens::with_prefix(*set, "https://host/", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "package token for prefix https://host is empty");

  auto bad = ScopedBearerTokens::with_prefix(*set, "ftp://x/y", "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "package token prefix must start with https://: ftp://x/y");
}

// A token travels as an Authorization header value: a control byte would
// break the header line (CR, LF) or cut it short (NUL).
TEST(ScopedBearerTokens, RefusesTokensAHeaderCannotCarry) {
  using namespace std::string_literals;
  const std::string refused[] = {
      "abc\r\nX-Injected: yes", "abc\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n", "abc\n", "\rabc",
      "ab\0cd"s, "a\tb", "a\x7f", "a\x1b[0m", "t\xc3\xb6ken", "\x80",
  };
  for (const std::string& token : refused) {
    EXPECT_FALSE(is_sendable_token(token)) << ::testing::PrintToString(token);
    auto set = ScopedBearerTokens::with_prefix({}, "https://Host/org/", token);
    ASSERT_FALSE(set.has_value()) << ::testing::PrintToString(token);
    EXPECT_EQ(set.error().message,
              "package token for prefix https://host/org holds a control or non-ASCII character; an HTTP header "
              "cannot carry it");
  }
  for (const std::string token : {"abc", "a b", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "eyJ0.eyJz.c2ln=="}) {
    EXPECT_TRUE(is_sendable_token(token)) << token;
    EXPECT_TRUE(ScopedBearerTokens::with_prefix({}, "https://host", token).has_value()) << token;
  }
}

TEST(ScopedBearerTokens, LongestPrefixOnPathBoundaryWins) {
  auto set = ScopedBearerTokens::with_prefix({}, "https://host", "short");
  ASSERT_TRUE(set.has_value());
  set = ScopedBearerTokens::with_prefix(std::move(*set), "https://host/org", "long");
  ASSERT_TRUE(set.has_value());
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://host/org/pkg.tgz", "long"},
      {"https://host/org", "long"},
      {"https://HOST:443/org", "long"},
      {"https://host/other.tgz", "short"},
      {"https://host/organisation.tgz", "short"},
      {"https://host/ORG/pkg.tgz", "short"},  // paths are case-sensitive
      {"https://host", "short"},
      {"https://hostile/x", std::nullopt},
      {"https://host:8443/x", std::nullopt},
      {"http://host/org/x", std::nullopt},
      {"host/org", std::nullopt},
  };
  for (const auto& [url, token] : cases) EXPECT_EQ(set->token_for(url), token) << url;
}

TEST(ScopedBearerTokens, DotSegmentsAreResolvedBeforeMatching) {
  // The request goes to the path with its "." and ".." segments resolved
  // (by the client, or by the server for %2e): a token scoped to /org must
  // not be sent for /org/../elsewhere.
  auto set = ScopedBearerTokens::with_prefix({}, "https://host/org", "org");
  ASSERT_TRUE(set.has_value());
  set = ScopedBearerTokens::with_prefix(std::move(*set), "https://host/org/team", "team");
  ASSERT_TRUE(set.has_value());
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://host/org/../pkg.tgz", std::nullopt},
      {"https://host/org/x/../../pkg.tgz", std::nullopt},
      {"https://host/org/%2e%2E/pkg.tgz", std::nullopt},
      {"https://host/org/.%2e/pkg.tgz", std::nullopt},
      {"https://host/org/..", std::nullopt},
      {"https://host/org/team/../pkg.tgz", "org"},
      {"https://host/org/./team/pkg.tgz", "team"},
      {"https://host/org/x/../team/pkg.tgz", "team"},
      {"https://host/other/../org/pkg.tgz", "org"},
      {"https://host/org/pkg.tgz?up=/../..", "org"},  // the query is not part of the path
      {"https://host/org/...tgz", "org"},
  };
  for (const auto& [url, token] : cases) EXPECT_EQ(set->token_for(url), token) << url;
}

}  // namespace
}  // namespace vesnar::source::auth
