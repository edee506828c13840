// Source addresses: how a source text splits into scheme, location and
// fragment, and which texts are local paths.
#include "source/uri.h"

#include <gtest/gtest.h>

#include "platform/text/utf8.h"

namespace vesnar::source::uri {
namespace {

struct ParseCase {
  const char* text;
  bool address;
  const char* scheme;
  const char* location;
  std::optional<std::string> reference;
  std::optional<std::string> subdir;
};

TEST(SourceUri, SplitsSchemeLocationAndFragment) {
  const ParseCase cases[] = {
      // No "://": a local path.
      {"./pkg", false, "", "", {}, {}},
      {"/abs/pkg", false, "", "", {}, {}},
      {"C:pkg", false, "", "", {}, {}},
      {"pkg#main", false, "", "", {}, {}},
      // Scheme lower-cased (ASCII only), location kept as written.
      {"HTTPS://Host/Path#:sub", true, "https", "Host/Path", {}, "sub"},
      {"FiLe:///srv/Pkg%20x", true, "file", "/srv/Pkg%20x", {}, {}},
      {"git+ssh://host/repo.git#main:packages/a", true, "git+ssh", "host/repo.git", "main", "packages/a"},
      {"git+ssh://host/repo.git#main:", true, "git+ssh", "host/repo.git", "main", {}},
      {"git+ssh://host/repo.git#main", true, "git+ssh", "host/repo.git", "main", {}},
      {"git+ssh://host/repo.git#:", true, "git+ssh", "host/repo.git", {}, {}},
      {"git+ssh://host/repo.git#", true, "git+ssh", "host/repo.git", {}, {}},
      {"x://h#a:b:c", true, "x", "h", "a", "b:c"},
      {"x://h#x#y", true, "x", "h", "x#y", {}},
      // The first "://" decides, wherever it stands.
      {"./a#b://c", true, "./a#b", "c", {}, {}},
      {"a://b://c", true, "a", "b://c", {}, {}},
  };
  for (const ParseCase& c : cases) {
    auto parsed = SourceUri::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    ASSERT_EQ(parsed->has_value(), c.address) << c.text;
    if (!c.address) continue;
    const SourceUri& uri = **parsed;
    EXPECT_EQ(uri.scheme, c.scheme) << c.text;
    EXPECT_EQ(uri.location, c.location) << c.text;
    EXPECT_EQ(uri.reference, c.reference) << c.text;
    EXPECT_EQ(uri.subdir, c.subdir) << c.text;
  }
}

TEST(SourceUri, EmptySchemeOrLocationIsInvalid) {
  for (const char* text : {"://x", "https://", "https://#main", "file://#", "git+https://#a:b"}) {
    auto parsed = SourceUri::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, std::string("package source URI is invalid: ") + text);
  }
}

// User information holding "/", "#", "?" or "@" as written cannot be told
// apart from the host, the path or the fragment; percent-encoded it can, and
// an "@" of a path, ref or subdirectory after a plain authority is no
// credential.
TEST(SourceUri, UserInfoWithDelimitersIsAmbiguous) {
  const std::pair<const char*, bool> cases[] = {
      {"git+https://alice:S3C#RETx@host/repo.git#main", true},
      {"git+https://alice:S3C/RETx@host/repo.git#main", true},
      {"git+https://alice:S3C?RETx@host/repo.git#main", true},
      {"git+https://alice:S3C@RETx@host/repo.git#main", true},
      {"git+https://al#ice@host/repo.git", true},
      {"git+https://alice:a#b/c@host/repo.git#main", true},  // "#" then "/"
      {"git+https://alice:a?b/c@host/repo.git", true},
      {"git+https://do/main:pw@host/repo.git", true},
      {"git+https://host:8443/team@corp/repo.git", true},  // a port and an "@" in the path: encode it as %40
      {"git+https://alice:12/34@host/repo.git", true},   // digits before the "/" look like a port
      {"git+https://alice:12/34#x@host/repo.git#main", true},  // and a "#" after it: the rest lands in the ref
      {"git+https://alice:12/34#x@host:8443/repo.git#main", true},
      {"git+https://alice:12/34#x@host/repo.git", true},
      {"git+https://[::1:8443/x@y", true},
      {"git+ssh://git:S3C#RET@host/repo.git", true},
      {"git+file://u:S3C/RET@localhost/srv/repo", true},
      // User information cut at a "/" leaves its tail and "@" in the path,
      // where a path's own "@" cannot be told from it: that one is %40.
      {"git+https://TOKN/abc@host/org/repo.git", true},
      {"git+https://alice:p@ss/word@host/org/repo.git", true},
      {"git+https://me@corp.example:AbC/dEf+g@host/org/repo.git", true},
      {"git+https://me@corp.example:12/34@host/org/repo.git", true},
      {"git+https://host/~me@corp/repo.git", true},
      {"git+https:///TOKN@host/repo.git", true},  // a token beginning with "/"
      {"git+ssh://git@host/~me@corp/repo.git", true},
      {"git+file://localhost/srv/re@po", true},
      // ... or, cut at a "/" and then a "#", in the fragment.
      {"git+https://me@corp.example:12/34#x@host/repo.git", true},
      {"git+https://alice:p@ss/wo#rd@host/repo.git#main", true},
      // Not ambiguous.
      {"git+https://alice:S3C%23RET%2F%3F%40x@host:8443/repo.git#main", false},
      {"git+https://Al%69ce:p:w@host/repo.git", false},
      {"git+https://host/repo.git#release@2024:pkgs/@acme/cfg", false},
      {"git+https://host/~me%40corp/repo.git", false},
      {"git+https://alice:pw@host/repo.git#team@corp/feature", false},
      {"git+https://host:8443/repo.git#v1@x:pkgs/@acme", false},
      {"git+https://[::1]:8443/repo.git#v1@x", false},
      {"git+https://host:8443/repo.git#v1@x:pkgs/@acme/cfg", false},
      {"git+https://host/repo.git#team@corp/feature", false},
      {"git+https://[::1]/org/repo.git", false},
      {"git+ssh://git@host:2222/org/repo.git#main", false},
      {"git+ssh://git@host:org/repo.git", false},
      {"git+file:///srv/re@po", false},
      {"GIT+FILE:///srv/re@po", false},
      {"file:///srv/re@po", false},
      {"/srv/pkg@2", false},
  };
  for (const auto& [text, ambiguous] : cases) EXPECT_EQ(user_info_is_ambiguous(text), ambiguous) << text;
}

// A message quoting an address, as given or as the URL git is given, keeps
// no part of its secret once redacted, whatever the secret holds; escaping
// comes after redaction, which would miss a source escaped first.
TEST(SourceUri, RedactionLeavesNoPartOfASecret) {
  struct Case {
    std::string source;
    std::vector<std::string> secret;
  };
  const Case cases[] = {
      {"git+https://TOKN/abc@host/org/repo.git#main", {"TOKN", "abc"}},
      {"git+https://alice:p@ss/word@host/org/repo.git#main", {"alice", "p@ss", "word"}},
      {"git+https://me@corp.example:AbC/dEf+g@host/org/repo.git#main:pkg", {"corp", "AbC", "dEf"}},
      {"git+https://alice:Pa55 w0\tRd\u200EX@host/org/repo.git#main:nosuch", {"alice", "Pa55", "w0", "Rd"}},
      {"git+ssh://git:S3cret@host/org/repo.git#v1@x", {"S3cret"}},
      {"https://TOKN/abc:Pa55 w0@host/pkg.tgz#:sub", {"TOKN", "abc", "Pa55", "w0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string_view without_fragment = std::string_view(c.source).substr(0, c.source.find('#'));
    const std::string_view url = without_fragment.substr(without_fragment.starts_with("git+") ? 4 : 0);
    const std::string message = fmt::format("package source subdir `nosuch` was not found in `{}`; fatal: unable to "
                                            "access '{}/': 403; cycle: {} -> {}",
                                            c.source, url, c.source, c.source);
    const std::vector<std::string> sources = {c.source};
    const std::string shown = platform::text::escaped_for_message(redact_source_mentions(message, sources));
    for (const std::string& part : c.secret) {
      EXPECT_EQ(shown.find(part), std::string::npos) << part << " in " << shown;
      EXPECT_EQ(redacted_source(c.source).find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
}  // namespace vesnar::source::uri
