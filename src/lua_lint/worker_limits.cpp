// The limits a Lua worker arms around its runs (worker_limits.h).
#include "lua_lint/worker_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "lua_lint/sandbox.h"

namespace vesnar::lua_lint {

namespace {

// The helpers below stop at this value, so an oversized input gives the largest limit instead of
// wrapping round to a tiny one.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Dividing first detects the overflow before it happens; the zero check keeps that division
// defined.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::size_t handed_for(std::size_t sent_bytes) {
  const std::uint64_t handed = saturating_multiply(sent_bytes, kHandedBytesPerSentByte);
  return static_cast<std::size_t>(std::min<std::uint64_t>(handed, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

std::chrono::nanoseconds worker_cpu_timer(std::size_t sent_bytes) noexcept {
  const std::chrono::nanoseconds allowance = cpu_allowance(handed_for(sent_bytes));
  // An allowance of 400 ms gives 400 + 100 + 10 = 510 ms.
  return allowance + allowance / 4 + std::chrono::milliseconds(10);
}

CpuRlimit worker_cpu_rlimit(std::chrono::nanoseconds cpu_timer) noexcept {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto used = static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  // Rounded up, since the limit counts whole seconds: a 510 ms timer takes 1.
  const auto timer = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(cpu_timer).count());
  const auto last_resort = static_cast<std::uint64_t>(kLastResortCpu.count());
  // With 3 s used, a 1 s timer and 10 s of last resort, least is 14 and raise_to 24; RunLimits
  // then leaves the limit at 24 until a run needs more.
  const std::uint64_t least = saturating_add(used, saturating_add(timer, last_resort));
  return {least, saturating_add(least, last_resort)};
}

std::optional<std::uint64_t> worker_data_rlimit([[maybe_unused]] std::size_t sent_bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#else
  // The process's data and stack, as /proc counts them for RLIMIT_DATA.
  std::ifstream statm("/proc/self/statm");
  // Fields are read by position, so the first five must be extracted to reach the sixth; if the
  // read fails, pages stays 0 and the bound omits current data.
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, pages = 0;
  statm >> size >> resident >> shared >> text >> library >> pages;
  const std::uint64_t data = saturating_multiply(pages, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  const std::uint64_t run = saturating_multiply(saturating_add(kMemoryLimit, handed_for(sent_bytes)), 4);
  return saturating_add(saturating_add(data, std::uint64_t{256} << 20), run);
#endif
}

}  // namespace vesnar::lua_lint
