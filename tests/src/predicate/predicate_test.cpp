// CIDR blocks and IP addresses, strict RFC 3339 timestamps, the calendar
// arithmetic and the clock text.
#include <limits>

#include <gtest/gtest.h>

#include "predicate/predicate.h"

namespace {

using namespace vesnar::predicate;

// A text that does not parse marks the test as failed, and the default address lets the caller go
// on without reading an empty optional.
IpAddress ip(std::string_view text) {
  const auto address = parse_ip_address(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

// --- Addresses: only the standard text forms.

TEST(IpAddress, Forms) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.0.0.1", true},        {"0.0.0.0", true},         {"255.255.255.255", true},
      {"256.0.0.1", false},      {"010.0.0.1", false},      {"1.2.3", false},
      {"1.2.3.4.5", false},      {"1..2.3", false},         {"1.2.3.4 ", false},
      {" 1.2.3.4", false},       {"1.2.3.1234", false},     {"::", true},
      {"::1", true},             {"1::", true},             {"2001:db8::1", true},
      {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7", false}, {"1:2:3:4:5:6:7:8:9", false},
      {"1::2:3:4:5:6:7:8", false},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7:8::", false}, {"1::2::3", false},   {":::", false},
      {":1:2:3:4:5:6:7", false}, {"1:2:3:4:5:6:7:", false}, {"12345::", false},
      {"::ffff:10.0.0.1", true}, {"1:2:3:4:5:6:1.2.3.4", true}, {"::1.2.3.4:5", false},
      {"::ffff:010.0.0.1", false}, {"[::1]", false},     {"fe80::1%eth0", false},
      {"ABCD::ef", true},        {"g::1", false},           {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ip_address(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(ip("::ffff:10.0.0.1").bytes[15], 1);
  EXPECT_EQ(ip("::ffff:10.0.0.1").bytes[10], 0xff);
  EXPECT_EQ(ip("2001:db8::1").bytes[1], 0x01);
  // The group "db8" is 0x0db8, so byte 2 is 0x0d and byte 3 is 0xb8.
  EXPECT_EQ(ip("2001:db8::1").bytes[3], 0xb8);
  EXPECT_EQ(ip("2001:db8::1").bytes[15], 0x01);
}

// --- CIDR blocks

TEST(CidrBlock, ParsesAndNormalises) {
  const auto block = CidrBlock::parse("10.0.0.0/8");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(CidrBlock::parse("10.1.2.3/8"), block);
  // The prefix length may carry one plus sign and any of these leading zeros; the number counts,
  // not its spelling.
  EXPECT_EQ(CidrBlock::parse("10.0.0.0/+8"), block);
  EXPECT_EQ(CidrBlock::parse("10.0.0.0/08"), block);
  EXPECT_EQ(CidrBlock::parse("10.0.0.0/0000008"), block);
  // An address without a prefix length is a block of one address, 32 bits here and 128 for the
  // IPv6 case below.
  EXPECT_EQ(CidrBlock::parse("10.0.0.1"), (CidrBlock{CidrBlock::V4{32, 0x0A000001}}));
  EXPECT_EQ(std::get<CidrBlock::V4>(block->block).network, 0x0A000000u);
  const auto v6 = CidrBlock::parse("2001:db8:ffff::1/33");
  ASSERT_TRUE(v6.has_value());
  // 33 bits cover two whole groups and the top bit of the third, so "ffff" is cut down to "8000".
  EXPECT_EQ(v6, CidrBlock::parse("2001:db8:8000::/33"));
  EXPECT_EQ(std::get<CidrBlock::V6>(CidrBlock::parse("::1")->block).prefix, 128);
}

TEST(CidrBlock, Rejections) {
  // The prefix length must be a plain decimal number no larger than the address width, and the
  // address part obeys the same strict rules as a lone address.
  const char* cases[] = {
      "10.0.0.0/",     "10.0.0.0/-8",  "10.0.0.0/+",   "10.0.0.0/-",  "10.0.0.0/++8", "10.0.0.0/8/8",
      "10.0.0.0/33",   "10.0.0.0/256", "10.0.0.0/8 ",  "10.0.0.0/ 8", "::/129",       "::/999",
      "010.0.0.0/8",   "[::1]/128",    "fe80::1%eth0", "/8",          "",             "10.0.0.0/0x8",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(CidrBlock::parse(text).has_value()) << text;
  }
  // These are the largest prefix lengths allowed, the counterparts of the refused 33 and 129.
  EXPECT_TRUE(CidrBlock::parse("::ffff:10.0.0.1/128").has_value());
  EXPECT_TRUE(CidrBlock::parse("10.0.0.0/32").has_value());
  EXPECT_TRUE(CidrBlock::parse("::/128").has_value());
}

TEST(CidrBlock, Contains) {
  const struct {
    const char* block;
    const char* address;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // other family, even mapped
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"2001:db8:8000::/33", "2001:db8:7fff::1", false},
      {"2001:db8:8000::/33", "2001:db8:8000::1", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
  };
  for (const auto& c : cases) {
    // Names the case in failures raised inside ip() as well, where the block is not known.
    SCOPED_TRACE(std::string(c.block) + " " + c.address);
    const auto block = CidrBlock::parse(c.block);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->contains(ip(c.address)), c.contains);
  }
}

// --- Timestamps

TEST(Rfc3339, AcceptedTexts) {
  // The offset is subtracted to reach UTC: 19:00 at -05:00 becomes midnight of the next day, and
  // +23:59 takes off 23 * 3600 + 59 * 60 = 86340 seconds. The fraction is filled up with zeros to
  // nine digits, so ".5" is 500000000 and ".000123" is 123000 nanoseconds.
  const struct {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"2024-01-01T00:00:00.123456789Z", 1704067200, 123456789},
      {"2024-01-01T00:00:00.5Z", 1704067200, 500000000},
      {"2024-01-01T00:00:00.000123Z", 1704067200, 123000},
      {"2024-01-01T01:00:00+01:00", 1704067200, 0},
      {"2024-01-01t00:00:00z", 1704067200, 0},
      {"2023-12-31T19:00:00-05:00", 1704067200, 0},
      {"2024-01-01T00:00:00+23:59", 1704067200 - 86340, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_rfc3339_timestamp(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanoseconds, c.nanoseconds);
  }
}

// Fields have fixed widths and the whole text must be used up, so a blank or a second zone at the
// end is a failure. RFC 3339 has a second 60 for leap seconds, but it is refused here, as is a
// fraction finer than a nanosecond.
TEST(Rfc3339, RejectedTexts) {
  const char* cases[] = {
      "2023-02-29T12:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // century, not a leap year
      "2024-01-01T24:00:00Z",            // hour 24
      "2024-01-01T00:60:00Z",            // minute 60
      "2024-01-01T23:59:60Z",            // leap second
      "2024-13-01T00:00:00Z",            // month 13
      "2024-00-01T00:00:00Z",            // month 0
      "2024-04-31T00:00:00Z",            // April has 30 days
      "2024-01-00T00:00:00Z",            // day 0
      "2024-01-01T00:00:00.1234567891Z", // ten fraction digits
      "2024-01-01T00:00:00.Z",           // dot without digit
      "2024-01-01T00:00:00+01",          // zone without minutes
      "2024-01-01T00:00:00+0100",        // zone without colon
      "2024-01-01T00:00:00+24:00",       // zone hour 24
      "2024-01-01T00:00:00+01:60",       // zone minute 60
      "2024-01-01 00:00:00Z",            // space for T
      "2024-01-01T00:00:00",             // no zone
      "2024-01-01T00:00:00ZZ",           // trailing character
      "2024-01-01T00:00:00Z ",           // trailing blank
      " 2024-01-01T00:00:00Z",           // leading blank
      "2024-1-01T00:00:00Z",             // one-digit month
      "2024-01-01T0:00:00Z",             // one-digit hour
      "24-01-01T00:00:00Z",              // two-digit year
      "+2024-01-01T00:00:00Z",
      "2024-01-01",
      "",
      "2024-01-01T00:00:00z+01:00",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_rfc3339_timestamp(text).has_value()) << text;
  }
}

// The offset must be applied before comparing: b reads 01:00 on the clock but is 00:00:00 UTC, one
// second before a. Nanoseconds decide within a second, so c lies between the two.
TEST(Rfc3339, ComparesByInstant) {
  const auto a = parse_rfc3339_timestamp("2024-01-01T00:00:01Z").value();
  const auto b = parse_rfc3339_timestamp("2024-01-01T01:00:00+01:00").value();
  const auto c = parse_rfc3339_timestamp("2024-01-01T00:00:00.999999999Z").value();
  EXPECT_GT(a, b);
  EXPECT_GT(c, b);
  EXPECT_LT(c, a);
  EXPECT_EQ(parse_rfc3339_timestamp("2024-01-01T00:00:00.5Z"), parse_rfc3339_timestamp("2024-01-01T00:00:00.500Z"));
}

// Arguments are year, month and day. February has 29 days when the year divides by 4, except for
// centuries that do not divide by 400: 1900 fails and 2000 passes.
TEST(Calendar, ValidDate) {
  EXPECT_TRUE(valid_date(2024, 2, 29));
  EXPECT_FALSE(valid_date(2023, 2, 29));
  EXPECT_FALSE(valid_date(1900, 2, 29));
  EXPECT_TRUE(valid_date(2000, 2, 29));
  EXPECT_TRUE(valid_date(0, 2, 29));  // year 0 is a leap year
  EXPECT_TRUE(valid_date(2024, 12, 31));
  EXPECT_FALSE(valid_date(2024, 11, 31));
  EXPECT_FALSE(valid_date(2024, 0, 1));
  EXPECT_FALSE(valid_date(2024, 1, 0));
  EXPECT_FALSE(valid_date(2024, 13, 1));
}

// Days are counted from 1970-01-01 and are negative before it. The count times 86400 gives the
// seconds of midnight UTC: 19723 * 86400 = 1704067200, the value the timestamp table has for
// 2024-01-01.
TEST(Calendar, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2024, 1, 1), 19723);
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
  EXPECT_EQ(days_from_civil(1600, 2, 29), -135081);
}

TEST(Clock, FormatsLikeRfc3339) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Trailing zeros of the fraction are dropped, and the dot goes with them when nothing is left:
  // 500000000 gives ".5", 123000 gives ".000123". Leading zeros stay, because they carry the place
  // value, so 1 gives ".000000001".
  const struct {
    nanoseconds since_epoch;
    const char* text;
  } cases[] = {
      {seconds(0), "1970-01-01T00:00:00Z"},
      {seconds(-5), "1970-01-01T00:00:00Z"},  // before the epoch counts as the epoch
      {seconds(1714979289), "2024-05-06T07:08:09Z"},
      {seconds(1714979289) + nanoseconds(500000000), "2024-05-06T07:08:09.5Z"},
      {seconds(1714979289) + nanoseconds(123000), "2024-05-06T07:08:09.000123Z"},
      {seconds(1714979289) + nanoseconds(1), "2024-05-06T07:08:09.000000001Z"},
      {seconds(951782400), "2000-02-29T00:00:00Z"},
      // The latest instant a signed 64-bit nanosecond count holds.
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.since_epoch), c.text);
  }
}

TEST(Clock, NowReadsBackWithTheParser) {
  const std::string now = now_rfc3339();
  const auto parsed = parse_rfc3339_timestamp(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  // 1700000000 is in November 2023. The limit catches a clock that reads near the epoch and relies
  // on the machine's time being set.
  EXPECT_GT(parsed->seconds, 1700000000);
}

}  // namespace
