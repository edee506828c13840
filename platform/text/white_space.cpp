// Trimming walks scalar values forwards from the start and, for the end, steps
// back to the lead byte of the last character before decoding it.
#include "platform/text/white_space.h"

#include "platform/text/utf8.h"

namespace vesnar::platform::text {

namespace {

// Byte length of the white-space character at `offset`, or 0 when the
// character there is not white space (or is ill-formed).
std::size_t white_space_at(std::string_view text, std::size_t offset) noexcept {
  const Decoded d = decode_utf8(text, offset);
  return d.valid && is_white_space(d.scalar) ? d.length : 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = floor_char_boundary(text, end - 1);
    const Decoded d = decode_utf8(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) noexcept { return trim_white_space_start(text).empty(); }

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.valid && is_white_space(d.scalar)) return true;
    i += d.length;
  }
  return false;
}

std::string_view first_word(std::string_view text) noexcept {
  text = trim_white_space_start(text);
  std::size_t i = 0;
  while (i < text.size() && white_space_at(text, i) == 0) i += decode_utf8(text, i).length;
  return text.substr(0, i);
}

}  // namespace vesnar::platform::text
