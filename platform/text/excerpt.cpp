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
  // Cut at the first byte of the character the limit falls in.
  std::string out = escaped_for_message(bytes.substr(0, floor_char_boundary(bytes, max_bytes)));
  out += kExcerptCut;
  return out;
}

}  // namespace vesnar::platform::text
