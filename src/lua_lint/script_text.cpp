// The one escaping of script text leaving the sandbox.
#include "lua_lint/script_text.h"

namespace vesnar::lua_lint {

bool escaped_in_script_text(const platform::text::Decoded& decoded) noexcept {
  // What a message escapes, but tab, which scripts may write as it is.
  return !decoded.valid || (decoded.scalar != U'\t' && platform::text::must_escape(decoded.scalar));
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
