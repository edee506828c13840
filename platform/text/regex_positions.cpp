// Builds the moves between a pattern's positions as masks of words, and
// runs them over a text.
#include "platform/text/regex_positions.h"

#include <algorithm>
#include <bit>
#include <map>

#include "platform/text/regex_longest_path.h"

namespace vesnar::platform::text {
namespace {

// Units of build work besides the empty moves: a build's allocations, each
// position's sets in a context, each group of moves.
constexpr std::uint64_t kBuildWork = 1'000;
constexpr std::uint64_t kPositionWork = 50;
constexpr std::uint64_t kGroupWork = 50;

using regex_nfa::Closure;
using regex_nfa::Nfa;
using regex_nfa::Place;

// Sets of positions while the simulation is built: words per set.
class Sets {
 public:
  explicit Sets(std::size_t words) : words_(words) {}
  std::size_t words() const { return words_; }
  std::vector<std::uint64_t> empty() const { return std::vector<std::uint64_t>(words_, 0); }
  static void set(std::vector<std::uint64_t>& s, std::size_t p) { s[p / 64] |= std::uint64_t{1} << (p % 64); }
  static bool has(const std::vector<std::uint64_t>& s, std::size_t p) { return (s[p / 64] >> (p % 64)) & 1; }
  static bool none(const std::vector<std::uint64_t>& s) {
    return std::all_of(s.begin(), s.end(), [](std::uint64_t w) { return w == 0; });
  }

 private:
  std::size_t words_;
};

}  // namespace

std::optional<RegexPositions> RegexPositions::build(const regex_nfa::Prepared& prepared, std::string_view pattern,
                                                    AutomatonBuildCost& cost) {
  // Its own allowance of work, whatever the automaton's attempt took. Work
  // is counted in the automaton's units (some 2 ns): the nodes the empty
  // moves visit, and for what they do not visit (the sets of each position
  // and context, the table of groups) as measured (bench/regex.cpp).
  const std::uint64_t work_before = cost.work;
  cost.work += kBuildWork;
  const Nfa& nfa = prepared.nfa;
  // Positions in the order the pattern is written (the automaton is built
  // from its end), so that most moves go to the next one.
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t n = static_cast<std::uint32_t>(nfa.nodes.size()); n-- > 0;) {
    if (nfa.nodes[n].kind == Nfa::kSet) nodes.push_back(n);
  }
  if (nodes.size() > kMaxPositions) return std::nullopt;
  const std::size_t m = nodes.size();
  std::vector<std::uint32_t> position_of(nfa.nodes.size(), 0);
  for (std::size_t p = 0; p < m; ++p) position_of[nodes[p]] = static_cast<std::uint32_t>(p);

  RegexPositions out;
  out.positions_ = m;
  const std::size_t words = std::max<std::size_t>(1, (m + 63) / 64);
  out.words_per_set_ = words;
  const Sets sets(words);
  auto store = [&](const std::vector<std::uint64_t>& s) {
    const auto at = static_cast<std::uint32_t>(out.words_.size());
    out.words_.insert(out.words_.end(), s.begin(), s.end());
    return at;
  };
  Closure closure(nfa);
  std::vector<std::uint32_t> reached;
  // The positions reached from `seeds` at `place`, and whether a match is.
  auto positions_from = [&](const std::vector<std::uint32_t>& seeds, const Place& place,
                            std::vector<std::uint64_t>& into) {
    const bool match = closure.run(seeds, place, reached, cost.work);
    for (std::uint32_t n : reached) {
      if (nfa.nodes[n].kind == Nfa::kSet) Sets::set(into, position_of[n]);
    }
    return match;
  };

  const std::size_t classes = prepared.classes.count();
  {
    std::vector<std::vector<std::uint64_t>> of_class(classes, sets.empty());
    for (std::size_t p = 0; p < m; ++p) {
      for (std::uint32_t cls : prepared.leaf_classes[nfa.nodes[nodes[p]].leaf]) Sets::set(of_class[cls], p);
    }
    out.class_at_ = static_cast<std::uint32_t>(out.words_.size());
    for (const auto& s : of_class) store(s);
    cost.work += classes * words;
  }

  // Whether a match may start past the text's start.
  {
    std::vector<std::uint32_t> restart;
    const bool restart_matches = closure.run({prepared.entry}, Place{}, restart, cost.work);
    out.unanchored_ = restart_matches || !restart.empty();
    std::vector<std::uint32_t> ignored;
    out.empty_text_matches_ = closure.run({prepared.entry}, Place{true, true, true, false, false}, ignored, cost.work);
  }
  out.has_boundaries_ = prepared.has_boundaries;
  out.word_class_ = prepared.word_class;
  if (prepared.matches_inside_characters) out.match_class_ = prepared.multibyte_class;
  const int sides = prepared.has_boundaries ? 2 : 1;
  for (int after = 0; after < sides; ++after) {
    auto start = sets.empty();
    out.start_matches_[after] = positions_from({prepared.entry}, Place{true, false, true, false, after == 1}, start);
    out.start_at_[after] = store(start);
  }
  for (int before = 0; before < sides; ++before) {
    auto final_at_end = sets.empty();
    const Place end{false, true, true, before == 1, false};
    std::vector<std::uint32_t> ignored;
    for (std::size_t p = 0; p < m; ++p) {
      if (closure.run({nfa.nodes[nodes[p]].out}, end, ignored, cost.work)) Sets::set(final_at_end, p);
    }
    out.final_at_end_[before] = store(final_at_end);
    out.restart_matches_at_end_[before] = out.unanchored_ && closure.run({prepared.entry}, end, ignored, cost.work);
  }
  if (cost.over(work_before)) return std::nullopt;

  // The moves in each context, and every move in any, for the bound on what
  // a search reads.
  std::vector<std::vector<std::uint64_t>> any_follow(m, sets.empty());
  for (int context = 0; context < sides * sides; ++context) {
    const Place place{false, false, true, context / 2 == 1, context % 2 == 1};
    Context c;
    auto shift = sets.empty();
    auto finals = sets.empty();
    std::map<std::vector<std::uint64_t>, std::vector<std::uint64_t>> groups;  // followers -> positions
    for (std::size_t p = 0; p < m; ++p) {
      auto follow = sets.empty();
      if (positions_from({nfa.nodes[nodes[p]].out}, place, follow)) Sets::set(finals, p);
      for (std::size_t w = 0; w < words; ++w) any_follow[p][w] |= follow[w];
      if (p + 1 < m && Sets::has(follow, p + 1)) {
        Sets::set(shift, p);
        follow[(p + 1) / 64] &= ~(std::uint64_t{1} << ((p + 1) % 64));
      }
      if (!Sets::none(follow)) {
        auto [it, inserted] = groups.try_emplace(std::move(follow), sets.empty());
        Sets::set(it->second, p);
      }
      cost.work += kPositionWork + 4 * words;
      if (cost.over(work_before)) return std::nullopt;
    }
    c.shift_at = store(shift);
    c.has_final = !Sets::none(finals);
    c.final_at = store(finals);
    auto restart = sets.empty();
    c.restart_matches = out.unanchored_ && positions_from({prepared.entry}, place, restart);
    c.restart_at = store(restart);
    // A step: the final test, the shift, the restart's or, the class's and;
    // then each group's words.
    std::uint64_t step = (c.has_final ? words : 0) + words + (out.unanchored_ ? words : 0) + words;
    for (const auto& [to, from] : groups) {
      auto span = [&](const std::vector<std::uint64_t>& s) {
        std::uint32_t first = 0;
        while (s[first] == 0) ++first;
        std::uint32_t last = static_cast<std::uint32_t>(words);
        while (s[last - 1] == 0) --last;
        return std::pair{first, last - first};
      };
      const auto [from_word, from_words] = span(from);
      const auto [to_word, to_words] = span(to);
      Group g{from_word, from_words, 0, to_word, to_words, 0};
      g.from_at = static_cast<std::uint32_t>(out.words_.size());
      out.words_.insert(out.words_.end(), from.begin() + from_word, from.begin() + from_word + from_words);
      g.to_at = static_cast<std::uint32_t>(out.words_.size());
      out.words_.insert(out.words_.end(), to.begin() + to_word, to.begin() + to_word + to_words);
      c.groups.push_back(g);
      step += from_words + to_words;
      cost.work += kGroupWork + from_words + to_words;
    }
    out.step_words_ = std::max(out.step_words_, step);
    if (out.step_words_ > kMaxStepWords) return std::nullopt;
    out.contexts_.push_back(std::move(c));
  }

  // Anchored at the start, with no cycle among the positions it can reach:
  // a search reads at most the code points of the longest path through
  // them, and one more.
  if (!out.unanchored_) {
    LongestPath paths(m, [&](std::uint32_t p, std::uint32_t& q) -> std::optional<std::uint32_t> {
      // The next follower at or after `q`, word by word.
      while (q < m) {
        const std::uint64_t bits = any_follow[p][q / 64] >> (q % 64);
        if (bits != 0) {
          q += static_cast<std::uint32_t>(std::countr_zero(bits));
          return q < m ? std::optional<std::uint32_t>(q++) : std::nullopt;
        }
        q = (q / 64 + 1) * 64;
        ++cost.work;
      }
      return std::nullopt;
    });
    std::optional<std::uint64_t> deepest = 0;  // code points read while positions live
    for (int after = 0; after < sides && deepest; ++after) {
      const std::uint64_t* start = &out.words_[out.start_at_[after]];
      for (std::uint32_t p = 0; p < m && deepest; ++p) {
        if (!((start[p / 64] >> (p % 64)) & 1)) continue;
        const auto longest = paths.from(p, cost.work);
        deepest = longest ? std::optional<std::uint64_t>(std::max(*deepest, *longest + 1)) : std::nullopt;
      }
    }
    if (cost.over(work_before)) return std::nullopt;
    if (deepest) out.max_read_bytes_ = 4 * (*deepest + 1);
  }
  out.classes_ = prepared.classes;
  out.fallback_ = std::make_unique<Re2Fallback>(std::string(pattern));
  return out;
}

bool RegexPositions::search(std::string_view text) const {
  if (text.empty()) return empty_text_matches_;
  // The loops over a set's words unrolled for each count of them.
  switch (words_per_set_) {
    case 1: return search_words<1>(text);
    case 2: return search_words<2>(text);
    case 3: return search_words<3>(text);
    case 4: return search_words<4>(text);
    case 5: return search_words<5>(text);
    case 6: return search_words<6>(text);
    case 7: return search_words<7>(text);
    case 8: return search_words<8>(text);
    case 9: return search_words<9>(text);
    case 10: return search_words<10>(text);
    case 11: return search_words<11>(text);
    case 12: return search_words<12>(text);
    case 13: return search_words<13>(text);
    case 14: return search_words<14>(text);
    case 15: return search_words<15>(text);
    default: return search_words<16>(text);
  }
}

template <std::size_t kWords>
bool RegexPositions::search_words(std::string_view text) const {
  static_assert(kWords * 64 <= kMaxPositions);
  std::uint64_t live[kWords] = {};
  std::uint64_t next[kWords];
  const std::uint64_t* all = words_.data();
  bool any = false;
  bool first = true;
  bool matched = false;
  bool word_before = false;
  const ClassWalk walk = walk_classes(text, classes_, [&](std::uint32_t cls) {
    if (!match_class_.empty() && match_class_[cls]) {
      matched = true;
      return false;
    }
    const bool word_after = has_boundaries_ && word_class_[cls];
    const Context& c = contexts_[has_boundaries_ ? 2 * word_before + word_after : 0];
    if (any && c.has_final) {
      const std::uint64_t* finals = all + c.final_at;
      std::uint64_t hit = 0;
      for (std::size_t w = 0; w < kWords; ++w) hit |= live[w] & finals[w];
      if (hit != 0) {
        matched = true;
        return false;
      }
    }
    const std::uint64_t* shift = all + c.shift_at;
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
      const std::uint64_t moved = live[w] & shift[w];
      next[w] = moved << 1 | carry;
      carry = moved >> 63;
    }
    for (const Group& g : c.groups) {
      const std::uint64_t* from = all + g.from_at;
      if (g.from_words == 1 && g.to_words == 1) {
        const std::uint64_t moves = std::uint64_t{0} - static_cast<std::uint64_t>((live[g.from_word] & *from) != 0);
        next[g.to_word] |= all[g.to_at] & moves;
        continue;
      }
      std::uint64_t hit = 0;
      for (std::uint32_t w = 0; w < g.from_words; ++w) hit |= live[g.from_word + w] & from[w];
      // Without a branch: whether a group moves depends on the text.
      const std::uint64_t moves = std::uint64_t{0} - static_cast<std::uint64_t>(hit != 0);
      const std::uint64_t* to = all + g.to_at;
      for (std::uint32_t w = 0; w < g.to_words; ++w) next[g.to_word + w] |= to[w] & moves;
    }
    if (first || unanchored_) {
      if (first ? start_matches_[word_after] : c.restart_matches) {
        matched = true;
        return false;
      }
      const std::uint64_t* entry = all + (first ? start_at_[word_after] : c.restart_at);
      for (std::size_t w = 0; w < kWords; ++w) next[w] |= entry[w];
      first = false;
    }
    const std::uint64_t* of_class = all + class_at_ + cls * kWords;
    std::uint64_t live_bits = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
      live[w] = next[w] & of_class[w];
      live_bits |= live[w];
    }
    any = live_bits != 0;
    word_before = word_after;
    return any || unanchored_;
  });
  if (walk == ClassWalk::kNotUtf8) return fallback_->search(text);
  if (walk == ClassWalk::kStopped) return matched;
  if (any) {
    const std::uint64_t* finals = all + final_at_end_[has_boundaries_ && word_before];
    for (std::size_t w = 0; w < kWords; ++w) {
      if (live[w] & finals[w]) return true;
    }
  }
  return restart_matches_at_end_[has_boundaries_ && word_before];
}

}  // namespace vesnar::platform::text
