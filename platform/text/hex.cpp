// platform/text/hex: lower-case hexadecimal text of bytes.
#include "platform/text/hex.h"

namespace vesnar::platform::text {

void append_hex(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sized for the whole result, so the pushes below do not reallocate.
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half comes first: 0x1f gives "1", then "f". An unsigned byte keeps both indexes
    // within 0 to 15.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

}  // namespace vesnar::platform::text
