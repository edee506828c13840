// platform/text/digits: numbers written for people.
#include "platform/text/digits.h"

namespace vesnar::platform::text {

std::string group_digits(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // With 12345, i = 2 leaves three digits, so a comma precedes the 3; i > 0 keeps 123 from
    // becoming ,123.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace vesnar::platform::text
