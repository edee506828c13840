// Pieces every fuzz driver's small main shares: reading a saved input and
// the xorshift generator that drives the seeded mutation loops (a fixed
// seed replays the same inputs on every run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesnar::fuzz {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Advances the xorshift64 state and returns it.
inline std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

struct Rng {
  std::uint64_t state;
  std::uint64_t next() { return fuzz::next(state); }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
};

}  // namespace vesnar::fuzz
