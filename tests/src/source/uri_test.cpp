// Source addresses: how a source text splits into scheme, location and
// fragment, and which texts are local paths.
#include "source/uri.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesnar::source::uri
