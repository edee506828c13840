// Asks RE2 what a pattern's classes hold, and builds the deterministic
// automaton of the pattern's automaton with empty moves (regex_nfa.h) in
// full.
#include "platform/text/regex_dfa.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/text/regex_longest_path.h"
#include "platform/text/utf8.h"

namespace vesnar::platform::text {
namespace {

using regex_nfa::Closure;
using regex_nfa::Nfa;
using regex_nfa::Place;
using regex_parse::kMaxCodePoint;

// Ranges of code points smaller than this are written out for a scan.
constexpr char32_t kLocalScan = 1 << 16;
// The most class texts whose code points the process keeps.
constexpr std::size_t kMaxCachedLeaves = 2048;

// Where code point `c` starts in every_code_point().
std::size_t offset_of(char32_t c) {
  if (c < 0x80) return c;
  if (c < 0x800) return 0x80 + (c - 0x80) * 2;
  constexpr std::size_t two = 0x80 + (0x800 - 0x80) * 2;
  if (c < 0xD800) return two + (c - 0x800) * 3;
  if (c < 0x10000) return two + (0xD800 - 0x800) * 3 + (c - 0xE000) * 3;
  constexpr std::size_t three = two + (0xD800 - 0x800) * 3 + (0x10000 - 0xE000) * 3;
  return three + (c - 0x10000) * 4;
}

// Every code point but the surrogates, in order, in UTF-8; and where each
// starts in it.
const std::string& every_code_point() {
  static const std::string text = [] {
    std::string out;
    out.reserve(offset_of(kMaxCodePoint) + 4);
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      if (c < 0xD800 || c > 0xDFFF) append_utf8(c, out);
    }
    return out;
  }();
  return text;
}


// The first code point of `s` when it is exactly one, valid.
std::optional<char32_t> single_code_point(const std::string& s) {
  const Decoded d = decode_utf8(s, 0);
  if (!d.valid || d.length != s.size()) return std::nullopt;
  return d.scalar;
}

struct LeafEntry {
  std::vector<CodeRange> ranges;
  std::uint64_t scanned = 0;
  std::uint64_t runs = 0;  // RE2 searches made
};

// The code points of `leaf`, or nothing when RE2 refuses it or the range
// that can hold them passes `limit` code points (`range` says how many it
// holds; nothing is read).
std::optional<LeafEntry> scan_leaf(const std::string& leaf, std::uint64_t limit, std::uint64_t& range) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 one(leaf, options);
  if (!one.ok()) return std::nullopt;
  // RE2 bounds what the class can match; only that range is read.
  char32_t lo = 0;
  char32_t hi = kMaxCodePoint;
  std::string min, max;
  if (one.PossibleMatchRange(&min, &max, 4)) {
    if (auto c = single_code_point(min)) lo = *c;
    if (auto c = single_code_point(max)) hi = *c;
  }
  LeafEntry out;
  if (hi < lo) return out;
  out.scanned = hi - lo + 1;
  range = out.scanned;
  if (out.scanned > limit) return std::nullopt;
  const RE2 first("(?s:.*?)(?:" + leaf + ")", options);
  const RE2 run("(?:" + leaf + ")+", options);
  if (!first.ok() || !run.ok()) return std::nullopt;
  // A small range is written out here; a large one read from the text of
  // every code point, written once per process.
  const bool small = hi - lo < kLocalScan;
  std::string local;
  for (char32_t c = lo; small && c <= hi; ++c) {
    if (c < 0xD800 || c > 0xDFFF) append_utf8(c, local);
  }
  const std::string& all = small ? local : every_code_point();
  const std::size_t base = small ? offset_of(lo) : 0;
  const std::size_t begin = offset_of(lo) - base;
  const std::size_t end = hi == kMaxCodePoint ? all.size() : offset_of(hi + 1 == 0xD800 ? 0xE000 : hi + 1) - base;
  const re2::StringPiece text(all.data(), end);
  std::size_t pos = begin;
  re2::StringPiece found;
  while (pos < end) {
    if (!first.Match(text, pos, end, RE2::ANCHOR_START, &found, 1)) break;
    std::size_t at = static_cast<std::size_t>(found.data() - all.data()) + found.size();
    if (at == 0 || found.empty()) return std::nullopt;  // a class matches one code point
    at = floor_char_boundary(all, at - 1);
    if (!run.Match(text, at, end, RE2::ANCHOR_START, &found, 1) || found.empty()) return std::nullopt;
    const char32_t from = decode_utf8(all, at).scalar;
    const std::size_t last = at + found.size();
    const char32_t to = decode_utf8(all, floor_char_boundary(all, last - 1)).scalar;
    if (!out.ranges.empty() && out.ranges.back().hi + 1 == from) {
      out.ranges.back().hi = to;
    } else if (!out.ranges.empty() && out.ranges.back().hi == 0xD7FF && from == 0xE000) {
      out.ranges.back().hi = to;  // across the surrogates, which no text holds
    } else {
      out.ranges.push_back({from, to});
    }
    pos = last;
    ++out.runs;
  }
  return out;
}

struct VectorHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    for (std::uint32_t x : v) h = (h ^ x) * 0x100000001B3ull + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

std::mutex& leaf_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, LeafEntry>& leaf_table() {
  static std::unordered_map<std::string, LeafEntry> table;
  return table;
}

std::optional<LeafEntry> cached_leaf(const std::string& text, std::uint64_t limit, std::uint64_t& range) {
  {
    std::lock_guard lock(leaf_mutex());
    if (auto found = leaf_table().find(text); found != leaf_table().end()) {
      range = found->second.scanned;
      if (range > limit) return std::nullopt;
      return found->second;
    }
  }
  auto entry = scan_leaf(text, limit, range);
  if (!entry) return std::nullopt;
  std::lock_guard lock(leaf_mutex());
  if (leaf_table().size() < kMaxCachedLeaves) leaf_table().emplace(text, *entry);
  return entry;
}

}  // namespace

std::optional<std::vector<CodeRange>> leaf_scan_code_points(const std::string& leaf, std::uint64_t limit,
                                                            std::uint64_t& scanned, std::uint64_t& searches) {
  auto entry = cached_leaf(leaf, limit, scanned);
  if (!entry) return std::nullopt;
  scanned = entry->scanned;
  searches = entry->runs;
  return std::move(entry->ranges);
}

RegexDfa::RegexDfa() = default;
RegexDfa::RegexDfa(RegexDfa&&) noexcept = default;
RegexDfa& RegexDfa::operator=(RegexDfa&&) noexcept = default;
RegexDfa::~RegexDfa() = default;

std::optional<RegexDfa> RegexDfa::build(std::string_view pattern, BuildCost& cost) {
  const auto prepared = regex_nfa::prepare(pattern, cost);
  if (!prepared) return std::nullopt;
  return build(*prepared, pattern, cost);
}

std::optional<RegexDfa> RegexDfa::build(const regex_nfa::Prepared& prepared, std::string_view pattern,
                                        BuildCost& cost, std::size_t max_states) {
  const std::uint64_t work_before = cost.work;
  const Nfa& nfa = prepared.nfa;
  const std::uint32_t entry = prepared.entry;
  const std::size_t classes = prepared.classes.count();
  const auto& leaf_classes = prepared.leaf_classes;
  RegexDfa out;

  Closure closure(nfa);
  std::vector<std::uint32_t> set;
  // A search may start at every position unless no match can start past
  // the first: then nothing is added after it.
  std::vector<std::uint32_t> restart;
  const bool restart_matches = closure.run({entry}, Place{}, restart, cost.work);
  const bool unanchored = restart_matches || !restart.empty();
  {
    std::vector<std::uint32_t> ignored;
    out.empty_text_matches_ = closure.run({entry}, Place{true, true, true, false, false}, ignored, cost.work);
  }

  // A state is a set of nodes, and, while it holds word boundaries yet to
  // be decided (by the code point after), what decides them besides: whether
  // the code point before was a word character, and whether it is the
  // text's start. Those two follow the node numbers in the state's key.
  constexpr std::uint32_t kContextMark = 0xFFFFFFF0u;
  auto pending = [&](std::uint32_t n) {
    const Nfa::Kind kind = nfa.nodes[n].kind;
    return kind == Nfa::kWordBoundary || kind == Nfa::kNotWordBoundary;
  };
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VectorHash> ids;
  std::vector<std::vector<std::uint32_t>> state_sets;
  std::vector<Place> state_places;  // what the state's key says of its place
  constexpr std::uint32_t kMatchState = 0;
  constexpr std::uint32_t kDeadState = 1;
  state_sets.push_back({});
  state_sets.push_back({});
  state_places.resize(2);
  out.flags_ = {kMatch, kDead};
  auto state_of = [&](bool matched, std::vector<std::uint32_t>& nodes, bool word_before,
                      bool at_begin) -> std::optional<std::uint32_t> {
    if (matched) return kMatchState;
    if (nodes.empty()) return kDeadState;
    // ("$" may be followed by a boundary too.)
    const bool undecided = prepared.has_boundaries && std::any_of(nodes.begin(), nodes.end(), [&](std::uint32_t n) {
                             return nfa.nodes[n].kind != Nfa::kSet;
                           });
    if (undecided) nodes.push_back(kContextMark | (word_before ? 1 : 0) | (at_begin ? 2 : 0));
    if (auto found = ids.find(nodes); found != ids.end()) return found->second;
    if (state_sets.size() >= max_states || (state_sets.size() + 1) * classes > kMaxDfaCells) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(state_sets.size());
    // Whether the text may end here: "$" and the boundaries before the end
    // decided (a text that ends here is not empty, so not at its start).
    std::vector<std::uint32_t> ends;
    for (std::uint32_t n : nodes) {
      if (n < kContextMark && nfa.nodes[n].kind != Nfa::kSet) ends.push_back(n);
    }
    std::vector<std::uint32_t> ignored;
    const bool at_end =
        !ends.empty() && closure.run(ends, Place{false, true, true, undecided && word_before, false}, ignored, cost.work);
    out.flags_.push_back(at_end ? kMatchAtEnd : 0);
    ids.emplace(nodes, id);
    state_sets.push_back(nodes);
    state_places.push_back(Place{undecided && at_begin, false, true, undecided && word_before, false});
    return id;
  };
  {
    const bool matched = closure.run({entry}, Place{true, false, false, false, false}, set, cost.work);
    const auto start = state_of(matched, set, false, true);
    if (!start) return std::nullopt;
    out.start_ = *start;
  }
  out.next_.assign(2 * classes, 0);
  std::fill(out.next_.begin(), out.next_.begin() + classes, kMatchState);
  std::fill(out.next_.begin() + classes, out.next_.begin() + 2 * classes, kDeadState);
  std::vector<std::vector<std::uint32_t>> buckets(classes);
  std::vector<std::uint32_t> undecided;
  std::vector<std::uint32_t> decided;
  for (std::size_t s = 2; s < state_sets.size(); ++s) {
    for (auto& b : buckets) b.clear();
    // The set nodes step over the next code point's class; boundaries are
    // decided first by whether it is a word character, which may reach more
    // set nodes, or a match before it.
    undecided.clear();
    for (std::uint32_t n : state_sets[s]) {
      if (n < kContextMark && pending(n)) undecided.push_back(n);
    }
    bool matched_before[2] = {false, false};
    for (int word_after = 0; word_after < (undecided.empty() ? 1 : 2); ++word_after) {
      decided.clear();
      if (!undecided.empty()) {
        Place place = state_places[s];
        place.word_after = word_after == 1;
        matched_before[word_after] = closure.run(undecided, place, decided, cost.work);
      }
      for (const auto* nodes : {&state_sets[s], &decided}) {
        for (std::uint32_t n : *nodes) {
          if (n >= kContextMark) continue;
          const Nfa::Node& node = nfa.nodes[n];
          if (node.kind != Nfa::kSet) continue;
          for (std::uint32_t cls : leaf_classes[node.leaf]) {
            if (undecided.empty() || prepared.word_class[cls] == word_after) buckets[cls].push_back(node.out);
          }
          cost.work += leaf_classes[node.leaf].size();
        }
      }
    }
    out.next_.resize((s + 1) * classes);
    for (std::size_t cls = 0; cls < classes; ++cls) {
      const bool word = prepared.word_class[cls] == 1;
      std::optional<std::uint32_t> target = kMatchState;
      const bool inside = prepared.matches_inside_characters && prepared.multibyte_class[cls];
      if (!matched_before[undecided.empty() ? 0 : word] && !inside) {
        if (unanchored) buckets[cls].push_back(entry);
        const bool matched = closure.run(buckets[cls], Place{}, set, cost.work);
        target = state_of(matched, set, word, false);
      }
      if (cost.over(work_before) || !target) return std::nullopt;
      out.next_[s * classes + cls] = *target;
    }
  }

  // Rows' offsets for state numbers (see search).
  for (std::uint32_t& t : out.next_) t *= static_cast<std::uint32_t>(classes);
  // A search anchored at the start whose live states form no cycle reads
  // at most the longest path through them, and one code point more.
  if (!unanchored) {
    LongestPath paths(state_sets.size(), [&](std::uint32_t s, std::uint32_t& cls) -> std::optional<std::uint32_t> {
      while (cls < classes) {
        const std::uint32_t t = out.next_[s * classes + cls++] / static_cast<std::uint32_t>(classes);
        if (t >= 2) return t;
      }
      return std::nullopt;
    });
    if (const auto longest = paths.from(out.start_, cost.work)) out.max_read_bytes_ = 4 * (*longest + 1);
  }
  out.classes_ = prepared.classes;
  out.fallback_ = std::make_unique<Re2Fallback>(std::string(pattern));
  return out;
}

bool RegexDfa::search(std::string_view text) const {
  if (text.empty()) return empty_text_matches_;
  // States are kept as their rows' offsets in the table: the match state's
  // is 0, the dead state's the classes' count, so one comparison tells a
  // search is done.
  const auto classes = static_cast<std::uint32_t>(classes_.count());
  const std::uint32_t sinks = 2 * classes;
  std::uint32_t s = start_ * classes;
  if (s < sinks) return s == 0;
  const std::uint32_t* next = next_.data();
  const ClassWalk walk = walk_classes(text, classes_, [&](std::uint32_t cls) {
    s = next[s + cls];
    return s >= sinks;
  });
  if (walk == ClassWalk::kNotUtf8) return fallback_->search(text);
  if (walk == ClassWalk::kStopped) return s == 0;
  return flags_[s / classes] & kMatchAtEnd;
}

}  // namespace vesnar::platform::text
