#include "platform/hash/keyed_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/colliding_keys.h"

namespace hash = vesnar::platform::hash;

namespace {

std::string le_bytes(std::uint64_t x) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(x >> (8 * i));
  return out;
}

// The published test key 00 01 02 ... 0f.
constexpr hash::SipKey kTestKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::string first_bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i);
  return out;
}

TEST(KeyedHash, SipHashGivesThePublishedValues) {
  // SipHash-2-4 under the test key: the empty message and the fifteen bytes
  // 00 ... 0e. The variant used (1-3) is the same code with fewer rounds.
  EXPECT_EQ((hash::siphash<2, 4>(kTestKey, "")), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((hash::siphash<2, 4>(kTestKey, first_bytes(15))), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, WordsHashAsTheirBytes) {
  for (std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0123456789abcdef}, ~std::uint64_t{0}}) {
    EXPECT_EQ(hash::word(x), hash::bytes(le_bytes(x)));
    EXPECT_EQ(hash::words(x, ~x), hash::bytes(le_bytes(x) + le_bytes(~x)));
  }
  // Every length up to two words and a tail, so each tail length is read.
  const std::string text = first_bytes(24);
  std::set<std::uint64_t> seen;
  for (std::size_t n = 0; n <= text.size(); ++n) seen.insert(hash::bytes(std::string_view(text).substr(0, n)));
  EXPECT_EQ(seen.size(), text.size() + 1);
}

TEST(KeyedHash, EqualNumbersHashAlike) {
  constexpr double two63 = 9223372036854775808.0;
  struct Case {
    const char* name;
    std::uint64_t a, b;
  };
  const Case same[] = {
      {"1 int, uint", hash::integer(std::int64_t{1}), hash::integer(std::uint64_t{1})},
      {"1 int, double", hash::integer(std::int64_t{1}), hash::number(1.0)},
      {"-0.0 and 0", hash::number(-0.0), hash::integer(std::int64_t{0})},
      {"-2^63", hash::number(-two63), hash::integer(std::numeric_limits<std::int64_t>::min())},
      {"2^63 as uint", hash::number(two63), hash::integer(std::uint64_t{1} << 63)},
      {"2^53", hash::number(9007199254740992.0), hash::integer(std::int64_t{9007199254740992})},
      {"2^64 - 2048", hash::number(18446744073709549568.0), hash::integer(std::uint64_t{18446744073709549568u})},
  };
  for (const Case& c : same) EXPECT_EQ(c.a, c.b) << c.name;
  const Case apart[] = {
      {"2^53 + 1 and 2^53.0", hash::integer(std::int64_t{9007199254740993}), hash::number(9007199254740992.0)},
      {"2^63 - 1 and 2^63.0", hash::integer(std::numeric_limits<std::int64_t>::max()), hash::number(two63)},
      {"0.5 and 0", hash::number(0.5), hash::integer(std::int64_t{0})},
      {"2^64 and 0", hash::number(18446744073709551616.0), hash::integer(std::int64_t{0})},
      {"infinity and -infinity", hash::number(INFINITY), hash::number(-INFINITY)},
      {"1 and 2", hash::integer(std::int64_t{1}), hash::integer(std::int64_t{2})},
  };
  for (const Case& c : apart) EXPECT_NE(c.a, c.b) << c.name;
}

// The largest number of `hashes` that share a bucket of a table of
// `buckets` (a power of two) indexed by the low bits.
std::size_t fullest_bucket(const std::vector<std::uint64_t>& hashes, std::size_t buckets) {
  std::vector<std::size_t> count(buckets);
  for (std::uint64_t h : hashes) ++count[h & (buckets - 1)];
  return *std::max_element(count.begin(), count.end());
}

TEST(KeyedHash, KeysCollidingUnderStdHashSpreadUnderTheProcessKey) {
  const std::vector<std::string> keys = vesnar::testing::std_hash_colliding_keys(2000);
  std::vector<std::uint64_t> fixed, keyed;
  for (const std::string& key : keys) {
    fixed.push_back(std::hash<std::string_view>{}(key));
    keyed.push_back(hash::bytes(key));
  }
  // One bucket for all under the library's fixed seed...
  EXPECT_EQ(fullest_bucket(fixed, 4096), keys.size());
  // ... spread under the process's key: 2000 random values in 4096 buckets
  // put at most about 6 in one.
  EXPECT_EQ(std::set<std::uint64_t>(keyed.begin(), keyed.end()).size(), keys.size());
  EXPECT_LE(fullest_bucket(keyed, 4096), 12u);
}

TEST(KeyedHash, IntegersEqualInTheirLowBitsSpread) {
  // std::hash of an integer is the integer: multiples of 2^20 share every
  // bucket of a table of up to 2^20.
  std::vector<std::uint64_t> identity, keyed;
  for (std::int64_t k = 0; k < 2000; ++k) {
    identity.push_back(std::hash<std::int64_t>{}(k << 20));
    keyed.push_back(hash::integer(k << 20));
  }
  EXPECT_EQ(fullest_bucket(identity, 4096), identity.size());
  EXPECT_LE(fullest_bucket(keyed, 4096), 12u);
}

TEST(KeyedHash, TheKeyIsDrawnAtRandom) {
  // Equal draws would say the source is fixed (or 2^-128 bad luck).
  const hash::SipKey a = hash::detail::draw_process_key();
  const hash::SipKey b = hash::detail::draw_process_key();
  EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
  EXPECT_NE(hash::bytes("x"), (hash::siphash<1, 3>(hash::SipKey{}, "x")));
}

TEST(KeyedHash, WordHasherHashesTheWordsBytes) {
  for (const std::vector<std::uint64_t>& words :
       std::vector<std::vector<std::uint64_t>>{{}, {1}, {1, 2}, {0, 0, 0}, {~0ULL, 5, 7, 9, 11}}) {
    hash::WordHasher hasher;
    std::string bytes;
    for (const std::uint64_t word : words) {
      hasher.add(word);
      bytes += le_bytes(word);
    }
    EXPECT_EQ(hasher.finish(), hash::bytes(bytes)) << words.size();
  }
}

TEST(KeyedHash, KeyForTestingHashesUnderItsKeyWhileItLives) {
  const std::uint64_t own = hash::bytes("x");
  {
    const hash::KeyForTesting guard(kTestKey);
    EXPECT_EQ(hash::bytes("x"), (hash::siphash<1, 3>(kTestKey, "x")));
    EXPECT_EQ(hash::word(7), (hash::siphash<1, 3>(kTestKey, le_bytes(7))));
  }
  EXPECT_EQ(hash::bytes("x"), own);
}

TEST(KeyedHash, TextTablesFindByView) {
  hash::TextMap<int> ids{{"alpha", 1}, {"beta", 2}};
  const auto found = ids.find(std::string_view("beta"));
  ASSERT_NE(found, ids.end());
  EXPECT_EQ(found->second, 2);
  hash::TextSet names{"gamma"};
  EXPECT_TRUE(names.contains(std::string_view("gamma")));
  EXPECT_FALSE(names.contains(std::string_view("delta")));
}

}  // namespace
