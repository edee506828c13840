// Fuzz driver for the JSON reader and the compact writer.
//
// For every input:
//   - the reader neither crashes nor hangs, and a failure's line and column
//     lie inside the text;
//   - an accepted text writes, reads back equal, and writes the same bytes
//     again (the writer is frozen);
//   - the reader agrees with nlohmann's strict parser on which texts are
//     JSON, except where ours is stricter on purpose (nesting cap, numbers
//     overflowing a double) and where nlohmann stops early at a NUL byte.
//
// Usage: fuzz_json [--iterations N] [--seed S] [--seeds DIR]... [FILE]...
// FILEs replay as they are; then N inputs are made by mutating the seeds
// (every .json under each DIR, recursively).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "platform/json/json.h"

namespace json = vesnar::platform::json;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char* what, std::string_view input) {
  // Non-printing bytes are shown as \xNN so the input can be rebuilt exactly.
  std::fprintf(stderr, "fuzz_json: %s\ninput (%zu bytes):\n", what, input.size());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto ours = json::read(input);
  // nlohmann takes a NUL byte for the end of the input; where one occurs its
  // verdict says nothing about the whole text.
  const bool comparable = input.find('\0') == std::string_view::npos;
  const bool theirs = nlohmann::json::accept(input.begin(), input.end());
  if (!ours) {
    const auto& e = ours.error();
    const std::size_t lines = 1 + static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
    if (e.line < 1 || e.line > lines || e.column > size) fail("error position outside the text", input);
    const bool stricter = e.message == "nesting deeper than 128 levels" || e.message == "number out of range";
    if (comparable && theirs && !stricter) fail("refused a text nlohmann accepts", input);
    return 0;
  }
  if (comparable && !theirs) fail("accepted a text nlohmann refuses", input);
  const std::string first = json::write_compact(*ours);
  const auto again = json::read(first);
  if (!again) fail("written text does not read back", first);
  if (!json::equal(*again, *ours)) fail("value changed through write and read", first);
  if (json::write_compact(*again) != first) fail("writing is not stable", first);
  return 0;
}

namespace {

using vesnar::fuzz::read_file;

using vesnar::fuzz::next;

// JSON syntax spliced in by the mutator.
const std::string_view kPieces[] = {
    "[", "]", "{", "}", ":", ",", "\"", "\\", "\\u", "\\ud83d", "\\ude00", "\\u0000", "-", "0", "01", ".",
    "e", "E+", "e-", "1e400", "1e-400", "18446744073709551616", "-9223372036854775809", "true", "null",
    "fals", "\n", "\r", "\t", " ", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF", "\xFF",
    std::string_view("\0", 1), "[[[[[[[[[[[[[[[[", "{\"a\":{\"a\":{\"a\":",
};

std::string mutate(const std::string& seed, const std::vector<std::string>& seeds, std::uint64_t& rng) {
  std::string out = seed;
  const std::size_t rounds = 1 + next(rng) % 4;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t at = next(rng) % (out.size() + 1);
    switch (next(rng) % 5) {
      case 0:
        if (!out.empty()) out[next(rng) % out.size()] ^= static_cast<char>(1u << (next(rng) % 8));
        break;
      case 1: {
        const std::string_view piece = kPieces[next(rng) % std::size(kPieces)];
        out.insert(at, piece.data(), piece.size());
        break;
      }
      case 2:
        if (at < out.size()) out.erase(at, 1 + next(rng) % std::min<std::size_t>(16, out.size() - at));
        break;
      case 3: {
        const std::string& other = seeds[next(rng) % seeds.size()];
        if (!other.empty()) out.insert(at, other.substr(next(rng) % other.size(), 1 + next(rng) % 64));
        break;
      }
      default:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(next(rng) % 256));
        break;
    }
  }
  if (out.size() > kMaxInput) out.resize(kMaxInput);
  return out;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t iterations = 0;
  std::uint64_t rng = 0x2545f4914f6cdd1dULL;
  std::vector<std::string> seeds;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      rng = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else if (arg == "--seeds" && i + 1 < argc) {
      const std::filesystem::path dir = argv[++i];
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") seeds.push_back(read_file(entry.path()));
      }
    } else {
      run(read_file(argv[i]));
      ++replayed;
    }
  }
  for (const std::string& s : seeds) run(s);
  if (seeds.empty()) seeds.emplace_back(R"({"a":[1,2.5,"x"]})");
  for (std::size_t i = 0; i < iterations; ++i) run(mutate(seeds[next(rng) % seeds.size()], seeds, rng));
  std::printf("fuzz_json: %zu replayed, %zu seeds, %zu mutated inputs, no failure\n", replayed, seeds.size(),
              iterations);
  return 0;
}
