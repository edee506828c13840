// sdk::refresh policy: how often a refreshing package refreshes and how it
// backs off after failures.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/timer_source.h"

namespace vesnar::sdk::refresh {

// Whole seconds (any 64-bit count) and nanoseconds: a period of 2^64 - 1
// seconds is valid; a wait the timers cannot represent never elapses.
using Duration = platform::runtime::LongDuration;

struct RefreshPolicy {
  // Time between attempts; absent: no refresh loop. Zero is valid: the
  // attempts then run back to back, yielding to other work between them.
  std::optional<Duration> period;
  Duration backoff_base = Duration::from_seconds(5);  // first delay after a failure
  Duration backoff_max = Duration::from_seconds(300);  // ceiling of the delay
};

// The extra delay after `consecutive_failures` failed attempts: none for 0
// (a successful reload came in between); otherwise base x 2^min(n - 1, 20),
// saturating instead of overflowing, cut to `max`.
//   5 s and 300 s give 5, 10, 20, 40, 80, 160 s, then 300 s from the seventh.
Duration backoff_delay(std::uint64_t consecutive_failures, Duration base, Duration max);

}  // namespace vesnar::sdk::refresh
