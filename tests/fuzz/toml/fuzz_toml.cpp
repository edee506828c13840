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
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "platform/toml/toml.h"

namespace fuzz = vesnar::fuzz;
namespace toml = vesnar::platform::toml;

namespace {

// Longest input the driver looks at, as libFuzzer's -max_len would cap it.
constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void die(const char* what, std::string_view input) { fuzz::fail("fuzz_toml", what, input); }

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

// Pieces of TOML syntax the mutator splices in.
const std::string_view kTokens[] = {
    "[", "]", "[[", "]]", "{", "}", "=", ".", ",", "\"", "'", "\"\"\"", "'''", "\\", "\\u", "\\U0001F600",
    "\n", "\r\n", "\r", "#", " ", "\t", "0x", "0o", "0b", "_", "e", "+", "-", "inf", "nan", "true", "false",
    "1979-05-27", "T07:32:00", "Z", "+08:00", ".999", "a.b.c", "\xEF\xBB\xBF", "\xC3\xA9", "\xED\xA0\x80",
    "\x7F", std::string_view("\0", 1), "9223372036854775808", "[[[[[[[[", "{a={b={c=",
};

}  // namespace

int main(int argc, char** argv) {
  return fuzz::run_driver(argc, argv,
                          {"fuzz_toml", 0x9e3779b97f4a7c15ull, fuzz::files_with_extension(".toml"), "a = 1\n",
                           {fuzz::flip_bit(), fuzz::insert_token(kTokens), fuzz::erase_range(16),
                            fuzz::duplicate_range(32), fuzz::insert_from_seed(64), fuzz::insert_byte()},
                           kMaxInput});
}
