/*
 * Wraps glibc's memmem to turn its match pointer into an offset, returning 0 for an empty needle
 * and npos for no match.
 */
#include "platform/text/search.h"

#include <string.h>

namespace vesnar::platform::text {

std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace vesnar::platform::text
