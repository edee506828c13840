// Fuzz driver for both TOML readers and the writer.
//
// Properties checked for every input:
//   - neither reader crashes, hangs or reads out of bounds;
//   - every span of a spanned tree lies inside the text, start <= end;
//   - whatever the spanned reader accepts, the plain reader accepts with the
//     same value (compared through the writer, since nan != nan);
//   - parse, write, parse, write: the second text equals the first.
//
// Usage: fuzz_toml [--iterations N] [--seed S] [--seeds DIR]... [FILE]...
// FILEs are replayed as they are; then N inputs are made by mutating the
// seeds (every .toml under each DIR, recursively) and run in turn.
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
#include "platform/toml/toml.h"

namespace toml = vesnar::platform::toml;

namespace {

// Longest input the driver looks at, as libFuzzer's -max_len would cap it.
constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void die(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_toml: %s\ninput (%zu bytes):\n%.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void check_spans(const toml::SpannedValue& v, std::size_t size, std::string_view input) {
  if (v.span().start > v.span().end || v.span().end > size) die("value span outside the text", input);
  if (const toml::SpannedArray* items = v.as_array()) {
    for (const auto& item : *items) check_spans(item, size, input);
  } else if (const toml::SpannedTable* table = v.as_table()) {
    for (const auto& [name, member] : *table) {
      if (member.key_span.start > member.key_span.end || member.key_span.end > size) {
        die("key span outside the text", input);
      }
      check_spans(member.value, size, input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto spanned = toml::parse_spanned(input);
  auto plain = toml::parse(input);
  if (spanned) {
    check_spans(*spanned, size, input);
    if (!plain) die("spanned reader accepted what the plain reader refused", input);
    auto a = toml::write(toml::to_plain(*spanned));
    auto b = toml::write(*plain);
    if (!a || !b || *a != *b) die("spanned and plain readers disagree", input);
  } else if (plain) {
    if (spanned.error().message != "date-time values are not supported") {
      die("plain reader accepted what the spanned reader refused", input);
    }
  }
  if (!plain) {
    if (plain.error().span.start > plain.error().span.end || plain.error().span.end > size) {
      die("error span outside the text", input);
    }
    return 0;
  }
  auto first = toml::write(*plain);
  if (!first) die("writer refused a parsed document", input);
  auto reread = toml::parse(*first);
  if (!reread) die("written text does not parse", *first);
  auto second = toml::write(*reread);
  if (!second || *second != *first) die("writing is not stable", *first);
  return 0;
}

namespace {

using vesnar::fuzz::read_file;

using vesnar::fuzz::Rng;

// Pieces of TOML syntax the mutator splices in.
const std::string_view kTokens[] = {
    "[", "]", "[[", "]]", "{", "}", "=", ".", ",", "\"", "'", "\"\"\"", "'''", "\\", "\\u", "\\U0001F600",
    "\n", "\r\n", "\r", "#", " ", "\t", "0x", "0o", "0b", "_", "e", "+", "-", "inf", "nan", "true", "false",
    "1979-05-27", "T07:32:00", "Z", "+08:00", ".999", "a.b.c", "\xEF\xBB\xBF", "\xC3\xA9", "\xED\xA0\x80",
    "\x7F", std::string_view("\0", 1), "9223372036854775808", "[[[[[[[[", "{a={b={c=",
};

std::string mutate(const std::string& seed, const std::vector<std::string>& seeds, Rng& rng) {
  std::string out = seed;
  std::size_t rounds = 1 + rng.below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    std::size_t at = rng.below(out.size() + 1);
    switch (rng.below(6)) {
      case 0:  // flip a byte
        if (!out.empty()) out[rng.below(out.size())] ^= static_cast<char>(1 << rng.below(8));
        break;
      case 1: {  // insert a token
        std::string_view tok = kTokens[rng.below(std::size(kTokens))];
        out.insert(at, tok.data(), tok.size());
        break;
      }
      case 2:  // delete a range
        if (at < out.size()) out.erase(at, 1 + rng.below(std::min<std::size_t>(16, out.size() - at)));
        break;
      case 3: {  // duplicate a range
        if (at < out.size()) {
          std::string piece = out.substr(at, 1 + rng.below(32));
          out.insert(rng.below(out.size() + 1), piece);
        }
        break;
      }
      case 4: {  // splice from another seed
        const std::string& other = seeds[rng.below(seeds.size())];
        if (!other.empty()) {
          std::size_t from = rng.below(other.size());
          out.insert(at, other.substr(from, 1 + rng.below(64)));
        }
        break;
      }
      default:  // a random byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng.below(256)));
    }
  }
  if (out.size() > kMaxInput) out.resize(kMaxInput);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t iterations = 0;
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::vector<std::string> seeds;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else if (arg == "--seeds" && i + 1 < argc) {
      std::filesystem::path dir = argv[++i];
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".toml") seeds.push_back(read_file(entry.path()));
      }
    } else {
      std::string data = read_file(argv[i]);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      ++replayed;
    }
  }
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  if (seeds.empty()) seeds.emplace_back("a = 1\n");
  Rng rng{seed};
  for (std::size_t i = 0; i < iterations; ++i) {
    std::string input = mutate(seeds[rng.below(seeds.size())], seeds, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("fuzz_toml: %zu replayed, %zu seeds, %zu mutated inputs, no failure\n", replayed, seeds.size(),
              iterations);
  return 0;
}
