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
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "platform/json/json.h"

namespace fuzz = vesnar::fuzz;
namespace json = vesnar::platform::json;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char* what, std::string_view input) { fuzz::fail("fuzz_json", what, input); }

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
    const bool stricter = e.message == "arrays and objects nest deeper than the limit of 512 levels" ||
                          e.message == "number out of range";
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

// JSON syntax spliced in by the mutator.
const std::string_view kPieces[] = {
    "[", "]", "{", "}", ":", ",", "\"", "\\", "\\u", "\\ud83d", "\\ude00", "\\u0000", "-", "0", "01", ".",
    "e", "E+", "e-", "1e400", "1e-400", "18446744073709551616", "-9223372036854775809", "true", "null",
    "fals", "\n", "\r", "\t", " ", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF", "\xFF",
    std::string_view("\0", 1), "[[[[[[[[[[[[[[[[", "{\"a\":{\"a\":{\"a\":",
};

}  // namespace

int main(int argc, char** argv) {
  return fuzz::run_driver(argc, argv,
                          {"fuzz_json", 0x2545f4914f6cdd1dULL, fuzz::files_with_extension(".json"),
                           R"({"a":[1,2.5,"x"]})",
                           {fuzz::flip_bit(), fuzz::insert_token(kPieces), fuzz::erase_range(16),
                            fuzz::insert_from_seed(64), fuzz::insert_byte()},
                           kMaxInput});
}
