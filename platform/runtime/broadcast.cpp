// platform/runtime/broadcast: the non-template part of the broadcast channel.
#include "platform/runtime/broadcast.h"

#include <bit>

namespace vesnar::platform::runtime {

std::size_t ring_capacity(std::size_t capacity) noexcept {
  constexpr std::size_t kLargest = std::size_t{1} << 62;
  if (capacity > kLargest) capacity = kLargest;
  return std::bit_ceil(std::max<std::size_t>(capacity, 1));
}

}  // namespace vesnar::platform::runtime
