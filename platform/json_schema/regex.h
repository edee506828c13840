// ECMA-262 patterns ("pattern", "patternProperties", format "regex") on RE2.
// The pattern is rewritten where ECMA-262 and RE2 read the same text
// differently (\s, \uXXXX, \cX, named groups, long Unicode property names)
// and compiled once. Constructs RE2 cannot run in linear time (look-around,
// back-references) are refused with a message saying so.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text/regex_allowance.h"
#include "platform/text/regex_search.h"

namespace vesnar::platform::json_schema::regex {

// A compiled "pattern": an unanchored search, linear in the text, in the
// form platform/text/regex_search.h gives it: a literal text is found as
// text; patterns of the common shape "^" then ASCII classes or literals
// with counts, optionally "$" (for example ^[a-z][a-z0-9_]{2,31}$), whose
// greedy reading is the only possible one, run on a small table-driven
// matcher (platform/text/simple_pattern.h); one whose automaton is small
// runs on it, built in full as the pattern compiles
// (platform/text/regex_dfa.h); every other pattern runs on RE2. All give
// the same answer on every text.
// Safe to use from several threads at once.
class Pattern {
 public:
  // The pattern, or the reason it cannot be used, e.g.
  //   look-around assertions are not supported
  //   pattern would compile to more than the limit of 699,000 instructions ...
  // (a pattern RE2 would compile past kMaxPatternProgram, by an estimate
  // made before RE2 sees it, platform/text/regex_size.h). Under
  // `allowance` (may be null) the compile spends it as
  // platform/text/regex_allowance.h says, and a pattern it refuses comes
  // back with its refusal.
  static std::expected<std::unique_ptr<const Pattern>, std::string> compile(std::string_view pattern,
                                                                            text::RegexAllowance* allowance = nullptr);
  // Forces RE2 (to hold the other forms to it in tests).
  static std::expected<std::unique_ptr<const Pattern>, std::string> compile_re2(std::string_view pattern);

  bool search(std::string_view text) const { return form_.search(text); }
  // The validation steps a search of `text_bytes` bytes is charged before
  // it runs: the steps of its form (text::RegexSearch::steps),
  // kPatternStepsPerValidationStep to a validation step, rounded up.
  std::uint64_t validation_steps(std::uint64_t text_bytes) const;
  text::RegexSearch::Kind kind() const { return form_.kind(); }
  bool uses_re2() const { return form_.kind() == text::RegexSearch::Kind::kRe2; }

 private:
  explicit Pattern(text::RegexSearch form) : form_(std::move(form)) {}
  text::RegexSearch form_;
};

// Whether `pattern` is a well-formed ECMA-262 regular expression, including
// the look-around and back-references that Pattern refuses, and counts of
// any size in counted quantifiers. Linear in the text, which is never
// compiled: RE2 parses and simplifies it, with no memory to build a
// program, at up to some 300 ns a byte. A text longer than
// kMaxRegexCheckBytes is answered false unread, as one that could not be
// checked: past it the check would take RE2's simplification past the
// million nodes it visits before it gives up, writing a line to standard
// error for every node after.
bool is_ecma_syntax(std::string_view pattern);

}  // namespace vesnar::platform::json_schema::regex
