// Source addresses: how a source text splits into scheme, location and
// fragment, and which texts are local paths.
#include "source/uri.h"

#include <tuple>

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
// apart from the host, the path or the fragment: the authority ends at the
// first "/", "?" or "#", and what the user information held after it lands
// in the path, query or fragment with its "@". So any "@" there is refused
// (a path, ref or subdirectory writes it %40); percent-encoded, credentials
// are told apart, and a host that decodes to hold an "@" is refused too.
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
      {"git+https://host:8443/team@corp/repo.git", true},
      {"git+https://alice:12/34@host/repo.git", true},   // digits before the "/" look like a port
      {"git+https://alice:12/34#x@host/repo.git#main", true},  // and a "#" after it: the rest lands in the ref
      {"git+https://alice:12/34#x@host:8443/repo.git#main", true},
      {"git+https://alice:12/34#x@host/repo.git", true},
      {"git+https://[::1:8443/x@y", true},
      {"git+ssh://git:S3C#RET@host/repo.git", true},
      {"git+file://u:S3C/RET@localhost/srv/repo", true},
      {"git+https://TOKN/abc@host/org/repo.git", true},
      {"git+https://alice:p@ss/word@host/org/repo.git", true},
      {"git+https://me@corp.example:AbC/dEf+g@host/org/repo.git", true},
      {"git+https://me@corp.example:12/34@host/org/repo.git", true},
      {"git+https://host/~me@corp/repo.git", true},
      {"git+https:///TOKN@host/repo.git", true},  // a token beginning with "/"
      {"git+ssh://git@host/~me@corp/repo.git", true},
      {"git+file://localhost/srv/re@po", true},
      {"git+https://me@corp.example:12/34#x@host/repo.git", true},
      {"git+https://alice:p@ss/wo#rd@host/repo.git#main", true},
      // A token cut at a "/" then a "#" leaves its "@" in the ref or the
      // subdirectory, where it looks like any other.
      {"git+https://TOKN/a#b@host/repo.git", true},
      {"git+https://TOKN/a#b:c@host/repo.git", true},
      {"git+https://alice:p@ss/wo#rd@example.com/team/config.git", true},
      {"git+https://al/ice:s3cr#t@example.com/team/config.git", true},
      {"git+ssh://al@x:PWd1#/#@host/repo.git", true},
      {"git+https://alice:S3C?x@host/repo.git", true},  // a "?" ends the authority too
      {"git+https://host?x@y/repo.git", true},
      // So any "@" after the host, in the ref or subdirectory too.
      {"git+https://host/repo.git#release@2024:pkgs/@acme/cfg", true},
      {"git+https://alice:pw@host/repo.git#team@corp/feature", true},
      {"git+https://host:8443/repo.git#v1@x:pkgs/@acme", true},
      {"git+https://[::1]:8443/repo.git#v1@x", true},
      {"git+https://host/repo.git#main:pkgs/@acme", true},
      // Decoded, the host holds user information.
      {"git+https://TOKN%40host/repo.git", true},
      {"git+ssh://alice%3ASSHPW%40host/repo.git", true},
      {"git+ssh://git@alice%3Apw%40host/repo.git", true},
      // Not ambiguous.
      {"git+https://alice:S3C%23RET%2F%3F%40x@host:8443/repo.git#main", false},
      {"git+https://Al%69ce:p:w@host/repo.git", false},
      {"git+https://host/repo.git#release%402024:pkgs/%40acme/cfg", false},
      {"git+https://host/~me%40corp/repo.git", false},
      {"git+https://alice:pw@host/repo.git#team%40corp/feature", false},
      {"git+https://[::1]:8443/repo.git#v1%40x", false},
      {"git+https://[::1]/org/repo.git", false},
      {"git+https://host:8443/r.git?x=1", false},
      {"git+ssh://git@host:2222/org/repo.git#main", false},
      {"git+ssh://git@host:org/repo.git", false},
      {"git+ssh://alice%3ASSHPW@host/repo.git", false},  // one "@": an ssh password, refused as such
      {"git+file:///srv/re@po", false},
      {"git+file:///srv/repo#v1@x", false},
      {"GIT+FILE:///srv/re@po", false},
      {"file:///srv/re@po", false},
      {"/srv/pkg@2", false},
  };
  for (const auto& [text, ambiguous] : cases) EXPECT_EQ(user_info_is_ambiguous(text), ambiguous) << text;
}

// The authority ends at the first "/", "?" or "#", and its user information
// at its last "@"; git and ssh read the parts percent-decoded, a "%" that
// starts no escape as written.
TEST(SourceUri, SplitsUserInformationAndDecodes) {
  const std::tuple<const char*, std::optional<std::string>, const char*> splits[] = {
      {"al:pw@host/r.git@v1", "al:pw", "host/r.git@v1"},
      {"a@b@host:8443?q", "a@b", "host:8443?q"},
      {"host?x@y/r.git", std::nullopt, "host?x@y/r.git"},
      {"host#x@y", std::nullopt, "host#x@y"},
      {"host/r.git", std::nullopt, "host/r.git"},
      {"@host", "", "host"},
  };
  for (const auto& [location, user_info, rest] : splits) {
    const LocationParts parts = split_user_info(location);
    EXPECT_EQ(parts.user_info, user_info) << location;
    EXPECT_EQ(parts.location, rest) << location;
  }
  const std::pair<const char*, std::string> decodes[] = {
      {"al%3Apw%40x%2F%23%3f", "al:pw@x/#?"},
      {"%4", "%4"},
      {"%%41%zz%4G", "%A%zz%4G"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [text, decoded] : decodes) EXPECT_EQ(percent_decoded(text), decoded) << text;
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
