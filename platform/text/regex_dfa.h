// platform/text/regex_dfa: a pattern in RE2's syntax as a deterministic
// automaton over code points, built in full when the pattern compiles, so
// that every search costs the same few nanoseconds a byte whatever the
// searches before it: RE2's own automaton builds its states as searches
// meet them, and a state it has not met costs a hundred times a cached one.
//
// The automaton is built for the patterns people write: literals, classes,
// Unicode properties, ".", groups, alternation, counts, "^" and "$" (text
// anchors), word boundaries (\b and \B, ASCII word characters, as RE2
// reads them), the flags i, s and U. Anything else (multi-line mode, octal
// escapes, ...) or an automaton past kMaxDfaStates states is left to
// others (regex_positions.h, RE2). What a class or a property holds comes from RE2 itself: it is asked
// which code points of the smallest range that can hold them it matches
// (cached once per process; see leaf_scan_code_points), so both read every
// class alike.
//
// A search reads code points: texts reaching it are valid UTF-8 (CEL and
// JSON strings are); on a text that is not, the answer is RE2's.
//
// Immutable once built; safe to share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/regex_nfa.h"

namespace vesnar::platform::text {

// The most states an automaton may have, and the most table cells (states
// times the classes of code points the pattern tells apart). Past
// kMaxDfaStates a pattern runs on the simulation of its positions
// (regex_positions.h), unless its step there would take more than
// kMaxCheapStepWords words: then its automaton may have kMaxLargeDfaStates
// states (a length-bounded e-mail address, 14,497; a URL with a word
// boundary, 8,539), a search costs it a step a byte where its positions
// would cost several.
inline constexpr std::size_t kMaxDfaStates = 4096;
inline constexpr std::size_t kMaxLargeDfaStates = 16384;
inline constexpr std::size_t kMaxDfaCells = 1 << 18;
inline constexpr std::uint64_t kMaxCheapStepWords = 8;

class RegexDfa {
 public:
  // What building the automaton did (regex_nfa.h).
  using BuildCost = AutomatonBuildCost;

  // The automaton of `pattern` (RE2 syntax, which RE2 has accepted with its
  // default options), or nothing when the pattern is outside what it runs
  // or its automaton passes the bounds above. `cost` gets what was done.
  static std::optional<RegexDfa> build(std::string_view pattern, BuildCost& cost);
  // The same from the pattern's automaton with empty moves, with at most
  // `max_states` states (and kMaxDfaCells cells, kMaxDfaBuildWork units of
  // work of its own).
  static std::optional<RegexDfa> build(const regex_nfa::Prepared& prepared, std::string_view pattern,
                                       BuildCost& cost, std::size_t max_states = kMaxDfaStates);

  // Whether the pattern matches somewhere in `text`.
  bool search(std::string_view text) const;

  // The most bytes of a text a search reads: a pattern anchored at the
  // start whose matches are bounded stops after them. Unbounded otherwise
  // (UINT64_MAX).
  std::uint64_t max_read_bytes() const { return max_read_bytes_; }

  std::size_t states() const { return flags_.size(); }
  std::size_t classes() const { return classes_.count(); }

  RegexDfa(RegexDfa&&) noexcept;
  RegexDfa& operator=(RegexDfa&&) noexcept;
  ~RegexDfa();

 private:
  RegexDfa();

  enum Flag : std::uint8_t { kMatch = 1, kDead = 2, kMatchAtEnd = 4 };

  CodePointClasses classes_;
  std::uint32_t start_ = 0;
  bool empty_text_matches_ = false;
  std::vector<std::uint32_t> next_;  // row of the next state, at state * classes + class
  std::vector<std::uint8_t> flags_;
  std::uint64_t max_read_bytes_ = UINT64_MAX;
  std::unique_ptr<Re2Fallback> fallback_;
};

// The sorted, disjoint ranges of code points a class of a pattern matches
// (one leaf of it: a class, an escape, a character, under flags "i" and "s"
// as `flags` says, e.g. "(?i:[a-z])"), as RE2 finds them in a text of every
// code point of the smallest range that holds them all; `scanned` gets the
// code points of that range and `searches` the searches RE2 made (two a
// run of code points). Nothing when RE2 refuses the text, or when that
// range holds more than `limit` code points (then nothing is read).
std::optional<std::vector<CodeRange>> leaf_scan_code_points(const std::string& leaf, std::uint64_t limit,
                                                            std::uint64_t& scanned, std::uint64_t& searches);

}  // namespace vesnar::platform::text
