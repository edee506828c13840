// platform/text/regex_size: how large a program RE2 would compile from a
// pattern in its syntax, estimated from above in one pass over the text,
// before RE2 sees it.
//
// RE2 writes a counted repetition out (x{1000} is a thousand copies of x)
// and compiles every copy of a character class into the UTF-8 byte ranges
// of its members (one \p{L} is about 1,200 instructions), and only then
// compares the program with its memory budget: a pattern of a few hundred
// bytes can keep it busy for a second before it refuses. Its time is about
// proportional to the instructions it makes, so this estimate bounds it:
//   - a literal costs its UTF-8 bytes; ., \d, \w, \s and their negations,
//     assertions and POSIX classes cost a small fixed figure;
//   - a class costs the sum of its members (a range by the UTF-8 lengths it
//     spans, a Unicode property by re2_property_size) plus a complement's
//     extra ranges when negated;
//   - x{n,m} costs m copies of x, x{n,} n + 1 copies, x*, x+ and x? one
//     copy, each copy one instruction more; alternatives add up;
//   - a case-insensitive flag multiplies everything by eight.
// Nested counts multiply. The estimate is not below what RE2 makes for the
// patterns it accepts, but for the few instructions RE2 adds to every
// program; malformed text is estimated somehow and left for RE2 to refuse.
//
// Thread-safe; linear in the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesnar::platform::text {

// The estimate for `pattern`, or `limit + 1` as soon as it is known to
// exceed `limit`.
std::uint64_t re2_program_estimate(std::string_view pattern, std::uint64_t limit);

// Why `pattern` is not to be given to RE2, when its estimate passes
// `limit`: "pattern would compile to more than the limit of 100,000
// instructions (a count writes its atom out that many times)"; nothing
// otherwise.
std::optional<std::string> program_over_limit(std::string_view pattern, std::uint64_t limit);

// The instructions RE2 makes of a Unicode property escape alone, such as
// "\p{Greek}", "\pL" or "\P{Lu}", or 0 when RE2 does not know it. RE2 is
// asked the first time the process meets the escape and the answer kept:
// it knows a few hundred escapes, and only those it knows are kept, so
// building \p{L} (some 1,200 instructions) is paid once, not at every
// occurrence.
std::uint64_t re2_property_size(std::string_view escape);

}  // namespace vesnar::platform::text
