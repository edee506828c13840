// platform/cel: timestamps and durations, internal to the library: RFC 3339
// and duration texts, civil dates, and time-zone offsets (fixed "+hh:mm" or
// names looked up in the system's zoneinfo files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cel/value.h"

namespace vesnar::platform::cel::detail {

inline constexpr std::int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr std::int64_t kMaxDurationSeconds = 315576000000;

bool timestamp_in_range(const Timestamp& t);
bool duration_in_range(const Duration& d);

// "2009-02-13T23:31:30.5+01:00"; nullopt when malformed. Range is not checked.
std::optional<Timestamp> parse_timestamp(std::string_view text);
// RFC 3339 in UTC, fraction without trailing zeros.
std::string format_timestamp(const Timestamp& t);

// "1h30m", "-1.5s", "100ns"; nullopt when malformed or beyond int64 nanos
// arithmetic. Range is not checked.
std::optional<Duration> parse_duration(std::string_view text);
// "1.5s", "-3s", "0s".
std::string format_duration(const Duration& d);

// Normalises seconds + nanos (any sign) so nanos fits the type's rule.
Timestamp make_timestamp(__int128 total_nanos);
Duration make_duration(__int128 total_nanos);
__int128 total_nanos(const Timestamp& t);
__int128 total_nanos(const Duration& d);

struct Civil {
  std::int64_t year;
  int month;         // 1..12
  int day;           // 1..31
  int hour, minute, second;
  int day_of_week;   // 0 = Sunday
  int day_of_year;   // 0-based
};
Civil civil_from_seconds(std::int64_t seconds);
std::int64_t days_from_civil(std::int64_t y, int m, int d);

// Offset east of UTC, in seconds, of zone `tz` at `seconds` since the epoch.
// `tz` is "UTC", "+hh:mm", "-hh:mm", "hh:mm" or a zoneinfo name.
std::optional<std::int64_t> zone_offset(std::string_view tz, std::int64_t seconds);

}  // namespace vesnar::platform::cel::detail
