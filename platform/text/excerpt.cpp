// platform/text/excerpt: bounded, escaped excerpts of foreign text.
#include "platform/text/excerpt.h"

#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

namespace vesnar::platform::text {

std::string excerpt_for_message(std::string_view bytes, std::size_t max_bytes) {
  const std::string text = decode_lossy(bytes.substr(0, max_bytes));
  return escaped_for_message(trim_white_space(text));
}

std::string value_excerpt(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return escaped_for_message(bytes);
  std::size_t cut = max_bytes;
  // Back to the first byte of the character the cut falls in (a UTF-8
  // sequence is at most four bytes; past that the bytes are not UTF-8 and
  // are escaped one by one).
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  std::string out = escaped_for_message(bytes.substr(0, cut));
  out += kExcerptCut;
  return out;
}

}  // namespace vesnar::platform::text
