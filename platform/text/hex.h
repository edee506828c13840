// platform/text/hex: lower-case hexadecimal text of bytes (digests, ids),
// and the value of one hexadecimal digit as escapes read it.
//
// Two digits per byte, in order, always both ("0a", never "a"); no bytes
// give no text. Pure, thread-safe, linear in the bytes.
#pragma once

#include <span>
#include <string>

namespace vesnar::platform::text {

// Appends the digits of `bytes` to `out`.
void append_hex(std::string& out, std::span<const unsigned char> bytes);

// The digits of `bytes`: hex_encode({0x00, 0xff, 0x10}) is "00ff10".
std::string hex_encode(std::span<const unsigned char> bytes);

// The value of the digit `c` (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vesnar::platform::text
