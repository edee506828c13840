// platform/text/regex_dfa: a pattern in RE2's syntax as a deterministic
// automaton over code points, built in full when the pattern compiles, so
// that every search costs the same few nanoseconds a byte whatever the
// searches before it: RE2's own automaton builds its states as searches
// meet them, and a state it has not met costs a hundred times a cached one.
//
// The automaton is built for the patterns people write: literals, classes,
// Unicode properties, ".", groups, alternation, counts, "^" and "$" (text
// anchors), the flags i, s and U. Anything else (\b, multi-line mode,
// octal escapes, ...) or an automaton past kMaxDfaStates states is left to
// RE2. What a class or a property holds comes from RE2 itself: it is asked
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

#include <re2/re2.h>

namespace vesnar::platform::text {

// The most states an automaton may have, and the most table cells (states
// times the classes of code points the pattern tells apart).
inline constexpr std::size_t kMaxDfaStates = 4096;
inline constexpr std::size_t kMaxDfaCells = 1 << 18;
// The most units of work a build may do before it gives up (a unit is a
// pattern position looked at for a class, some 2 ns).
inline constexpr std::uint64_t kMaxDfaBuildWork = 4'000'000;

class RegexDfa {
 public:
  // What building the automaton did, whether or not it succeeded: the units
  // of work of the build itself, and the code points RE2 was asked about for
  // the pattern's classes and the searches that took (whether this process had asked before or not, so
  // that a charge made of these is the same in every process).
  struct BuildCost {
    std::uint64_t work = 0;
    std::uint64_t scanned_code_points = 0;
    std::uint64_t scan_searches = 0;
  };

  // The automaton of `pattern` (RE2 syntax, which RE2 has accepted with its
  // default options), or nothing when the pattern is outside what it runs
  // or its automaton passes the bounds above, or its build would pass
  // `max_work` units of work (at most kMaxDfaBuildWork). `cost` gets what
  // was done.
  static std::optional<RegexDfa> build(std::string_view pattern, BuildCost& cost,
                                       std::uint64_t max_work = kMaxDfaBuildWork);

  // Whether the pattern matches somewhere in `text`.
  bool search(std::string_view text) const;

  // The most bytes of a text a search reads: a pattern anchored at the
  // start whose matches are bounded stops after them. Unbounded otherwise
  // (UINT64_MAX).
  std::uint64_t max_read_bytes() const { return max_read_bytes_; }

  std::size_t states() const { return flags_.size(); }
  std::size_t classes() const { return classes_; }

  RegexDfa(RegexDfa&&) noexcept;
  RegexDfa& operator=(RegexDfa&&) noexcept;
  ~RegexDfa();

 private:
  RegexDfa();

  enum Flag : std::uint8_t { kMatch = 1, kDead = 2, kMatchAtEnd = 4 };

  std::uint32_t class_of(char32_t c) const;
  bool search_with_re2(std::string_view text) const;

  std::string pattern_;
  std::size_t classes_ = 0;
  std::uint32_t start_ = 0;
  bool empty_text_matches_ = false;
  std::vector<std::uint32_t> next_;  // row of the next state, at state * classes_ + class
  std::vector<std::uint8_t> flags_;
  std::uint8_t ascii_class_[128] = {};
  // Code points below U+10000: block_[c >> 6] is a block of 64 classes in
  // block_classes_. Above: the class of the last range starting at or
  // below, by binary search.
  std::vector<std::uint16_t> block_;
  std::vector<std::uint8_t> block_classes_;
  std::vector<char32_t> high_starts_;
  std::vector<std::uint8_t> high_classes_;
  std::uint64_t max_read_bytes_ = UINT64_MAX;
  // RE2, built the first time a text is not valid UTF-8.
  struct Fallback;
  std::unique_ptr<Fallback> fallback_;
};

// The sorted, disjoint ranges of code points a class of a pattern matches
// (one leaf of it: a class, an escape, a character, under flags "i" and "s"
// as `flags` says, e.g. "(?i:[a-z])"), as RE2 finds them in a text of every
// code point of the smallest range that holds them all; `scanned` gets the
// code points of that range and `searches` the searches RE2 made (two a
// run of code points). Nothing when RE2 refuses the text, or when that
// range holds more than `limit` code points (then nothing is read).
struct CodeRange {
  char32_t lo;
  char32_t hi;
};
std::optional<std::vector<CodeRange>> leaf_scan_code_points(const std::string& leaf, std::uint64_t limit,
                                                            std::uint64_t& scanned, std::uint64_t& searches);

}  // namespace vesnar::platform::text
