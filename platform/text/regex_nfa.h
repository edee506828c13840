// platform/text/regex_nfa: a pattern's automaton with empty moves, over the
// classes of code points the pattern tells apart, as the two forms that run
// a pattern without RE2 start from: the deterministic automaton built in
// full (regex_dfa.h) and the simulation of the pattern's positions
// (regex_positions.h).
//
// Built once per compile, then read only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "platform/text/regex_classes.h"
#include "platform/text/regex_parse.h"

namespace vesnar::platform::text {

// What building an automaton did, whether or not it succeeded: the units
// of work of the build itself, and the code points RE2 was asked about for
// the pattern's classes and the searches that took (whether this process
// had asked before or not, so that a charge made of these is the same in
// every process).
// The most units of work a build may do before it gives up (a unit is a
// pattern position looked at for a class, with the states it makes and
// keeps: 10 to 50 ns, priced in steps.h).
inline constexpr std::uint64_t kMaxDfaBuildWork = 4'000'000;

struct AutomatonBuildCost {
  std::uint64_t work = 0;
  std::uint64_t scanned_code_points = 0;
  std::uint64_t scan_searches = 0;
  // Set by the caller: the most units of work all the attempts on one
  // pattern may do together (whoever waits for them pays each unit); a
  // build gives up past it as past its own kMaxDfaBuildWork.
  std::uint64_t work_limit = std::numeric_limits<std::uint64_t>::max();

  // Whether a build that began at `work_before` units has done too much.
  bool over(std::uint64_t work_before) const { return work - work_before > kMaxDfaBuildWork || work > work_limit; }
};

// RE2 for the texts of a pattern that are not valid UTF-8, which the
// automata do not read: built on the first such text, then kept.
class Re2Fallback {
 public:
  explicit Re2Fallback(std::string pattern) : pattern_(std::move(pattern)) {}
  bool search(std::string_view text) const;

 private:
  std::string pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<RE2> re_;
};

}  // namespace vesnar::platform::text

namespace vesnar::platform::text::regex_nfa {

// The most nodes the automaton with empty moves may have (a count writes
// its atom out that many times).
inline constexpr std::size_t kMaxNfaNodes = 20'000;

struct Nfa {
  enum Kind : std::uint8_t { kSet, kSplit, kBegin, kEnd, kWordBoundary, kNotWordBoundary, kMatch };
  struct Node {
    Kind kind;
    std::uint32_t leaf = 0;
    std::uint32_t out = 0;
    std::uint32_t out1 = 0;
  };
  std::vector<Node> nodes;
  bool too_large = false;

  std::uint32_t add(Node n);
  // The entry of `tree` followed by `next`.
  std::uint32_t compile(const std::vector<regex_parse::Tree>& trees, std::uint32_t id, std::uint32_t next);
};

// What is known, at a place in a text, for the empty moves from it: whether
// it is the text's start or end, and whether the code points before and
// after it are word characters (unknown while the one after is not read).
struct Place {
  bool at_begin = false;
  bool at_end = false;
  bool boundary_known = false;
  bool word_before = false;
  bool word_after = false;
};

// Empty moves from a set of nodes.
class Closure {
 public:
  explicit Closure(const Nfa& nfa) : nfa_(nfa), seen_(nfa.nodes.size(), 0) {}

  // The set nodes reached from `seeds` at `place` (none at the end), and
  // the assertions reached that wait for what `place` does not know ("$"
  // before the end, word boundaries while unknown), in `out`, sorted; true
  // when a match is reached. `work` counts the nodes visited.
  bool run(const std::vector<std::uint32_t>& seeds, const Place& place, std::vector<std::uint32_t>& out,
           std::uint64_t& work);

 private:
  const Nfa& nfa_;
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> stack_;
};

struct Prepared {
  Nfa nfa;
  std::uint32_t entry = 0;
  CodePointClasses classes;
  // The classes each leaf holds.
  std::vector<std::vector<std::uint32_t>> leaf_classes;
  // Per class, for patterns that assert word boundaries: whether its code
  // points are ASCII word characters, and whether they are past ASCII (all
  // of them or none).
  std::vector<std::uint8_t> word_class;
  std::vector<std::uint8_t> multibyte_class;
  bool has_boundaries = false;
  // Whether a match may be empty, past the text's start, between two code
  // points that are not word characters ("\B", "x*\B"). RE2 searches
  // bytes, so it finds such a match inside any character of two bytes or
  // more, between bytes that are not word characters either: such a
  // pattern matches every text that holds one.
  bool matches_inside_characters = false;
};

// `pattern` (RE2 syntax, which RE2 accepted) parsed, its classes asked of
// RE2 and its automaton with empty moves built, or nothing when it is
// outside the subset regex_parse.h reads or passes the bounds here; `cost`
// gets the work done either way.
std::optional<Prepared> prepare(std::string_view pattern, AutomatonBuildCost& cost);

}  // namespace vesnar::platform::text::regex_nfa
