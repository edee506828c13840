// Format checkers, case by case: the edges of each RFC grammar.
#include <gtest/gtest.h>

#include "platform/json_schema/formats.h"

namespace formats = vesnar::platform::json_schema::formats;

namespace {

struct Case {
  const char* format;
  const char* text;
  bool valid;
};

const Case kCases[] = {
    // date-time / date / time: RFC 3339, leap days and leap seconds.
    {"date-time", "2024-02-29T23:59:60Z", true},
    {"date-time", "2023-02-29T10:00:00Z", false},
    {"date-time", "2024-01-01T00:00:00.5+05:30", true},
    {"date-time", "2024-01-01 00:00:00Z", false},
    {"date-time", "2024-01-01T00:00:00", false},
    {"date", "2000-02-29", true},
    {"date", "1900-02-29", false},
    {"date", "2024-13-01", false},
    {"date", "2024-1-01", false},
    {"time", "00:29:60-23:30", true},
    {"time", "12:00:60+00:00", false},
    {"time", "12:00:00z", true},
    {"time", "12:00:00+24:00", false},
    // duration
    {"duration", "P1Y2M3DT4H5M6S", true},
    {"duration", "P2W", true},
    {"duration", "PT", false},
    {"duration", "P1Y2D", false},
    {"duration", "P1DT", false},
    // email
    {"email", "a.b+tag@example.com", true},
    {"email", "\"a b\"@example.com", true},
    {"email", "a..b@example.com", false},
    {"email", "a@[IPv6:::1]", true},
    {"email", "a@-example.com", false},
    {"email", "@example.com", false},
    // hostname
    {"hostname", "a-b.example", true},
    {"hostname", "-ab.example", false},
    {"hostname", "ab--cd.example", false},
    {"hostname", "a_b.example", false},
    // ipv4 / ipv6
    {"ipv4", "192.168.0.1", true},
    {"ipv4", "192.168.0.01", false},
    {"ipv4", "256.1.1.1", false},
    {"ipv4", "1.2.3", false},
    {"ipv6", "::", true},
    {"ipv6", "1::2:3", true},
    {"ipv6", "::ffff:1.2.3.4", true},
    {"ipv6", "1:2:3:4:5:6:7:8:9", false},
    {"ipv6", "1::2::3", false},
    {"ipv6", "12345::", false},
    // uri / uri-reference / iri
    {"uri", "vesnar://catalogs/a.schema.json", true},
    {"uri", "urn:isbn:0451450523", true},
    {"uri", "relative/path", false},
    {"uri", "http://exa mple.com", false},
    {"uri", "http://[::1]:80/", true},
    {"uri", "http://h/%zz", false},
    {"uri-reference", "../a?b#c", true},
    {"uri-reference", "#/definitions/a", true},
    {"uri-reference", "a b", false},
    {"iri", "http://\xc3\xa9xample.com/", true},
    {"uri", "http://\xc3\xa9xample.com/", false},
    // uri-template
    {"uri-template", "/users/{id}{?fields*}", true},
    {"uri-template", "/users/{id", false},
    // uuid
    {"uuid", "3f1c2a9e-8b4d-4e2f-9a61-0c7d5e8b1f24", true},
    {"uuid", "3f1c2a9e8b4d4e2f9a610c7d5e8b1f24", false},
    {"uuid", "3f1c2a9e-8b4d-4e2f-9a61-0c7d5e8b1f2g", false},
    // json-pointer / relative-json-pointer
    {"json-pointer", "", true},
    {"json-pointer", "/a~1b/~0", true},
    {"json-pointer", "a", false},
    {"json-pointer", "/~2", false},
    {"relative-json-pointer", "0#", true},
    {"relative-json-pointer", "1/a", true},
    {"relative-json-pointer", "01", false},
    {"relative-json-pointer", "#", false},
    // regex
    {"regex", "^[a-z]+$", true},
    {"regex", "(?<=a)b", true},
    {"regex", "[a-", false},
};

TEST(Formats, CheckersFollowTheirGrammars) {
  for (const auto& c : kCases) {
    auto checker = formats::find(c.format);
    ASSERT_NE(checker, nullptr) << c.format;
    EXPECT_EQ(checker(c.text), c.valid) << c.format << " \"" << c.text << "\"";
  }
}

TEST(Formats, UnknownFormatsHaveNoChecker) {
  EXPECT_EQ(formats::find("x-vesnar-color"), nullptr);
  EXPECT_EQ(formats::find("idn-hostname"), nullptr);
  EXPECT_EQ(formats::find("Date"), nullptr);
}

}  // namespace
