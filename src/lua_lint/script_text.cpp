// The one escaping of script text leaving the sandbox.
#include "lua_lint/script_text.h"

namespace vesnar::lua_lint {

bool escaped_in_script_text(const platform::text::Decoded& decoded) noexcept {
  const char32_t c = decoded.scalar;
  if (!decoded.valid) return true;
  if (c < 0x20) return c != U'\t';
  if (c < 0x7F) return false;
  return c <= 0x9F || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::array<char, 4> script_text_byte_escape(char byte) noexcept {
  constexpr char kDigits[] = "0123456789abcdef";
  const auto value = static_cast<unsigned char>(byte);
  return {'\\', 'x', kDigits[value >> 4], kDigits[value & 0xF]};
}

std::string escaped_script_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  put_script_text(bytes, [&out](std::string_view unit) {
    out += unit;
    return true;
  });
  return out;
}

}  // namespace vesnar::lua_lint
