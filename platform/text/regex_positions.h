// platform/text/regex_positions: a pattern run as the set of its positions
// live after each code point, kept as bits, a machine word per 64
// positions; for the patterns whose deterministic automaton
// (regex_dfa.h) passes its bounds but whose positions are few. A position
// is one occurrence of a class in the pattern with its counts written out:
// [ab]*a[ab]{20}c has 23 and an automaton of millions of states;
// ^[a-z0-9._%+-]{1,64}@[a-z0-9.-]{1,253}\.[a-z]{2,63}$ has 382.
//
// A step over a code point moves the live positions to the positions that
// may follow them, and keeps those whose class holds the code point. A
// position followed by the next one in the pattern moves by a shift of the
// words; the other moves are grouped by the positions they lead to, a test
// and an or of a few words per group. The words a step reads and writes
// (step_words) are fixed by the pattern, whatever the text and the
// searches before: a search costs that per code point it reads.
//
// Word boundaries (\b, \B) are decided at each step from whether the code
// points on either side are ASCII word characters, as RE2 reads them. A
// search reads code points: on a text that is not valid UTF-8 the answer
// is RE2's.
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

// The most positions a pattern run so may have, and the most words a step
// may read and write.
inline constexpr std::size_t kMaxPositions = 1024;
inline constexpr std::uint64_t kMaxStepWords = 512;

class RegexPositions {
 public:
  // The simulation of the automaton `prepared` (regex_nfa.h) of `pattern`,
  // or nothing when it has more than kMaxPositions positions, a step would
  // take more than kMaxStepWords words, or the build passes
  // kMaxDfaBuildWork units of work. `cost` gets the work done either way.
  static std::optional<RegexPositions> build(const regex_nfa::Prepared& prepared, std::string_view pattern,
                                             AutomatonBuildCost& cost);

  // Whether the pattern matches somewhere in `text`.
  bool search(std::string_view text) const;

  // The most bytes of a text a search reads: a pattern anchored at the
  // start whose matches are bounded stops after them. Unbounded otherwise
  // (UINT64_MAX).
  std::uint64_t max_read_bytes() const { return max_read_bytes_; }
  // The machine words a step over one code point reads and writes, at
  // most.
  std::uint64_t step_words() const { return step_words_; }
  std::size_t positions() const { return positions_; }

 private:
  RegexPositions() = default;
  template <std::size_t kWords>
  bool search_words(std::string_view text) const;

  // A group of moves: when a position of `from` is live, those of `to` may
  // follow. Each is a run of words, from `from_word` and `to_word`, in
  // words_.
  struct Group {
    std::uint32_t from_word;
    std::uint32_t from_words;
    std::uint32_t from_at;
    std::uint32_t to_word;
    std::uint32_t to_words;
    std::uint32_t to_at;
  };
  // The moves where the code point before is, or is not, a word character
  // and the one after is, or is not (one context for a pattern without
  // word boundaries).
  struct Context {
    std::uint32_t shift_at = 0;    // positions followed by the next one
    std::uint32_t final_at = 0;    // positions after which the pattern matches
    std::uint32_t restart_at = 0;  // positions a match starting here may take first
    bool has_final = false;
    bool restart_matches = false;  // an empty match here
    std::vector<Group> groups;
  };

  std::size_t positions_ = 0;
  std::size_t words_per_set_ = 1;
  std::vector<std::uint64_t> words_;  // every set of positions, words_per_set_ words each
  std::uint32_t class_at_ = 0;         // the positions of each class, in turn
  std::vector<Context> contexts_;
  // At the text's start: the positions a match may take first, and whether
  // the pattern matches there, by whether the first code point is a word
  // character.
  std::uint32_t start_at_[2] = {0, 0};
  bool start_matches_[2] = {false, false};
  // At the text's end, by whether the last code point is a word character.
  std::uint32_t final_at_end_[2] = {0, 0};
  bool restart_matches_at_end_[2] = {false, false};
  bool empty_text_matches_ = false;
  bool unanchored_ = false;
  bool has_boundaries_ = false;
  std::vector<std::uint8_t> word_class_;
  // The classes a search matches at, whatever came before (see
  // regex_nfa::Prepared::matches_inside_characters); none mostly.
  std::vector<std::uint8_t> match_class_;
  CodePointClasses classes_;
  std::uint64_t step_words_ = 0;
  std::uint64_t max_read_bytes_ = UINT64_MAX;
  std::unique_ptr<Re2Fallback> fallback_;
};

}  // namespace vesnar::platform::text
