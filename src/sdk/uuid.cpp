// sdk::uuid: random version-4 UUIDs and their text form.
#include "sdk/uuid.h"

#include <openssl/rand.h>

#include <random>
#include <span>

#include "platform/text/hex.h"

namespace vesnar::sdk {

Uuid random_uuid_v4() {
  Uuid bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator failed (practically never): fall back to the
    // standard library's so an event id is still unique in practice.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string uuid_text(const Uuid& id) {
  // Groups of 4, 2, 2, 2 and 6 bytes.
  const std::span<const unsigned char> bytes(id);
  std::string out;
  out.reserve(36);
  std::size_t from = 0;
  for (std::size_t group : {4, 2, 2, 2, 6}) {
    if (from > 0) out += '-';
    platform::text::append_hex(out, bytes.subspan(from, group));
    from += group;
  }
  return out;
}

}  // namespace vesnar::sdk
