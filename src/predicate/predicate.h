// Exact building blocks of the added CEL functions and of resolution: IP
// addresses and CIDR blocks, a strict RFC 3339 timestamp parser with its
// calendar arithmetic, and the clock text.
//
// None of these fails with an error: the parsers return nothing for a text
// they reject and the callers word their own messages. All are pure
// functions (now_rfc3339 reads the system clock) and safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesnar::predicate {

// An IPv4 or IPv6 address. IPv4 uses the first four bytes of `bytes`, the
// rest stay zero. An IPv4-mapped IPv6 address is an IPv6 address.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Parses an address in standard text form, with nothing around it:
//   IPv4  four decimal octets joined by ".", each 1 to 3 digits, at most 255,
//         no leading zero (a lone 0 is an octet);
//   IPv6  eight groups of 1 to 4 hex digits joined by ":", one "::" standing
//         for one or more zero groups, optionally an IPv4 dotted quad as the
//         last 32 bits.
// No brackets, zone index or blanks. Returns nothing for any other text.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// A network of one address family; the network address has every bit after
// the prefix cleared.
struct CidrBlock {
  struct V4 {
    std::uint8_t prefix = 0;  // 0 to 32
    std::uint32_t network = 0;
    friend bool operator==(const V4&, const V4&) = default;
  };
  struct V6 {
    std::uint8_t prefix = 0;  // 0 to 128
    std::array<std::uint8_t, 16> network{};
    friend bool operator==(const V6&, const V6&) = default;
  };
  std::variant<V4, V6> block;

  // "address" or "address/prefix". The prefix is decimal digits with at
  // most one leading "+" (leading zeros allowed), at most the family's
  // length; without it the block is the single address. 10.1.2.3/8 is the
  // block 10.0.0.0/8. Returns nothing for any other text.
  static std::optional<CidrBlock> parse(std::string_view text);

  // Same family and equal network bits. Prefix 0 contains every address of
  // its family and none of the other.
  bool contains(const IpAddress& address) const;

  friend bool operator==(const CidrBlock&, const CidrBlock&) = default;
};

// An instant: seconds since 1970-01-01T00:00:00Z (negative before it) and
// nanoseconds 0 to 999,999,999. Compares by seconds, then nanoseconds.
struct Rfc3339Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend auto operator<=>(const Rfc3339Timestamp&, const Rfc3339Timestamp&) = default;
};

// Strict RFC 3339: YYYY-MM-DD, "T" or "t", hh:mm:ss (second 60 rejected),
// optionally "." and 1 to 9 fraction digits, then "Z", "z" or +hh:mm / -hh:mm.
// The date must be valid; nothing may precede or follow. Returns nothing for
// any other text (a space for "T", a missing zone, +0100, one-digit fields).
std::optional<Rfc3339Timestamp> parse_rfc3339_timestamp(std::string_view text);

// Whether year-month-day is a date of the proleptic Gregorian calendar.
bool valid_date(std::uint32_t year, std::uint32_t month, std::uint32_t day);

// Days from 1970-01-01 to the date (negative before it), proleptic Gregorian.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// The current UTC time as RFC 3339 text, e.g. 2024-05-06T07:08:09.5Z.
std::string now_rfc3339();

// What now_rfc3339 writes for a time since the epoch (before it counts as
// the epoch): year with at least four digits, "T", two-digit fields, "."
// and the nanoseconds without trailing zeros when they are not zero, "Z".
std::string format_rfc3339_utc(std::chrono::nanoseconds since_epoch);

}  // namespace vesnar::predicate
