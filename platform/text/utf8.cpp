// UTF-8 decoding by the table of well-formed byte sequences: the lead byte
// fixes the sequence length and the allowed range of the second byte (which
// is what excludes overlong forms, surrogates and values above U+10FFFF);
// every later byte must be a plain continuation byte.
#include "platform/text/utf8.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesnar::platform::text {

namespace {

struct LeadInfo {
  unsigned length;     // total sequence length, 0 for a byte that cannot lead
  unsigned char lo;    // allowed range of the second byte
  unsigned char hi;
};

constexpr LeadInfo lead_info(unsigned char b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t offset) noexcept {
  if (offset >= text.size()) return {0, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const std::size_t avail = text.size() - offset;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const LeadInfo info = lead_info(b0);
  if (info.length == 0) return {kReplacementCharacter, 1, false};
  if (avail < 2 || p[1] < info.lo || p[1] > info.hi) return {kReplacementCharacter, 1, false};
  char32_t value = b0 & (0xFF >> (info.length + 1));
  value = (value << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < info.length; ++i) {
    if (i >= avail || !is_continuation(p[i])) return {kReplacementCharacter, i, false};
    value = (value << 6) | (p[i] & 0x3F);
  }
  return {value, info.length, true};
}

std::size_t first_invalid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case; skip them a byte at a time without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_utf8(text, i);
    if (!d.valid) return i;
    i += d.length;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) noexcept { return first_invalid_utf8(text) == text.size(); }

bool must_escape(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 ||
         c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

namespace {

// Appends `bytes` with must_escape's characters as \u{hex} and bytes that
// are not UTF-8 as \xHH; `quoting` also writes a double quote and a
// backslash after a backslash, and tab, CR, LF and NUL by their letters.
void append_escaped(std::string& out, std::string_view bytes, bool quoting) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded decoded = decode_utf8(bytes, i);
    if (!decoded.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    const char32_t c = decoded.scalar;
    const char* named = nullptr;
    if (quoting) {
      switch (c) {
        case U'"': named = "\\\""; break;
        case U'\\': named = "\\\\"; break;
        case U'\t': named = "\\t"; break;
        case U'\r': named = "\\r"; break;
        case U'\n': named = "\\n"; break;
        case U'\0': named = "\\0"; break;
        default: break;
      }
    }
    if (named) {
      out += named;
    } else if (must_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out.append(bytes.substr(i, decoded.length));
    }
    i += decoded.length;
  }
}

}  // namespace

std::string quoted_debug(std::string_view bytes) {
  std::string out = "\"";
  append_escaped(out, bytes, true);
  out += '"';
  return out;
}

std::string escaped_for_message(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_escaped(out, bytes, false);
  return out;
}

void append_utf8(char32_t c, std::string& out) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::size_t bad = first_invalid_utf8(bytes);
  if (bad == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, bad));
  std::size_t i = bad;
  while (i < bytes.size()) {
    const Decoded d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(kReplacementCharacter, out);
    }
    i += d.length;
  }
  return out;
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      i += decode_utf8(text, i).length;
    }
  }
  return n;
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      ++n;
      continue;
    }
    const Decoded d = decode_utf8(text, i);
    n += utf16_units(d.scalar);
    i += d.length;
  }
  return n;
}

bool is_char_boundary(std::string_view text, std::size_t offset) noexcept {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[offset]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  // A continuation run longer than three bytes is ill-formed; stop there
  // rather than walking back over arbitrary garbage.
  for (int step = 0; step < 3 && !is_char_boundary(text, offset); ++step) --offset;
  return offset;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  for (int step = 0; step < 3 && !is_char_boundary(text, offset); ++step) ++offset;
  return offset;
}

}  // namespace vesnar::platform::text
