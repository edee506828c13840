// Reference resolution for schema identifiers: RFC 3986 section 5 on
// ordinary and custom schemes.
#include <gtest/gtest.h>

#include "platform/json_schema/uri.h"

namespace uri = vesnar::platform::json_schema::uri;

namespace {

// Pins joining, normalizing and percent-decoding of URIs by comparing exact result text. Each
// table row pairs a base and a reference with the joined URI, and one test walks the rows, so a
// new resolution case needs only a new row. The other two tests call their function directly, and
// refused input shows as a result without a value.
struct ResolveCase {
  const char* base;
  const char* reference;
  const char* expected;
};

// RFC 3986 section 5.4 examples, then the custom schemes packages use.
const ResolveCase kResolve[] = {
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", "http://g"},
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", "..", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../..", "http://a/"},
    {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"vesnar://catalogs/a/b.schema.json", "other.schema.json", "vesnar://catalogs/a/other.schema.json"},
    {"vesnar://catalogs/b.schema.json", "a/c.schema.json", "vesnar://catalogs/a/c.schema.json"},
    {"vesnar://catalogs/a/b.schema.json", "../c.schema.json", "vesnar://catalogs/c.schema.json"},
    {"vesnar://catalogs/a/b.schema.json", "#/$defs/x", "vesnar://catalogs/a/b.schema.json#/$defs/x"},
    {"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed", "#foo", "urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed#foo"},
    {"", "#/definitions/a", "#/definitions/a"},
    {"", "item.json", "item.json"},
    {"http://example.com", "x.json", "http://example.com/x.json"},
};

TEST(Uri, ResolvesReferencesAgainstBases) {
  for (const auto& c : kResolve) {
    // For "g;x=1/../y" the base path loses its last segment, giving "/b/c/g;x=1/../y", and ".."
    // then removes "g;x=1", which leaves "/b/c/y".
    EXPECT_EQ(uri::resolve(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
  }
}

TEST(Uri, NormalizeLowercasesSchemeAndDropsEmptyFragment) {
  EXPECT_EQ(uri::normalize("HTTP://Example.com/A#"), "http://Example.com/A");
  // Both trailing marks go, since what follows the first is no real fragment, while "#frag" below
  // has text and stays.
  EXPECT_EQ(uri::normalize("vesnar://shared/colors.json##"), "vesnar://shared/colors.json");
  EXPECT_EQ(uri::normalize("urn:x#frag"), "urn:x#frag");
}

TEST(Uri, PercentDecoding) {
  // Decoding runs once: "%25" becomes "%", and the "%b" this forms is left as text.
  EXPECT_EQ(uri::percent_decode("/a%25b%2Fc").value(), "/a%b/c");
  EXPECT_FALSE(uri::percent_decode("%").has_value());
  EXPECT_FALSE(uri::percent_decode("%4").has_value());
  EXPECT_FALSE(uri::percent_decode("%zz").has_value());
}

}  // namespace
