// Asks RE2 what a pattern's leaves hold, splits code points into the
// classes the pattern tells apart, and compiles its tree to an automaton
// with empty moves over them.
#include "platform/text/regex_nfa.h"

#include <algorithm>
#include <map>

#include "platform/text/regex_dfa.h"

namespace vesnar::platform::text::regex_nfa {
namespace {

using regex_parse::kMaxCodePoint;
using regex_parse::kUnbounded;
using regex_parse::Tree;

// The most code points RE2 may be asked about for one pattern's classes
// (three times every code point): a class that would pass it is not read,
// and the pattern goes to RE2.
constexpr std::uint64_t kMaxScannedCodePoints = 3 * 0x110000;

// ASCII word characters, as RE2 reads \b.
const std::vector<CodeRange> kWordCharacters = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};

// Walks the gaps between ranges, so they must be sorted and disjoint. {{'0','9'}} gives 0 to '/'
// and ':' to kMaxCodePoint, and no ranges at all gives every code point. A range that ends at
// kMaxCodePoint leaves next one past it, so no tail is added.
std::vector<CodeRange> complement(const std::vector<CodeRange>& ranges) {
  std::vector<CodeRange> out;
  char32_t next = 0;
  for (const CodeRange& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

bool asserts_word_boundaries(const std::vector<Tree>& trees) {
  return std::any_of(trees.begin(), trees.end(), [](const Tree& t) {
    return t.kind == Tree::kWordBoundary || t.kind == Tree::kNotWordBoundary;
  });
}

}  // namespace

// The node is stored even past the limit, so the index returned is valid and callers need not test
// each call. too_large stays set, and prepare() drops the automaton.
std::uint32_t Nfa::add(Node n) {
  if (nodes.size() >= kMaxNfaNodes) too_large = true;
  nodes.push_back(n);
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

// Builds back to front: each subtree is given the node that follows it and returns its own entry,
// so edges point at nodes that already exist, except in an unbounded repeat. Once too_large is set
// it returns at once, leaving an incomplete graph that must not be run.
std::uint32_t Nfa::compile(const std::vector<Tree>& trees, std::uint32_t id, std::uint32_t next) {
  if (too_large) return next;
  const Tree& t = trees[id];
  switch (t.kind) {
    case Tree::kLeaf:
      return add({kSet, t.leaf, next, 0});
    case Tree::kBegin:
      return add({kBegin, 0, next, 0});
    case Tree::kEnd:
      return add({kEnd, 0, next, 0});
    case Tree::kWordBoundary:
      return add({kWordBoundary, 0, next, 0});
    case Tree::kNotWordBoundary:
      return add({kNotWordBoundary, 0, next, 0});
    case Tree::kEmpty:
      return next;
    case Tree::kConcat:
      for (auto it = t.children.rbegin(); it != t.children.rend(); ++it) next = compile(trees, *it, next);
      return next;
    case Tree::kAlternate: {
      std::uint32_t entry = compile(trees, t.children.back(), next);
      // Goes from the last branch to the first: a|b|c becomes a split to a or to a second split
      // between b and c, and every branch continues at the same next.
      for (std::size_t k = t.children.size() - 1; k-- > 0;) {
        entry = add({kSplit, 0, compile(trees, t.children[k], next), entry});
      }
      return entry;
    }
    case Tree::kRepeat: {
      std::uint32_t tail = next;
      if (t.max == kUnbounded) {
        // The body has to lead back to the split, so the split is made first and its out filled in
        // afterwards. It is reached by index because compiling the body may reallocate nodes.
        const std::uint32_t loop = add({kSplit, 0, 0, next});
        nodes[loop].out = compile(trees, t.children[0], loop);
        tail = loop;
      } else {
        // Optional copies nest, and each may skip straight to next. For x{2,4} this loop writes
        // two optional copies, and the loop below puts two required ones before them: xx(x(x)?)?.
        for (std::uint32_t k = t.min; k < t.max && !too_large; ++k) {
          tail = add({kSplit, 0, compile(trees, t.children[0], tail), next});
        }
      }
      for (std::uint32_t k = 0; k < t.min && !too_large; ++k) tail = compile(trees, t.children[0], tail);
      return tail;
    }
  }
  return next;
}

bool Closure::run(const std::vector<std::uint32_t>& seeds, const Place& place, std::vector<std::uint32_t>& out,
                  std::uint64_t& work) {
  // A new stamp makes all earlier marks in seen_ stale without clearing the vector. The marks also
  // end the walk when empty moves form a cycle, as a repeat with an empty body does.
  ++stamp_;
  out.clear();
  bool match = false;
  stack_.assign(seeds.begin(), seeds.end());
  while (!stack_.empty()) {
    const std::uint32_t n = stack_.back();
    stack_.pop_back();
    if (seen_[n] == stamp_) continue;
    seen_[n] = stamp_;
    ++work;
    const Nfa::Node& node = nfa_.nodes[n];
    switch (node.kind) {
      case Nfa::kSet:
        if (!place.at_end) out.push_back(n);
        break;
      case Nfa::kSplit:
        stack_.push_back(node.out1);
        stack_.push_back(node.out);
        break;
      case Nfa::kBegin:
        if (place.at_begin) stack_.push_back(node.out);
        break;
      case Nfa::kEnd:
        if (place.at_end) {
          stack_.push_back(node.out);
        } else {
          out.push_back(n);
        }
        break;
      case Nfa::kWordBoundary:
      case Nfa::kNotWordBoundary:
        // \b passes when exactly one side is a word character, \B when both sides are alike. While
        // the next side is unknown the node itself is kept, so it can be a seed again later.
        if (!place.boundary_known) {
          out.push_back(n);
        } else if ((place.word_before != place.word_after) == (node.kind == Nfa::kWordBoundary)) {
          stack_.push_back(node.out);
        }
        break;
      case Nfa::kMatch:
        match = true;
        break;
    }
  }
  // The visiting order depends on the seeds; sorting gives equal sets equal vectors.
  std::sort(out.begin(), out.end());
  return match;
}

std::optional<Prepared> prepare(std::string_view pattern, AutomatonBuildCost& cost) {
  auto parsed = regex_parse::parse_pattern(pattern);
  if (!parsed) return std::nullopt;
  Prepared out;
  out.has_boundaries = asserts_word_boundaries(parsed->trees);

  // What each leaf matches; last, for word boundaries, the word characters.
  std::vector<std::vector<CodeRange>> sets;
  sets.reserve(parsed->leaves.size() + 1);
  for (const regex_parse::Leaf& leaf : parsed->leaves) {
    if (leaf.is_known) {
      sets.push_back(leaf.known);
      continue;
    }
    std::uint64_t scanned = 0;
    std::uint64_t searches = 0;
    // The limit is what remains of the budget shared by all the pattern's leaves, so one wide
    // property can leave too little for the next.
    auto ranges = leaf_scan_code_points(leaf.text, kMaxScannedCodePoints - cost.scanned_code_points, scanned, searches);
    if (!ranges) return std::nullopt;
    cost.scanned_code_points += scanned;
    cost.scan_searches += searches;
    sets.push_back(leaf.negate ? complement(*ranges) : std::move(*ranges));
  }
  if (out.has_boundaries) {
    sets.push_back(kWordCharacters);
    sets.push_back({{0x80, kMaxCodePoint}});
  }

  // Classes of code points: those in the same leaves alike.
  std::vector<char32_t> bounds{0};
  // Each range adds its start and the point just past its end, so no set changes inside a piece.
  // For [a-z] and m the bounds are 0, 'a', 'm', 'n', '{' and 0x110000: five pieces but three
  // classes, as a-l and n-z share one and the two outer pieces another.
  for (const auto& set : sets) {
    for (const CodeRange& r : set) {
      bounds.push_back(r.lo);
      bounds.push_back(r.hi + 1);
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (bounds.back() <= kMaxCodePoint) bounds.push_back(kMaxCodePoint + 1);
  const std::size_t pieces = bounds.size() - 1;
  std::vector<std::vector<std::uint32_t>> members(pieces);
  // Leaves are taken in ascending order, so pieces in the same leaves get identical lists, which
  // serve as map keys below.
  for (std::uint32_t leaf = 0; leaf < sets.size(); ++leaf) {
    for (const CodeRange& r : sets[leaf]) {
      const auto from = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), r.lo) - bounds.begin());
      for (std::size_t k = from; k < pieces && bounds[k] <= r.hi; ++k) {
        members[k].push_back(leaf);
        ++cost.work;
        if (cost.over(0)) return std::nullopt;
      }
    }
  }
  std::map<std::vector<std::uint32_t>, std::uint32_t> class_ids;
  std::vector<std::uint32_t> piece_class(pieces);
  out.leaf_classes.resize(sets.size());
  for (std::size_t k = 0; k < pieces; ++k) {
    auto [it, inserted] = class_ids.emplace(members[k], static_cast<std::uint32_t>(class_ids.size()));
    piece_class[k] = it->second;
    // Only the first piece of a class records it, which keeps a class from appearing twice under a
    // leaf.
    if (inserted) {
      for (std::uint32_t leaf : members[k]) out.leaf_classes[leaf].push_back(it->second);
    }
  }
  const std::size_t classes = class_ids.size();
  if (classes > 255) return std::nullopt;
  out.classes = CodePointClasses(bounds, piece_class, classes);
  out.word_class.assign(classes, 0);
  out.multibyte_class.assign(classes, 0);
  // Taken off in the reverse of the order they were pushed, which leaves leaf_classes indexed by
  // the parsed leaves alone. Both sets helped cut the pieces, so a class lies wholly inside or
  // outside each.
  if (out.has_boundaries) {
    for (std::uint32_t cls : out.leaf_classes.back()) out.multibyte_class[cls] = 1;
    out.leaf_classes.pop_back();
    for (std::uint32_t cls : out.leaf_classes.back()) out.word_class[cls] = 1;
    out.leaf_classes.pop_back();
  }

  // The match node comes first because compile() needs the successor of the whole pattern.
  const std::uint32_t match = out.nfa.add({Nfa::kMatch});
  out.entry = out.nfa.compile(parsed->trees, parsed->root, match);
  if (out.nfa.too_large) return std::nullopt;
  if (out.has_boundaries) {
    Closure closure(out.nfa);
    std::vector<std::uint32_t> ignored;
    // Asks whether a match is reached without reading a code point, away from both ends and with
    // no word character on either side: true for "x*\B", false for "\b" or "^".
    out.matches_inside_characters =
        closure.run({out.entry}, Place{false, false, true, false, false}, ignored, cost.work);
  }
  return out;
}

}  // namespace vesnar::platform::text::regex_nfa

namespace vesnar::platform::text {

bool Re2Fallback::search(std::string_view text) const {
  // Searches may run on several threads; one compiles the pattern while the others wait, and later
  // calls reuse re_.
  std::call_once(once_, [this] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    re_ = std::make_unique<RE2>(pattern_, options);
  });
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace vesnar::platform::text
