// platform/text/regex_search: a pattern in RE2's syntax in the form a
// search runs it, and the steps a search costs (platform/text/steps.h),
// known from the pattern and the text's length before it runs.
//
// A pattern that is a literal text, maybe anchored ("needle", "^prefix",
// "suffix$", "^whole$"), needs no automaton: it is found as text. One of
// the anchored ASCII shape simple_pattern.h names runs on that matcher.
// One whose automaton is small runs on it, built in full when the pattern
// compiles (regex_dfa.h), at a cost per byte that does not depend on the
// searches before; one whose automaton is too large but whose positions are
// few, on the simulation of its positions (regex_positions.h), at a cost
// per byte its positions fix. Every other runs on RE2, charged by its
// search width (regex_size.h) as if each byte built a new state of RE2's
// automaton. All answer alike.
//
// Immutable once made; safe to share across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "platform/text/regex_dfa.h"
#include "platform/text/regex_positions.h"
#include "platform/text/regex_size.h"
#include "platform/text/simple_pattern.h"

namespace vesnar::platform::text {

class RegexSearch {
 public:
  enum class Kind { kText, kPrefix, kSuffix, kWhole, kSimple, kDfa, kPositions, kRe2 };

  // The form of `pattern` when it needs no automaton: a literal text, maybe
  // anchored (valid UTF-8, as RE2 requires of a pattern, and nothing RE2 or
  // ECMA-262 reads as an operator), or the simple shape in `syntax`.
  // Nothing otherwise.
  static std::optional<RegexSearch> without_automaton(std::string_view pattern, SimplePattern::Syntax syntax);

  // RE2's error for `pattern` with `options` when it does not parse;
  // nothing when it does. RE2 builds no program for this (linear in the
  // pattern).
  static std::optional<std::string> re2_syntax_error(std::string_view pattern, const RE2::Options& options);

  // `pattern` (RE2 syntax, which RE2 parses) on its automaton built in full
  // (regex_dfa.h), or, when that passes its bounds, on the simulation of
  // its positions (regex_positions.h), or on a larger automaton where the
  // positions would cost several steps a byte; nothing when it takes none.
  // `cost` gets the work the attempts did either way.
  static std::optional<RegexSearch> on_automaton(std::string_view pattern, RegexDfa::BuildCost& cost);

  // `pattern` on RE2 with `options`, or RE2's error. The first search sets
  // up RE2's automaton for the program (tens of microseconds for a large
  // one, its backward program too when re2_searches_backward): done here,
  // so that no search pays it. `questions` as for the estimate the caller
  // made of the pattern (the search's width weighs its classes).
  static std::expected<RegexSearch, std::string> on_re2(std::string_view pattern, const RE2::Options& options,
                                                        ClassQuestions questions = ClassQuestions::kAsked);

  Kind kind() const { return kind_; }

  // Whether the pattern matches somewhere in `text`.
  bool search(std::string_view text) const;

  // The steps a search of `text_bytes` bytes costs: a literal as a text
  // search (search_steps; anchored, steps_for_bytes of the literal), the
  // simple shape as a scan (scan_steps), the automaton dfa_search_steps of
  // the bytes it can read, the positions positions_search_steps of those
  // and the words a step takes, RE2 regex_search_steps of the pattern's
  // search width.
  std::uint64_t steps(std::uint64_t text_bytes) const;

 private:
  RegexSearch() = default;

  Kind kind_ = Kind::kRe2;
  std::string literal_;  // kText, kPrefix, kSuffix, kWhole
  std::optional<SimplePattern> simple_;
  std::optional<RegexDfa> dfa_;
  std::optional<RegexPositions> positions_;
  std::unique_ptr<const RE2> re_;
  std::uint64_t width_ = 1;  // kRe2
};

// Whether RE2 runs a search for `pattern` backwards from the end of the
// text, with a second program as large as the first: when the pattern ends
// with "$" or "\z" and RE2 does not anchor it at the start.
bool re2_searches_backward(std::string_view pattern);

}  // namespace vesnar::platform::text
