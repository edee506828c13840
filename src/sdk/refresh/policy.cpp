// sdk::refresh policy: the backoff delay.
#include "sdk/refresh/policy.h"

#include <algorithm>

namespace vesnar::sdk::refresh {

// Turns a failure count into a delay; without the early return for 0, the unsigned subtraction
// would wrap and yield exponent 20.
Duration backoff_delay(std::uint64_t consecutive_failures, Duration base, Duration max) {
  if (consecutive_failures == 0) return {};
  const auto exponent = static_cast<unsigned>(std::min<std::uint64_t>(consecutive_failures - 1, 20));
  return std::min(base.times_power_of_two(exponent), max);
}

}  // namespace vesnar::sdk::refresh
