// platform/hash: the one hash for tables whose keys someone else chooses.
//
// A hash table keyed by text or numbers that a caller or a package
// controls must not let them pick keys that share a bucket: with a fixed,
// public hash (std::hash has one seed for every process, and is the
// identity for integers) such keys are cheap to compute offline, and n of
// them turn n insertions into n^2 / 2 comparisons. This hash is SipHash-1-3
// (64-bit output) under a 128-bit key drawn once per process from the
// operating system's random source (getrandom; std::random_device where
// that fails), so which keys share a bucket differs from process to
// process and cannot be found from outside.
//
//   hash::TextMap<int> ids;                         // unordered_map<std::string, int>
//   ids.find(std::string_view("x"));                // found without a copy
//   std::unordered_set<std::string_view, hash::TextHash> seen;
//   std::uint64_t h = hash::integer(std::int64_t{-3});
//
// What is hashed: bytes() the bytes of a text as they are; word() and
// words() one or two 64-bit words (as their eight little-endian bytes each,
// so word(x) == bytes of x); integer() and number() a number by its value,
// so that equal values of different kinds hash alike: an int and a uint
// of one value, and a double that equals an integer exactly (-0.0 included,
// as 0). Unequal values hash apart except by chance, with one exception
// kept on purpose: a negative int shares its hash with the uint of the same
// 64 bits (-1 and 2^64 - 1), a pair at most, which no table minds.
//
// Values are not stable: never store them, send them, or order output by
// them. A forked child keeps its parent's key.
//
// Speed (bench/keyed_hash.cpp, one core of a shared machine): a 16-byte
// text about 10 ns against std::hash's 3, a 64-bit word about 6 ns against
// std::hash's identity, a 1 KiB text 0.23 ns a byte against 0.17. Every
// function is safe to call from any thread; the key is drawn on first use.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vesnar::platform::hash {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

namespace detail {

// Drawn from getrandom(2), or std::random_device when that fails.
SipKey draw_process_key() noexcept;

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const SipKey& key) noexcept
      : v0(key.k0 ^ 0x736f6d6570736575ULL),
        v1(key.k1 ^ 0x646f72616e646f6dULL),
        v2(key.k0 ^ 0x6c7967656e657261ULL),
        v3(key.k1 ^ 0x7465646279746573ULL) {}

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int C>
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  }
  template <int D>
  std::uint64_t finish() noexcept {
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

inline std::uint64_t load_le(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

}  // namespace detail

// SipHash-C-D of `bytes` under `key`, as published: SipHash<2, 4> is the
// original, SipHash<1, 3> the one used here.
template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) noexcept {
  detail::SipState s(key);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const auto* whole_end = p + (n & ~std::size_t{7});
  for (; p != whole_end; p += 8) s.absorb<C>(detail::load_le(p));
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) last |= std::uint64_t{p[i]} << (8 * i);
  s.absorb<C>(last);
  return s.finish<D>();
}

namespace detail {
// The key in force: the process's own, drawn on first use, or a test's
// (KeyForTesting).
inline SipKey& key_in_force() noexcept {
  static SipKey key = draw_process_key();
  return key;
}
}  // namespace detail

// The process's key, drawn on first use.
inline const SipKey& process_key() noexcept { return detail::key_in_force(); }

// For tests that check something does not depend on the key: hashes with
// `key` in place of the process's key while the guard lives, then with the
// process's key again. Only for a test on one thread, and only around
// tables made and used under the guard (a table hashed under the other key
// finds nothing in it).
class KeyForTesting {
 public:
  explicit KeyForTesting(const SipKey& key) noexcept : saved_(detail::key_in_force()) { detail::key_in_force() = key; }
  ~KeyForTesting() { detail::key_in_force() = saved_; }
  KeyForTesting(const KeyForTesting&) = delete;
  KeyForTesting& operator=(const KeyForTesting&) = delete;

 private:
  SipKey saved_;
};

// The bytes of a text.
inline std::uint64_t bytes(std::string_view text) noexcept { return siphash<1, 3>(process_key(), text); }

// One 64-bit word: bytes() of its eight little-endian bytes, without
// writing them out.
inline std::uint64_t word(std::uint64_t x) noexcept {
  detail::SipState s(process_key());
  s.absorb<1>(x);
  s.absorb<1>(std::uint64_t{8} << 56);
  return s.finish<3>();
}

// Two 64-bit words, in order: bytes() of their sixteen bytes.
inline std::uint64_t words(std::uint64_t x, std::uint64_t y) noexcept {
  detail::SipState s(process_key());
  s.absorb<1>(x);
  s.absorb<1>(y);
  s.absorb<1>(std::uint64_t{16} << 56);
  return s.finish<3>();
}

// Any number of 64-bit words, added one at a time: bytes() of their
// little-endian bytes in order, for a value hashed part by part (a tree's
// kinds and sizes, and the hashes of its texts and numbers), so that every
// part, the small ones included, goes through the key.
class WordHasher {
 public:
  WordHasher() noexcept : state_(process_key()) {}
  void add(std::uint64_t word) noexcept {
    state_.absorb<1>(word);
    ++count_;
  }
  std::uint64_t finish() noexcept {
    state_.absorb<1>((count_ * 8) << 56);
    return state_.finish<3>();
  }

 private:
  detail::SipState state_;
  std::uint64_t count_ = 0;
};

// Numbers by value (see above): integer(std::int64_t{1}) ==
// integer(std::uint64_t{1}) == number(1.0).
inline std::uint64_t integer(std::int64_t x) noexcept { return word(static_cast<std::uint64_t>(x)); }
inline std::uint64_t integer(std::uint64_t x) noexcept { return word(x); }
inline std::uint64_t number(double x) noexcept {
  if (x == std::trunc(x)) {  // never NaN; the infinities fail both ranges
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return integer(static_cast<std::int64_t>(x));
    if (x >= 0 && x < 18446744073709551616.0) return integer(static_cast<std::uint64_t>(x));
  }
  // Not an integer's value; the bits of a double never hash a value an
  // integer or another double has, bar chance.
  return words(std::bit_cast<std::uint64_t>(x), 0);
}

// For std::unordered_map and std::unordered_set keyed by std::string or
// std::string_view; transparent, so a std::string table is searched by a
// view without a copy (with std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return static_cast<std::size_t>(bytes(text)); }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace vesnar::platform::hash
