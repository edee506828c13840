// platform/text/regex_parse: a pattern in RE2's syntax read into a tree of
// the subset the automata run (platform/text/regex_dfa.h): literals,
// classes, Unicode properties, ".", groups, alternation, counts, "^" and
// "$" (text anchors), "\\b" and "\\B", the flags i, s and U. The tree's leaves are the
// classes of code points it names, each either known here or a text to ask
// RE2 about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/regex_classes.h"

namespace vesnar::platform::text::regex_parse {

inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

struct Tree {
  enum Kind : std::uint8_t {
    kLeaf,
    kBegin,
    kEnd,
    kWordBoundary,
    kNotWordBoundary,
    kEmpty,
    kConcat,
    kAlternate,
    kRepeat
  };
  Kind kind = kEmpty;
  std::uint32_t leaf = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;  // kUnbounded for none
  std::vector<std::uint32_t> children = {};
};
inline constexpr std::uint32_t kUnbounded = UINT32_MAX;

// Leaves: a text RE2 reads as one class (with its flags), or code points
// known without asking.
struct Leaf {
  std::string text;
  bool negate = false;  // the complement of what `text` matches
  std::vector<CodeRange> known;
  bool is_known = false;
};

struct ParsedPattern {
  std::vector<Tree> trees;
  std::vector<Leaf> leaves;
  std::uint32_t root = 0;
};

// The tree of `pattern` (RE2 syntax, of a pattern RE2 accepted), or nothing
// when it holds anything outside the subset.
std::optional<ParsedPattern> parse_pattern(std::string_view pattern);

}  // namespace vesnar::platform::text::regex_parse
