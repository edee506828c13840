// Fuzz driver for the tar reader and the gzip source.
//
// Properties checked for every input:
//   - no crash, hang or out-of-bounds access (run it under ASan/UBSan);
//   - a member body never yields more bytes than its declared size, and a
//     body read to its end without error yields exactly that size;
//   - after the reader reports the end or an error, it stays there.
//
// Input starting with the gzip magic goes through GzipSource first; anything
// else is read as a plain tar stream, so mutations reach tar headers directly.
//
// Usage: fuzz_archive [--iterations N] [--seed S] [FILE]...
// FILEs are replayed as they are; then N inputs are made by mutating the
// built-in seed archives and run in turn.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "platform/archive/archive.h"
#include "support/tar_builder.h"

namespace archive = vesnar::platform::archive;
namespace fuzz = vesnar::fuzz;
using vesnar::test_support::TarBuilder;
using vesnar::test_support::TarHeader;

namespace {

constexpr std::size_t kMaxInput = 256 * 1024;
constexpr std::size_t kMaxMembers = 100'000;

[[noreturn]] void die(const char* what, std::size_t size) {
  std::fprintf(stderr, "fuzz_archive: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

void run(archive::ByteSource& source, std::size_t size) {
  archive::TarReader reader(source);
  char buf[4096];
  for (std::size_t n = 0; n < kMaxMembers; ++n) {
    auto next = reader.next();
    if (!next || !*next) {
      auto again = reader.next();
      if (!again || *again) die("reader moved on after its end or an error", size);
      return;
    }
    const archive::Entry& e = **next;
    if (!e.size) continue;  // the next call must fail; checked above
    std::uint64_t got_total = 0;
    for (;;) {
      auto got = reader.read_body(buf);
      if (!got) break;
      if (*got == 0) {
        if (got_total != *e.size) die("body ended before its declared size without an error", size);
        break;
      }
      got_total += *got;
      if (got_total > *e.size) die("body longer than its declared size", size);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  archive::MemorySource memory(input);
  if (input.starts_with("\x1f\x8b")) {
    auto gz = archive::GzipSource::create(memory);
    if (!gz) die("gzip source could not start", size);
    run(**gz, size);
  } else {
    run(memory, size);
  }
  return 0;
}

namespace {

std::vector<std::string> seed_archives() {
  std::vector<TarBuilder> tars;
  tars.push_back(TarBuilder().dir("pkg/").file("pkg/vesnar-package.toml", "name = 1\n").file("pkg/a", std::string(700, 'a')).end());
  tars.push_back(TarBuilder().add(TarHeader{.name = "x", .prefix = "a/b"}, "p").add(TarHeader{.name = "g", .gnu_magic = true}, "g").end());
  tars.push_back(TarBuilder().gnu_long('L', std::string(150, 'n')).gnu_long('K', "target").link('2', "s", "t").end());
  tars.push_back(TarBuilder().pax({{"path", "../evil"}, {"size", "3"}, {"linkpath", "/"}}).add(TarHeader{.name = "f", .size = 0}, "abc").end());
  tars.push_back(TarBuilder().pax({{"GNU.sparse.major", "1"}}).file("s", "map").special('6', "fifo").special('3', "dev").end());
  tars.push_back(TarBuilder().add(TarHeader{.name = "b", .raw_size = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12)}, "12345")
                     .add(TarHeader{.name = "n", .raw_size = std::string(12, '\xff')}).end());
  tars.push_back(TarBuilder().add(TarHeader{.name = "huge", .size = 1ull << 30}).end());
  tars.push_back(TarBuilder().add(TarHeader{.name = "g", .type = 'g'}, TarBuilder::pax_record("comment", "x")).file("a", "1").end());
  tars.push_back(TarBuilder().link('2', "a", "/").file("a/x", "inside").link('1', "h", "/etc/passwd").dir("./").file("/abs", "").end());
  tars.push_back(TarBuilder().add(TarHeader{.name = "x", .prefix = "../up"}, "p").file("cut", std::string(3000, 'c')));
  std::vector<std::string> out;
  for (const TarBuilder& t : tars) {
    out.push_back(t.bytes());
    out.push_back(vesnar::test_support::gzip(t.bytes()));
  }
  return out;
}

// Rewrites the checksum of every block that looks like a ustar header, so
// mutations of other fields get past the checksum test.
void fix_checksums(std::string& s) {
  for (std::size_t at = 0; at + 512 <= s.size(); at += 512) {
    if (std::memcmp(s.data() + at + 257, "ustar", 5) != 0) continue;
    std::memset(s.data() + at + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(s[at + i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    std::memcpy(s.data() + at + 148, field, 7);
  }
}

const std::string_view kTokens[] = {
    "ustar", "ustar  ", "00", "../", "/", "./", "L", "K", "x", "g", "S", "5", "2", "\x80", "\xff",
    "77777777777", "00000001000", "99 path=", "12 size=99\n", "30 path=aaaaaaaaaaaaaaaaaaa\n", "\n", "=",
    std::string_view("\0\0\0\0\0\0\0\0", 8),
};

// Overwrites bytes inside a header field with a token.
void overwrite_token(std::string& out, std::size_t at, const std::vector<std::string>&, fuzz::Rng& rng) {
  std::string_view tok = kTokens[rng.below(std::size(kTokens))];
  if (at + tok.size() <= out.size()) out.replace(at, tok.size(), tok);
}

// Sets one size digit of a header somewhere.
void size_digit(std::string& out, std::size_t, const std::vector<std::string>&, fuzz::Rng& rng) {
  if (out.size() >= 512) out[(rng.below(out.size() / 512) * 512) + 124 + rng.below(12)] = static_cast<char>('0' + rng.below(8));
}

std::string mutate_tar(const std::string& seed, const std::vector<std::string>& seeds, fuzz::Rng& rng) {
  static const fuzz::MutationStep kSteps[] = {
      fuzz::flip_bit(),           overwrite_token, fuzz::erase_range(600), fuzz::duplicate_range(1024),
      fuzz::insert_from_seed(1024), size_digit,    fuzz::insert_byte(),
  };
  std::string out = fuzz::mutate(seed, seeds, kSteps, kMaxInput, rng);
  if (rng.below(4) != 0) fix_checksums(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t iterations = 0;
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else {
      fuzz::run_input(fuzz::read_file(argv[i]));
      ++replayed;
    }
  }
  std::vector<std::string> seeds = seed_archives();
  std::vector<std::string> plain;
  for (const std::string& s : seeds) {
    fuzz::run_input(s);
    if (!s.starts_with("\x1f\x8b")) plain.push_back(s);
  }
  fuzz::Rng rng{seed};
  for (std::size_t i = 0; i < iterations; ++i) {
    std::string input = mutate_tar(plain[rng.below(plain.size())], plain, rng);
    switch (rng.below(4)) {
      case 0:  // the mutated tar, compressed
        input = vesnar::test_support::gzip(input, 1);
        break;
      case 1: {  // compressed, then the gzip bytes themselves damaged
        input = vesnar::test_support::gzip(input, 1);
        if (input.size() > 2) input[2 + rng.below(input.size() - 2)] ^= static_cast<char>(1 << rng.below(8));
        if (rng.below(2)) input.resize(2 + rng.below(input.size() - 1));
        break;
      }
      default:
        break;
    }
    fuzz::run_input(input);
  }
  std::printf("fuzz_archive: %zu replayed, %zu seeds, %zu mutated inputs, no failure\n", replayed, seeds.size(),
              iterations);
  return 0;
}
