// platform/text/excerpt: bounded, escaped excerpts of foreign text.
#include "platform/text/excerpt.h"

#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

namespace vesnar::platform::text {

std::string excerpt_for_message(std::string_view bytes, std::size_t max_bytes) {
  const std::string text = decode_lossy(bytes.substr(0, max_bytes));
  return escaped_for_message(trim_white_space(text));
}

}  // namespace vesnar::platform::text
