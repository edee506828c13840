// IP addresses, CIDR blocks, RFC 3339 timestamps and the clock text. The
// parsers are strict on purpose: a text either has exactly the standard form
// or it is rejected, so the same package behaves alike everywhere.
#include "predicate/predicate.h"

#include <cstring>


namespace vesnar::predicate {
namespace {

// Tests ASCII digits only and, unlike std::isdigit, does not depend on the locale or on the sign
// of char.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // then fails the next dot test or, in the last octet, the end test.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    // "01" is refused because some readers take a leading zero as octal; a lone "0" is fine.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[octet] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Groups before "::" collect in head and those after it in tail, and the gap is worked out at the
// end. "2001:db8::1" gives head {2001, db8} and tail {1}, which lands in group 7 with zeros
// between.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  bool compressed = false;
  std::size_t pos = 0;

  auto push = [&](std::uint16_t group) {
    // This limit also keeps the writes into both arrays in bounds.
    if (head_count + tail_count >= 8) return false;
    if (compressed) {
      tail[tail_count++] = group;
    } else {
      head[head_count++] = group;
    }
    return true;
  };

  // Only a leading "::" needs this step. A single leading ":" yields an empty token in the loop
  // and is rejected, while "::" alone skips the loop and gives all zeros.
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
  }
  while (pos < text.size()) {
    const std::size_t colon = text.find(':', pos);
    const std::string_view token =
        text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (token.find('.') != std::string_view::npos) {
      // An IPv4 dotted quad, only as the last 32 bits.
      if (colon != std::string_view::npos) return std::nullopt;
      const auto v4 = parse_ipv4(token);
      if (!v4) return std::nullopt;
      if (!push(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]))) return std::nullopt;
      if (!push(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]))) return std::nullopt;
      pos = text.size();
      break;
    }
    // Four hex digits at most keep the group within 16 bits, so the cast below loses nothing.
    if (token.empty() || token.size() > 4) return std::nullopt;
    unsigned group = 0;
    for (const char c : token) {
      const int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      group = group * 16 + static_cast<unsigned>(d);
    }
    if (!push(static_cast<std::uint16_t>(group))) return std::nullopt;
    if (colon == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = colon + 1;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return std::nullopt;  // a second "::"
      compressed = true;
      ++pos;
    } else if (pos >= text.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  const std::size_t total = head_count + tail_count;
  // A "::" must stand for at least one group, so at most seven may be written beside it; without
  // it all eight are required.
  if (compressed ? total > 7 : total != 8) return std::nullopt;

  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

// Clears every bit of `bytes` after the first `prefix` bits.
void mask_bytes(std::array<std::uint8_t, 16>& bytes, unsigned prefix) {
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned first_bit = i * 8;
    if (prefix >= first_bit + 8) continue;
    if (prefix <= first_bit) {
      bytes[i] = 0;
    } else {
      // Reached only when the prefix ends inside this byte, so the shift is 1 to 7. With prefix
      // 20, byte 2 starts at bit 16 and keeps its top four bits, mask 0xF0.
      bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - first_bit)));
    }
  }
}

std::uint32_t mask_v4(std::uint32_t address, unsigned prefix) {
  // Taken apart because shifting a 32-bit value by 32 is undefined.
  if (prefix == 0) return 0;
  return address & (~std::uint32_t{0} << (32 - prefix));
}

std::uint32_t v4_number(const IpAddress& address) {
  return (std::uint32_t{address.bytes[0]} << 24) | (std::uint32_t{address.bytes[1]} << 16) |
         (std::uint32_t{address.bytes[2]} << 8) | std::uint32_t{address.bytes[3]};
}

// Reads exactly `count` digits at `pos`.
std::optional<std::uint32_t> fixed_digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return value;
}

// C++ division truncates toward zero, which would put days and years before an era's start into
// the wrong era: -1 / 400 is 0, but the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// The inverse of days_from_civil, with the same 400-year eras.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years counted from March have their leap day at the
  // very end, which keeps the month arithmetic regular.
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;                                // [0, 146096]
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096 -
  // 100 + 4 - 1 gives year 399; without the final term it would be 400, out of range.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  // Months count from March as 0. Day 306 gives (1530 + 2) / 153 = 10, which is January, and the
  // next line gives day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress address;
  if (const auto v4 = parse_ipv4(text)) {
    address.family = IpAddress::Family::V4;
    for (std::size_t i = 0; i < 4; ++i) address.bytes[i] = (*v4)[i];
    return address;
  }
  if (const auto v6 = parse_ipv6(text)) {
    address.family = IpAddress::Family::V6;
    address.bytes = *v6;
    return address;
  }
  return std::nullopt;
}

std::optional<CidrBlock> CidrBlock::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  std::optional<unsigned> prefix;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // One plus sign is accepted, as are leading zeros, so "/+8" and "/08" both mean 8.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked at each digit, so a long run of digits cannot overflow the value.
      if (value > 255) return std::nullopt;
    }
    prefix = value;
  }
  const auto address = parse_ip_address(address_text);
  if (!address) return std::nullopt;
  if (address->family == IpAddress::Family::V4) {
    // An address without a prefix is a block of just that address.
    const unsigned length = prefix.value_or(32);
    if (length > 32) return std::nullopt;
    return CidrBlock{V4{static_cast<std::uint8_t>(length), mask_v4(v4_number(*address), length)}};
  }
  const unsigned length = prefix.value_or(128);
  if (length > 128) return std::nullopt;
  V6 block{static_cast<std::uint8_t>(length), address->bytes};
  mask_bytes(block.network, length);
  return CidrBlock{block};
}

bool CidrBlock::contains(const IpAddress& address) const {
  if (const auto* v4 = std::get_if<V4>(&block)) {
    // The families never match each other, so a V4 block does not contain an IPv4-mapped V6
    // address.
    return address.family == IpAddress::Family::V4 && mask_v4(v4_number(address), v4->prefix) == v4->network;
  }
  const auto& v6 = std::get<V6>(block);
  if (address.family != IpAddress::Family::V6) return false;
  auto bytes = address.bytes;
  mask_bytes(bytes, v6.prefix);
  return bytes == v6.network;
}

bool valid_date(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  // The month has to be checked before it indexes the table below.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const std::uint32_t length = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= length;
}

// Expects a valid date and does not check it. For 1970-01-01 the March-based year is 1969, so era
// is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  const std::int64_t doy = (153 * (month > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<Rfc3339Timestamp> parse_rfc3339_timestamp(std::string_view text) {
  // The shortest form, "2024-01-01T00:00:00Z", has 20 characters; this test makes the fixed
  // indexes up to 19 valid.
  if (text.size() < 20) return std::nullopt;
  const auto year = fixed_digits(text, 0, 4);
  const auto month = fixed_digits(text, 5, 2);
  const auto day = fixed_digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!valid_date(*year, *month, *day)) return std::nullopt;
  if (text[10] != 'T' && text[10] != 't') return std::nullopt;
  const auto hour = fixed_digits(text, 11, 2);
  const auto minute = fixed_digits(text, 14, 2);
  const auto second = fixed_digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  // A leap second, written as second 60, is rejected.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanoseconds = 0;
  if (text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // Finer fractions are refused rather than cut off; nine digits still fit in 32 bits.
      if (++digits > 9) return std::nullopt;
      nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".5" becomes 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }

  std::int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zone_hour = fixed_digits(zone, 1, 2);
    const auto zone_minute = fixed_digits(zone, 4, 2);
    if (!zone_hour || !zone_minute || *zone_hour > 23 || *zone_minute > 59) return std::nullopt;
    offset = std::int64_t{*zone_hour} * 3600 + std::int64_t{*zone_minute} * 60;
    // Local time ahead of UTC has to be moved back: "02:00:00+02:00" is midnight UTC, an offset of
    // -7200.
    if (zone[0] == '+') offset = -offset;
  } else {
    return std::nullopt;
  }

  // The fraction counts forward from the second even before 1970, so "1969-12-31T23:59:59.5Z" is
  // -1 seconds and 500000000 nanoseconds.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
                               std::int64_t{*minute} * 60 + std::int64_t{*second} + offset;
  return Rfc3339Timestamp{seconds, nanoseconds};
}

std::string format_rfc3339_utc(std::chrono::nanoseconds since_epoch) {
  // Times before 1970 are written as the epoch itself, which also keeps the divisions below free
  // of negative remainders.
  const std::int64_t total = since_epoch.count() < 0 ? 0 : since_epoch.count();
  const std::int64_t seconds = total / 1'000'000'000;
  auto nanoseconds = static_cast<std::uint32_t>(total % 1'000'000'000);
  // Written digit by digit, and the date and time of day kept for the last
  // second seen on this thread: every resolution reads the clock, so this is
  // on the hot path. A 64-bit nanosecond count stays below the year 2263, so
  // the year has exactly four digits.
  constexpr std::size_t kSecondsText = 19;  // YYYY-MM-DDTHH:MM:SS
  // No real second is -1, so the first call on a thread fills the text. Each thread has its own
  // copy, and no lock is needed.
  thread_local std::int64_t cached_seconds = -1;
  thread_local char cached_text[kSecondsText];
  // Fills from the right and pads with zeros; digits beyond the width are dropped.
  auto put = [](char* out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  if (seconds != cached_seconds) {
    const CivilDate date = civil_from_days(seconds / 86400);
    const std::int64_t of_day = seconds % 86400;
    char* out = cached_text;
    put(out, static_cast<std::uint64_t>(date.year), 4);
    out[4] = '-';
    put(out + 5, date.month, 2);
    out[7] = '-';
    put(out + 8, date.day, 2);
    out[10] = 'T';
    put(out + 11, static_cast<std::uint64_t>(of_day / 3600), 2);
    out[13] = ':';
    put(out + 14, static_cast<std::uint64_t>((of_day / 60) % 60), 2);
    out[16] = ':';
    put(out + 17, static_cast<std::uint64_t>(of_day % 60), 2);
    cached_seconds = seconds;
  }
  // Room for the point, nine fraction digits and the "Z".
  char text[kSecondsText + 11];
  std::memcpy(text, cached_text, kSecondsText);
  std::size_t n = kSecondsText;
  if (nanoseconds != 0) {
    int digits = 9;
    // Ends because the value is not zero. 50000000 shrinks to 5 with two digits left, and the
    // padding in put writes ".05".
    while (nanoseconds % 10 == 0) {
      nanoseconds /= 10;
      --digits;
    }
    text[n++] = '.';
    put(text + n, nanoseconds, digits);
    n += static_cast<std::size_t>(digits);
  }
  text[n++] = 'Z';
  return std::string(text, n);
}

std::string now_rfc3339() {
  return format_rfc3339_utc(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

}  // namespace vesnar::predicate
