#include "platform/text/search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vesnar::platform::text {
namespace {

// Agrees with the plain search on texts over a two-letter alphabet, where
// near matches are everywhere.
TEST(FindBytes, AgreesWithThePlainSearch) {
  std::mt19937 random(7);
  auto word = [&](std::size_t max) {
    std::string s(random() % (max + 1), 'a');
    for (char& c : s) c = (random() % 4 == 0) ? 'b' : 'a';
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string haystack = word(40);
    const std::string needle = word(6);
    EXPECT_EQ(find_bytes(haystack, needle), std::string_view(haystack).find(needle)) << haystack << " / " << needle;
  }
  EXPECT_EQ(find_bytes(std::string_view("a\0b", 3), std::string_view("\0b", 2)), 1u);
}

// A needle that almost matches at every offset of a long text: the plain
// search would compare 2^20 x 301 bytes.
TEST(FindBytes, NearMatchesEverywhereStayLinear) {
  const std::string haystack(1 << 20, 'a');
  const std::string needle = std::string(300, 'a') + "b";
  EXPECT_EQ(find_bytes(haystack, needle), std::string_view::npos);
  EXPECT_EQ(find_bytes(haystack + "b", needle), haystack.size() - 300);
}

}  // namespace
}  // namespace vesnar::platform::text
