// Texts that share one hash value under libstdc++'s std::hash for strings,
// for tests and benchmarks of hash tables keyed by what a caller sends.
//
// That hash has a fixed, public seed and rounds that run backwards: for a
// 16-byte text it takes the two 8-byte words in turn (each multiplied,
// folded and multiplied again, all invertible) into a state that the last
// steps only scramble. So for any first word, the second word that brings
// the state to one chosen value can be computed; a key is kept when that
// word happens to be ASCII too (one first word in 256). The first words are
// printable; the second ones may hold control characters, which JSON text
// writes escaped. Keys come out distinct (their first words are), in the
// same order every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vesnar::testing {

namespace colliding_detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t inv = odd;  // right to 3 bits; each step doubles that
  for (int i = 0; i < 5; ++i) inv *= 2 - odd * inv;
  return inv;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

// The fold x ^ (x >> 47) undoes itself.
constexpr std::uint64_t fold(std::uint64_t x) { return x ^ (x >> 47); }
constexpr std::uint64_t scramble(std::uint64_t word) { return fold(word * kMul) * kMul; }
constexpr std::uint64_t unscramble(std::uint64_t x) { return fold(x * kMulInverse) * kMulInverse; }

// Printable ASCII other than the quote and the backslash, which JSON text
// writes as they are.
constexpr bool plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

constexpr bool ascii_word(std::uint64_t word) { return (word & 0x8080808080808080ULL) == 0; }

inline void append_word(std::string& out, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(word >> (8 * i));  // little-endian, as loaded
}

}  // namespace colliding_detail

// `n` distinct 16-byte ASCII keys whose std::hash<std::string> values
// are all equal.
inline std::vector<std::string> std_hash_colliding_keys(std::size_t n) {
  using namespace colliding_detail;
  const std::uint64_t start = kSeed ^ (16 * kMul);
  const std::uint64_t target = 0x5eed5eed5eed5eedULL;  // the state after both words
  std::vector<std::string> keys;
  keys.reserve(n);
  // First words: an odometer of plain bytes, the lowest byte turning fastest.
  unsigned char digits[8] = {0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21};
  while (keys.size() < n) {
    for (int i = 0; i < 8; ++i) {
      do ++digits[i];
      while (digits[i] < 0x7f && !plain(digits[i]));
      if (digits[i] < 0x7f) break;
      digits[i] = 0x21;
    }
    std::uint64_t first = 0;
    for (int i = 0; i < 8; ++i) first |= std::uint64_t{digits[i]} << (8 * i);
    const std::uint64_t after_first = (start ^ scramble(first)) * kMul;
    const std::uint64_t second = unscramble((target * kMulInverse) ^ after_first);
    if (!ascii_word(second)) continue;
    std::string key;
    append_word(key, first);
    append_word(key, second);
    keys.push_back(std::move(key));
  }
  return keys;
}

// `n` random printable keys of `length` bytes (distinct in practice), the
// same for the same seed.
inline std::vector<std::string> random_keys(std::size_t n, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n, std::string(length, ' '));
  for (std::string& key : keys)
    for (char& c : key) {
      do c = static_cast<char>(0x21 + rng() % 94);
      while (!colliding_detail::plain(static_cast<unsigned char>(c)));
    }
  return keys;
}

}  // namespace vesnar::testing
