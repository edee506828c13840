// platform/text/hex: lower-case hexadecimal text of bytes (digests, ids).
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

}  // namespace vesnar::platform::text
