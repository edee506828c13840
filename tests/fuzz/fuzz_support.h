// Pieces every fuzz driver's small main shares: reading a saved input, the
// xorshift generator that drives the seeded mutation loops (a fixed seed
// replays the same inputs on every run), the byte-level mutations, the
// failure report, and the main loop itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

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

// Reports a broken property with the input that broke it and aborts.
// Non-printing bytes are shown as \xNN so the input can be rebuilt exactly.
[[noreturn]] inline void fail(std::string_view driver, const char* what, std::string_view input) {
  std::fprintf(stderr, "%.*s: %s\ninput (%zu bytes):\n", static_cast<int>(driver.size()), driver.data(), what,
               input.size());
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte < 0x7F && byte != '\\') || byte == '\n') {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", byte);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

inline void run_input(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// ---------------------------------------------------------------------------
// Mutations: a driver lists the steps it mutates with; each changes `out` at
// the position `at` (0 to its size), may take a piece of one of `seeds`, and
// draws from `rng`.

using MutationStep =
    std::function<void(std::string& out, std::size_t at, const std::vector<std::string>& seeds, Rng& rng)>;

// 1 to 4 rounds, each one of `steps` (chosen evenly) at a random position;
// the result is cut to `max_size` bytes.
inline std::string mutate(std::string out, const std::vector<std::string>& seeds,
                          std::span<const MutationStep> steps, std::size_t max_size, Rng& rng) {
  const std::size_t rounds = 1 + rng.below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t at = rng.below(out.size() + 1);
    steps[rng.below(steps.size())](out, at, seeds, rng);
  }
  if (out.size() > max_size) out.resize(max_size);
  return out;
}

// Flips one bit of one byte anywhere.
inline MutationStep flip_bit() {
  return [](std::string& out, std::size_t, const std::vector<std::string>&, Rng& rng) {
    if (out.empty()) return;
    const auto bit = rng.below(8);
    out[rng.below(out.size())] ^= static_cast<char>(1 << bit);
  };
}

// Inserts one of `tokens` (which must outlive the step).
inline MutationStep insert_token(std::span<const std::string_view> tokens) {
  return [tokens](std::string& out, std::size_t at, const std::vector<std::string>&, Rng& rng) {
    const std::string_view token = tokens[rng.below(tokens.size())];
    out.insert(at, token.data(), token.size());
  };
}

// Erases 1 to `longest` bytes from `at` (fewer at the end).
inline MutationStep erase_range(std::size_t longest) {
  return [longest](std::string& out, std::size_t at, const std::vector<std::string>&, Rng& rng) {
    if (at < out.size()) out.erase(at, 1 + rng.below(std::min(longest, out.size() - at)));
  };
}

// Copies 1 to `longest` bytes from `at` to another random position.
inline MutationStep duplicate_range(std::size_t longest) {
  return [longest](std::string& out, std::size_t at, const std::vector<std::string>&, Rng& rng) {
    if (at >= out.size()) return;
    const std::string piece = out.substr(at, 1 + rng.below(longest));
    out.insert(rng.below(out.size() + 1), piece);
  };
}

// Inserts 1 to `longest` bytes taken from a random place of a random seed.
inline MutationStep insert_from_seed(std::size_t longest) {
  return [longest](std::string& out, std::size_t at, const std::vector<std::string>& seeds, Rng& rng) {
    const std::string& other = seeds[rng.below(seeds.size())];
    if (other.empty()) return;
    const std::size_t from = rng.below(other.size());
    out.insert(at, other.substr(from, 1 + rng.below(longest)));
  };
}

// Inserts one random byte.
inline MutationStep insert_byte() {
  return [](std::string& out, std::size_t at, const std::vector<std::string>&, Rng& rng) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng.below(256)));
  };
}

// ---------------------------------------------------------------------------
// The main loop.

using SeedCollector = std::function<void(const std::filesystem::path& dir, std::vector<std::string>& seeds)>;

// Collects every regular file named *`extension` under a folder, recursively;
// a missing folder adds nothing.
inline SeedCollector files_with_extension(std::string extension) {
  return [extension = std::move(extension)](const std::filesystem::path& dir, std::vector<std::string>& seeds) {
    if (!std::filesystem::is_directory(dir)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == extension) seeds.push_back(read_file(entry.path()));
    }
  };
}

struct Driver {
  std::string_view name;       // "fuzz_toml", for the summary line
  std::uint64_t seed;          // the generator's state unless --seed is given
  SeedCollector collect;       // the seeds of one --seeds folder
  std::string fallback_seed;   // mutated when no seed was found
  std::vector<MutationStep> steps;
  std::size_t max_size;        // mutated inputs are cut to this size
};

// Usage: DRIVER [--iterations N] [--seed S] [--seeds DIR]... [FILE]...
// FILEs are replayed as they are, then the seeds; then N inputs are made by
// mutating the seeds and run in turn. Prints one summary line.
inline int run_driver(int argc, char** argv, const Driver& driver) {
  std::size_t iterations = 0;
  std::uint64_t seed = driver.seed;
  std::vector<std::string> seeds;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else if (arg == "--seeds" && i + 1 < argc) {
      driver.collect(argv[++i], seeds);
    } else {
      run_input(read_file(argv[i]));
      ++replayed;
    }
  }
  for (const std::string& s : seeds) run_input(s);
  if (seeds.empty()) seeds.push_back(driver.fallback_seed);
  Rng rng{seed};
  for (std::size_t i = 0; i < iterations; ++i) {
    run_input(mutate(seeds[rng.below(seeds.size())], seeds, driver.steps, driver.max_size, rng));
  }
  std::printf("%.*s: %zu replayed, %zu seeds, %zu mutated inputs, no failure\n", static_cast<int>(driver.name.size()),
              driver.name.data(), replayed, seeds.size(), iterations);
  return 0;
}

}  // namespace vesnar::fuzz
