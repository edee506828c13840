// platform/hash: drawing the process's key.
#include "platform/hash/keyed_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace vesnar::platform::hash::detail {

SipKey draw_process_key() noexcept {
  unsigned char drawn[16];
  std::size_t got = 0;
  while (got < sizeof drawn) {
    const ssize_t n = getrandom(drawn + got, sizeof drawn - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  SipKey key;
  if (got == sizeof drawn) {
    std::memcpy(&key.k0, drawn, 8);
    std::memcpy(&key.k1, drawn + 8, 8);
    return key;
  }
  // No getrandom (an old kernel, a filter refusing the call): the C++
  // library's own device, which reads the OS source or the CPU's.
  try {
    std::random_device device;
    key.k0 = (std::uint64_t{device()} << 32) | device();
    key.k1 = (std::uint64_t{device()} << 32) | device();
    return key;
  } catch (...) {
  }
  // No source at all: the clock and where the loader put this process
  // (address-space randomisation) are still unknown outside it.
  key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ (reinterpret_cast<std::uintptr_t>(&draw_process_key) << 16) ^
           static_cast<std::uint64_t>(getpid());
  return key;
}

}  // namespace vesnar::platform::hash::detail
