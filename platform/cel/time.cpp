// platform/cel: timestamp and duration texts, civil dates and zone offsets.
// Civil dates use the proleptic Gregorian calendar; zone names are read
// from the TZif files under /usr/share/zoneinfo (transitions only: beyond
// the last transition the last offset holds), each read once per process.
#include "platform/cel/time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

namespace vesnar::platform::cel::detail {

namespace {
constexpr __int128 kNanos = 1'000'000'000;

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}
}  // namespace

bool timestamp_in_range(const Timestamp& t) {
  return t.seconds >= kMinTimestampSeconds && t.seconds <= kMaxTimestampSeconds;
}
bool duration_in_range(const Duration& d) {
  return d.seconds >= -kMaxDurationSeconds && d.seconds <= kMaxDurationSeconds;
}

Timestamp make_timestamp(__int128 n) {
  __int128 s = n / kNanos;
  __int128 r = n % kNanos;
  if (r < 0) {
    r += kNanos;
    s -= 1;
  }
  if (s > INT64_MAX) s = INT64_MAX;
  if (s < INT64_MIN) s = INT64_MIN;
  return Timestamp{static_cast<std::int64_t>(s), static_cast<std::int32_t>(r)};
}
Duration make_duration(__int128 n) {
  __int128 s = n / kNanos;  // truncation keeps seconds and nanos of one sign
  __int128 r = n % kNanos;
  if (s > INT64_MAX) s = INT64_MAX;
  if (s < INT64_MIN) s = INT64_MIN;
  return Duration{static_cast<std::int64_t>(s), static_cast<std::int32_t>(r)};
}
__int128 total_nanos(const Timestamp& t) { return static_cast<__int128>(t.seconds) * kNanos + t.nanos; }
__int128 total_nanos(const Duration& d) { return static_cast<__int128>(d.seconds) * kNanos + d.nanos; }

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_seconds(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rem = seconds - days * 86400;
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = y + (c.month <= 2);
  c.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.day_of_year = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  return c;
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Timestamp{secs, static_cast<std::int32_t>(nanos)};
}

namespace {
std::string fraction(std::int32_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}
}  // namespace

std::string format_timestamp(const Timestamp& t) {
  Civil c = civil_from_seconds(t.seconds);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction(t.nanos));
}

std::optional<Duration> parse_duration(std::string_view s) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) negative = s[pos++] == '-';
  if (s.substr(pos) == "0") return Duration{};
  if (pos >= s.size()) return std::nullopt;
  __int128 total = 0;
  // Far beyond any valid duration, and small enough that whole * unit and
  // the running total stay well inside 128 bits.
  const __int128 kLimit = static_cast<__int128>(10'000'000'000'000'000'000ULL) * 1000;
  while (pos < s.size()) {
    __int128 whole = 0;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      whole = whole * 10 + (s[pos] - '0');
      if (whole > kLimit) return std::nullopt;
      ++pos;
    }
    bool had_whole = pos > start;
    __int128 frac = 0, frac_scale = 1;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      std::size_t fs = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (frac_scale < kNanos * kNanos) {
          frac = frac * 10 + (s[pos] - '0');
          frac_scale *= 10;
        }
        ++pos;
      }
      if (pos == fs && !had_whole) return std::nullopt;
    } else if (!had_whole) {
      return std::nullopt;
    }
    std::size_t us = pos;
    while (pos < s.size() && !(s[pos] >= '0' && s[pos] <= '9') && s[pos] != '.') ++pos;
    std::string_view unit = s.substr(us, pos - us);
    __int128 scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1000;
    else if (unit == "ms") scale = 1000000;
    else if (unit == "s") scale = kNanos;
    else if (unit == "m") scale = 60 * kNanos;
    else if (unit == "h") scale = 3600 * kNanos;
    else return std::nullopt;
    total += whole * scale + frac * scale / frac_scale;
    if (total > kLimit) return std::nullopt;
  }
  return make_duration(negative ? -total : total);
}

std::string format_duration(const Duration& d) {
  __int128 n = total_nanos(d);
  bool negative = n < 0;
  if (negative) n = -n;
  auto secs = static_cast<std::int64_t>(n / kNanos);
  auto nanos = static_cast<std::int32_t>(n % kNanos);
  return fmt::format("{}{}{}s", negative ? "-" : "", secs, fraction(nanos));
}

// Zones -----------------------------------------------------------------------

namespace {

std::int64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

// One data block of a TZif file: transition times in ascending order, the
// local time type each begins, and the types' offsets east of UTC.
struct TzifBlock {
  std::vector<std::int64_t> times;
  std::vector<unsigned char> type_of;  // per transition
  std::vector<std::int64_t> offsets;   // per type
  std::size_t before_first = 0;        // the type before the first transition

  bool ascending = true;               // as the format requires

  // The offset at `at`: that of the type begun by the last of the leading
  // transitions at or before `at`; nothing when the file names a type it
  // lacks.
  std::optional<std::int64_t> offset_at(std::int64_t at) const {
    std::size_t before = 0;  // the leading transitions at or before `at`
    if (ascending) {
      before = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), at) - times.begin());
    } else {
      while (before < times.size() && times[before] <= at) ++before;
    }
    const std::size_t type = before == 0 ? before_first : type_of[before - 1];
    if (type >= offsets.size()) return std::nullopt;
    return offsets[type];
  }
};

// A zone file's blocks: version 1 (32-bit times), and version 2 and later
// (64-bit times) when the file has one; the later block is read first.
struct Zone {
  TzifBlock v1;
  std::optional<TzifBlock> v2;

  std::optional<std::int64_t> offset_at(std::int64_t at) const {
    if (v2) {
      if (auto offset = v2->offset_at(at)) return offset;
    }
    return v1.offset_at(at);
  }
};

// Reads the block at `off`, whose times are `time_size` bytes, and where
// the block ends.
std::optional<TzifBlock> parse_block(const std::vector<unsigned char>& data, std::size_t off, int time_size,
                                     std::size_t& end) {
  if (data.size() < off + 44 || std::memcmp(data.data() + off, "TZif", 4) != 0) return std::nullopt;
  const unsigned char* h = data.data() + off + 20;
  std::int64_t isutcnt = be(h, 4), isstdcnt = be(h + 4, 4), leapcnt = be(h + 8, 4), timecnt = be(h + 12, 4),
               typecnt = be(h + 16, 4), charcnt = be(h + 20, 4);
  if (isutcnt < 0 || isstdcnt < 0 || leapcnt < 0 || timecnt < 0 || typecnt <= 0 || charcnt < 0) return std::nullopt;
  std::size_t p = off + 44;
  std::size_t need = static_cast<std::size_t>(timecnt) * (time_size + 1) + static_cast<std::size_t>(typecnt) * 6 +
                     static_cast<std::size_t>(charcnt) + static_cast<std::size_t>(leapcnt) * (time_size + 4) +
                     static_cast<std::size_t>(isstdcnt + isutcnt);
  if (data.size() < p + need) return std::nullopt;
  end = p + need;
  const unsigned char* times = data.data() + p;
  const unsigned char* idx = times + timecnt * time_size;
  const unsigned char* types = idx + timecnt;
  TzifBlock block;
  for (std::int64_t i = 0; i < timecnt; ++i) {
    const std::int64_t t = be(times + i * time_size, time_size);
    if (!block.times.empty() && t < block.times.back()) block.ascending = false;
    block.times.push_back(t);
    block.type_of.push_back(idx[i]);
  }
  for (std::int64_t t = 0; t < typecnt; ++t) block.offsets.push_back(be(types + t * 6, 4));
  for (std::int64_t t = 0; t < typecnt; ++t)
    if (types[t * 6 + 4] == 0) {
      block.before_first = static_cast<std::size_t>(t);
      break;
    }
  return block;
}

std::optional<Zone> read_zone(std::string_view name) {
  // Names are plain relative paths: letters, digits, '_', '-', '+', '/'.
  if (name.empty() || name.size() > 100 || name.front() == '/') return std::nullopt;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '+' || c == '/'))
      return std::nullopt;
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  // Plain stdio: a name may well be a directory ("US"), and reading one must
  // fail quietly rather than throw.
  std::string path = "/usr/share/zoneinfo/" + std::string(name);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20)) {
    std::fclose(file);
    return std::nullopt;
  }
  std::vector<unsigned char> data(static_cast<std::size_t>(info.st_size));
  std::size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), file);
  std::fclose(file);
  if (got != data.size()) return std::nullopt;
  std::size_t end = 0;
  auto v1 = parse_block(data, 0, 4, end);
  if (!v1) return std::nullopt;
  Zone zone{std::move(*v1), std::nullopt};
  if (data[4] >= '2') {
    std::size_t end2 = 0;
    zone.v2 = parse_block(data, end, 8, end2);
  }
  return zone;
}

// Zones read so far, by name, the names that name none included, so that a
// loop asking for a zone reads its file once per process, not once a call.
// Holds at most kMaxZones names (the system has about 600); past that a
// name is read at each call.
constexpr std::size_t kMaxZones = 4096;

std::shared_ptr<const std::optional<Zone>> find_zone(std::string_view name) {
  static std::shared_mutex mutex;
  static std::map<std::string, std::shared_ptr<const std::optional<Zone>>, std::less<>> zones;
  {
    std::shared_lock lock(mutex);
    if (auto it = zones.find(name); it != zones.end()) return it->second;
  }
  auto zone = std::make_shared<const std::optional<Zone>>(read_zone(name));
  std::unique_lock lock(mutex);
  if (zones.size() < kMaxZones) zones.emplace(std::string(name), zone);
  return zone;
}

std::optional<std::int64_t> tzif_offset(std::string_view name, std::int64_t at) {
  const auto zone = find_zone(name);
  if (!*zone) return std::nullopt;
  return (*zone)->offset_at(at);
}

}  // namespace

std::optional<std::int64_t> zone_offset(std::string_view tz, std::int64_t seconds) {
  if (tz == "UTC" || tz == "Z") return 0;
  std::string_view s = tz;
  int sign = 1;
  bool fixed = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    fixed = true;
  }
  int h, m;
  if (s.size() == 5 && digits(s, 0, 2, h) && s[2] == ':' && digits(s, 3, 2, m)) {
    if (h > 23 || m > 59) return std::nullopt;
    return sign * (h * 3600 + m * 60);
  }
  if (fixed) return std::nullopt;
  return tzif_offset(tz, seconds);
}

}  // namespace vesnar::platform::cel::detail
