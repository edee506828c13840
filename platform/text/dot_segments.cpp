/*
 * Splits a path at slashes and applies each piece in turn to the caller's stack of segments.
 */
#include "platform/text/dot_segments.h"

namespace vesnar::platform::text {

bool append_dot_segments(std::vector<std::string_view>& segments, std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") {
      // Pushes and pops already made stay in segments on failure.
      if (segments.empty()) return false;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      // Only a view is stored, so the characters behind path must outlive segments.
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace vesnar::platform::text
