// platform/text/digits: numbers written for people, as limits are named in
// messages ("evaluation step limit of 8,000,000 steps").
//
// Pure, thread-safe, no allocation beyond the result.
#pragma once

#include <cstdint>
#include <string>

namespace vesnar::platform::text {

// The decimal digits of `n` in groups of three from the right, joined by
// ",": 0 is "0", 1000 is "1,000", 8000000 is "8,000,000".
std::string group_digits(std::uint64_t n);

}  // namespace vesnar::platform::text
