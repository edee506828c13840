// platform/text/search: finding a byte string inside another in time linear
// in both, whatever they hold. std::string_view::find compares the needle at
// every position, so a needle of m bytes that almost matches everywhere
// (300 'a' and a 'b' in a text of 'a') costs n x m.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesnar::platform::text {

// The offset of the first occurrence of `needle` in `haystack`, or npos.
// An empty needle is found at 0. Linear time (glibc's memmem uses the
// Two-Way algorithm).
std::size_t find_bytes(std::string_view haystack, std::string_view needle);

}  // namespace vesnar::platform::text
