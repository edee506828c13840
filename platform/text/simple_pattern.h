// platform/text/simple_pattern: the patterns of the common shape "^" then
// ASCII classes or literals with counts, optionally "$" (for example
// ^[a-z][a-z0-9_]{2,31}$), whose greedy reading is the only possible one,
// matched by a small table-driven loop instead of an automaton.
//
// Such a pattern means the same in RE2's syntax and in ECMA-262's, and the
// loop answers as either engine does on every text: it looks at each byte
// of the text at most once and at each atom once, so a search costs
// O(|text| + |atoms|) whatever the text holds.
//
// Immutable after parse; safe to share across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesnar::platform::text {

class SimplePattern {
 public:
  // The pattern, when it has the shape above: "^" (atom quantifier?)* "$"?
  // where an atom is an ASCII literal, an escaped punctuation character,
  // \d, \w or a class of those and ranges, a quantifier ?, *, + or a count
  // up to 1,000, and an atom of variable count never shares a character
  // with the atoms that could follow it. Nothing otherwise.
  // RE2 refuses "\_" (it escapes only characters that are not word
  // characters) where ECMA-262 reads "_".
  enum class Syntax { kEcma, kRe2 };
  static std::optional<SimplePattern> parse(std::string_view pattern, Syntax syntax);

  // Whether the pattern matches `text` (anchored at its start; at its end
  // too with "$").
  bool search(std::string_view text) const;

  std::size_t atoms() const { return atoms_.size(); }

 private:
  struct Atom {
    std::uint64_t set[2] = {0, 0};  // ASCII members
    std::uint32_t min = 1;
    std::uint32_t max = 1;
  };

  std::vector<Atom> atoms_;
  bool anchored_end_ = false;
};

}  // namespace vesnar::platform::text
