// Parses a pattern into a tree, compiles it to an automaton with empty
// moves over the classes of code points the pattern tells apart, and builds
// the deterministic automaton of that in full.
#include "platform/text/regex_dfa.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/text/utf8.h"

namespace vesnar::platform::text {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// The most nodes the automaton with empty moves may have (a count writes
// its atom out that many times).
constexpr std::size_t kMaxNfaNodes = 20'000;
// The most code points RE2 may be asked about for one pattern's classes
// (three times every code point): a class that would pass it is not read,
// and the pattern goes to RE2.
constexpr std::uint64_t kMaxScannedCodePoints = 3 * 0x110000;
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

// --- the tree of a pattern -------------------------------------------------

struct Tree {
  enum Kind : std::uint8_t { kLeaf, kBegin, kEnd, kEmpty, kConcat, kAlternate, kRepeat };
  Kind kind = kEmpty;
  std::uint32_t leaf = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;  // kUnbounded for none
  std::vector<std::uint32_t> children;
};
constexpr std::uint32_t kUnbounded = UINT32_MAX;

struct Flags {
  bool fold = false;
  bool dot_nl = false;
};

// Reads RE2's syntax (of a pattern RE2 accepted) into a tree, or fails on
// anything outside the subset.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::optional<std::uint32_t> parse() {
    Flags flags;
    const std::uint32_t root = alternation(flags);
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return root;
  }

  std::vector<Tree> trees;
  // Leaves: a text RE2 reads as one class (with its flags), or code points
  // known without asking.
  struct Leaf {
    std::string text;
    bool negate = false;  // the complement of what `text` matches
    std::vector<CodeRange> known;
    bool is_known = false;
  };
  std::vector<Leaf> leaves;

 private:
  std::uint32_t add(Tree t) {
    trees.push_back(std::move(t));
    return static_cast<std::uint32_t>(trees.size() - 1);
  }
  std::uint32_t fail() {
    failed_ = true;
    return add({});
  }

  std::uint32_t leaf_node(Leaf leaf) {
    const std::string key = (leaf.negate ? "!" : "") + leaf.text;
    auto [it, inserted] = leaf_ids_.emplace(key, static_cast<std::uint32_t>(leaves.size()));
    if (inserted) leaves.push_back(std::move(leaf));
    Tree t;
    t.kind = Tree::kLeaf;
    t.leaf = it->second;
    return add(std::move(t));
  }
  std::uint32_t known_leaf(std::string key, std::vector<CodeRange> ranges) {
    Leaf leaf;
    leaf.text = std::move(key);
    leaf.known = std::move(ranges);
    leaf.is_known = true;
    return leaf_node(std::move(leaf));
  }
  // A class RE2 reads; `negated_text` (not empty) when the class is the
  // complement of that, which, without folding, is asked instead: its
  // range is smaller.
  std::uint32_t scanned_leaf(std::string_view text, const Flags& flags, std::string_view positive_text = {}) {
    Leaf leaf;
    if (!positive_text.empty() && !flags.fold) {
      leaf.text = std::string(positive_text);
      leaf.negate = true;
    } else {
      leaf.text = flags.fold ? "(?i:" + std::string(text) + ")" : std::string(text);
    }
    return leaf_node(std::move(leaf));
  }

  std::uint32_t alternation(Flags& flags) {
    std::vector<std::uint32_t> alternatives{concatenation(flags)};
    while (!failed_ && i_ < p_.size() && p_[i_] == '|') {
      ++i_;
      alternatives.push_back(concatenation(flags));
    }
    if (alternatives.size() == 1) return alternatives[0];
    Tree t;
    t.kind = Tree::kAlternate;
    t.children = std::move(alternatives);
    return add(std::move(t));
  }

  std::uint32_t concatenation(Flags& flags) {
    Tree t;
    t.kind = Tree::kConcat;
    while (!failed_ && i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      if (p_.substr(i_).starts_with("(?") && !p_.substr(i_).starts_with("(?P")) {
        // "(?flags)" sets flags for the rest of the group.
        std::size_t j = i_ + 2;
        Flags changed = flags;
        if (!read_flags(j, changed)) return fail();
        if (p_[j] == ')') {
          flags = changed;
          i_ = j + 1;
          continue;
        }
      }
      std::uint32_t atom_node = atom(flags);
      if (failed_) return atom_node;
      atom_node = repeats(atom_node);
      t.children.push_back(atom_node);
    }
    if (t.children.size() == 1) return t.children[0];
    if (t.children.empty()) return add({});
    return add(std::move(t));
  }

  // Reads flag letters at p_[j] up to ":" or ")" into `flags`; false for
  // multi-line mode (its anchors are not the text's) or a malformed run.
  bool read_flags(std::size_t& j, Flags& flags) {
    bool negated = false;
    for (; j < p_.size(); ++j) {
      const char c = p_[j];
      if (c == ':' || c == ')') return true;
      if (c == '-') {
        if (negated) return false;
        negated = true;
      } else if (c == 'i') {
        flags.fold = !negated;
      } else if (c == 's') {
        flags.dot_nl = !negated;
      } else if (c == 'm') {
        if (!negated) return false;
      } else if (c != 'U') {
        return false;
      }
    }
    return false;
  }

  // The counts at p_[i_] == '{' as RE2 reads them ("{n}", "{n,}", "{n,m}",
  // no leading zeros), moving past them; nothing (and i_ unmoved) when RE2
  // reads the brace as literal text.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> counts() {
    std::size_t j = i_ + 1;
    auto number = [&](std::uint32_t& value) {
      const std::size_t start = j;
      if (j + 1 < p_.size() && p_[j] == '0' && p_[j + 1] >= '0' && p_[j + 1] <= '9') return false;
      value = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && j - start < 5) value = value * 10 + (p_[j++] - '0');
      return j > start && !(j < p_.size() && p_[j] >= '0' && p_[j] <= '9');
    };
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    if (!number(lo)) return std::nullopt;
    hi = lo;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      if (j < p_.size() && p_[j] == '}') {
        hi = kUnbounded;
      } else if (!number(hi)) {
        return std::nullopt;
      }
    }
    if (j >= p_.size() || p_[j] != '}') return std::nullopt;
    i_ = j + 1;
    return std::pair{lo, hi};
  }

  std::uint32_t repeats(std::uint32_t node) {
    bool repeated = false;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      std::uint32_t lo = 0;
      std::uint32_t hi = 0;
      if (c == '*' || c == '+' || c == '?') {
        lo = c == '+' ? 1 : 0;
        hi = c == '?' ? 1 : kUnbounded;
        ++i_;
      } else if (c == '{') {
        auto n = counts();
        if (!n) return node;
        std::tie(lo, hi) = *n;
      } else {
        return node;
      }
      // RE2 refuses a repetition of a repetition; a lazy mark is allowed.
      if (repeated) return fail();
      repeated = true;
      if (i_ < p_.size() && p_[i_] == '?') ++i_;
      Tree t;
      t.kind = Tree::kRepeat;
      t.min = lo;
      t.max = hi;
      t.children = {node};
      node = add(std::move(t));
    }
    return node;
  }

  std::uint32_t atom(Flags& flags) {
    const char c = p_[i_];
    switch (c) {
      case '(': {
        Flags inner = flags;
        if (p_.substr(i_).starts_with("(?P<")) {
          const std::size_t close = p_.find('>', i_);
          if (close == std::string_view::npos) return fail();
          i_ = close + 1;
        } else if (p_.substr(i_).starts_with("(?")) {
          std::size_t j = i_ + 2;
          if (!read_flags(j, inner) || p_[j] != ':') return fail();
          i_ = j + 1;
        } else {
          ++i_;
        }
        const std::uint32_t node = alternation(inner);
        if (failed_ || i_ >= p_.size() || p_[i_] != ')') return fail();
        ++i_;
        return node;
      }
      case '[':
        return character_class(flags);
      case '.':
        ++i_;
        if (flags.dot_nl) return known_leaf("(?s:.)", {{0, kMaxCodePoint}});
        return known_leaf(".", {{0, '\n' - 1}, {'\n' + 1, kMaxCodePoint}});
      case '^':
        ++i_;
        return add({Tree::kBegin});
      case '$':
        ++i_;
        return add({Tree::kEnd});
      case '\\':
        return escape(flags);
      case ')':
      case '|':
      case '*':
      case '+':
      case '?':
        return fail();
      default:
        break;
    }
    const Decoded d = decode_utf8(p_, i_);
    if (!d.valid) return fail();
    const std::string_view text = p_.substr(i_, d.length);
    i_ += d.length;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (d.scalar < 0x80 && !(flags.fold && letter)) {
      return known_leaf(std::string(text), {{d.scalar, d.scalar}});
    }
    return scanned_leaf(text, flags);
  }

  std::uint32_t escape(Flags& flags) {
    if (i_ + 1 >= p_.size()) return fail();
    const char e = p_[i_ + 1];
    const std::size_t start = i_;
    i_ += 2;
    switch (e) {
      case 'A':
        return add({Tree::kBegin});
      case 'z':
        return add({Tree::kEnd});
      case 'd':
      case 'w':
      case 's':
      case 'a':
      case 'f':
      case 't':
      case 'n':
      case 'r':
      case 'v':
        return scanned_leaf(p_.substr(start, 2), flags);
      case 'D':
      case 'W':
      case 'S': {
        const std::string positive{'\\', static_cast<char>(e - 'A' + 'a')};
        return scanned_leaf(p_.substr(start, 2), flags, positive);
      }
      case 'p':
      case 'P': {
        if (i_ >= p_.size()) return fail();
        if (p_[i_] == '{') {
          const std::size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) return fail();
          i_ = close + 1;
        } else {
          const Decoded d = decode_utf8(p_, i_);
          if (!d.valid) return fail();
          i_ += d.length;
        }
        const std::string_view text = p_.substr(start, i_ - start);
        if (e == 'P' && !text.starts_with("\\P{^")) {
          std::string positive(text);
          positive[1] = 'p';
          return scanned_leaf(text, flags, positive);
        }
        return scanned_leaf(text, flags);
      }
      case 'x': {
        if (i_ < p_.size() && p_[i_] == '{') {
          const std::size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) return fail();
          i_ = close + 1;
        } else {
          i_ += 2;
          if (i_ > p_.size()) return fail();
        }
        return scanned_leaf(p_.substr(start, i_ - start), flags);
      }
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(e);
    const bool word = (e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || e == '_';
    if (u >= 0x80 || word) return fail();  // \b, \C, \Q, octal, ... stay on RE2
    return known_leaf(std::string(p_.substr(start, 2)), {{u, u}});
  }

  // "[...]" with its members as RE2 reads them: a "]" first is a member,
  // "[:alpha:]" a named class, escapes as above.
  std::uint32_t character_class(const Flags& flags) {
    const std::size_t start = i_;
    std::size_t j = i_ + 1;
    const bool negated = j < p_.size() && p_[j] == '^';
    if (negated) ++j;
    const std::size_t first = j;
    if (j < p_.size() && p_[j] == ']') ++j;
    while (j < p_.size() && p_[j] != ']') {
      if (p_[j] == '\\') {
        if (j + 2 < p_.size() && (p_[j + 1] == 'p' || p_[j + 1] == 'P' || p_[j + 1] == 'x') && p_[j + 2] == '{') {
          j = p_.find('}', j);
          if (j == std::string_view::npos) return fail();
          ++j;
        } else {
          j += 2;
        }
      } else if (p_.substr(j).starts_with("[:")) {
        j = p_.find(":]", j + 2);
        if (j == std::string_view::npos) return fail();
        j += 2;
      } else {
        ++j;
      }
    }
    if (j >= p_.size()) return fail();
    i_ = j + 1;
    const std::string_view text = p_.substr(start, i_ - start);
    if (negated && p_[first] != '^') {
      std::string positive(1, '[');
      positive.append(p_.substr(first, i_ - first));
      return scanned_leaf(text, flags, positive);
    }
    return scanned_leaf(text, flags);
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool failed_ = false;
  std::unordered_map<std::string, std::uint32_t> leaf_ids_;
};

// --- the automaton with empty moves -----------------------------------------

struct Nfa {
  enum Kind : std::uint8_t { kSet, kSplit, kBegin, kEnd, kMatch };
  struct Node {
    Kind kind;
    std::uint32_t leaf = 0;
    std::uint32_t out = 0;
    std::uint32_t out1 = 0;
  };
  std::vector<Node> nodes;
  bool too_large = false;

  std::uint32_t add(Node n) {
    if (nodes.size() >= kMaxNfaNodes) too_large = true;
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  // The entry of `tree` followed by `next`.
  std::uint32_t compile(const std::vector<Tree>& trees, std::uint32_t id, std::uint32_t next) {
    if (too_large) return next;
    const Tree& t = trees[id];
    switch (t.kind) {
      case Tree::kLeaf:
        return add({kSet, t.leaf, next, 0});
      case Tree::kBegin:
        return add({kBegin, 0, next, 0});
      case Tree::kEnd:
        return add({kEnd, 0, next, 0});
      case Tree::kEmpty:
        return next;
      case Tree::kConcat:
        for (auto it = t.children.rbegin(); it != t.children.rend(); ++it) next = compile(trees, *it, next);
        return next;
      case Tree::kAlternate: {
        std::uint32_t entry = compile(trees, t.children.back(), next);
        for (std::size_t k = t.children.size() - 1; k-- > 0;) {
          entry = add({kSplit, 0, compile(trees, t.children[k], next), entry});
        }
        return entry;
      }
      case Tree::kRepeat: {
        std::uint32_t tail = next;
        if (t.max == kUnbounded) {
          const std::uint32_t loop = add({kSplit, 0, 0, next});
          nodes[loop].out = compile(trees, t.children[0], loop);
          tail = loop;
        } else {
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
};

struct VectorHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    for (std::uint32_t x : v) h = (h ^ x) * 0x100000001B3ull + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

// Empty moves from `seeds`: the set nodes and pending end assertions
// reached (sorted), and whether a match is. "^" is passed only with
// `at_begin`, "$" only with `at_end` (else kept in the set).
class Closure {
 public:
  explicit Closure(const Nfa& nfa) : nfa_(nfa), seen_(nfa.nodes.size(), 0) {}

  bool run(const std::vector<std::uint32_t>& seeds, bool at_begin, bool at_end, std::vector<std::uint32_t>& out,
           std::uint64_t& work) {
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
          if (!at_end) out.push_back(n);
          break;
        case Nfa::kSplit:
          stack_.push_back(node.out1);
          stack_.push_back(node.out);
          break;
        case Nfa::kBegin:
          if (at_begin) stack_.push_back(node.out);
          break;
        case Nfa::kEnd:
          if (at_end) {
            stack_.push_back(node.out);
          } else {
            out.push_back(n);
          }
          break;
        case Nfa::kMatch:
          match = true;
          break;
      }
    }
    std::sort(out.begin(), out.end());
    return match;
  }

 private:
  const Nfa& nfa_;
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> stack_;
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

struct RegexDfa::Fallback {
  std::once_flag once;
  std::unique_ptr<RE2> re;
};

RegexDfa::RegexDfa() : fallback_(std::make_unique<Fallback>()) {}
RegexDfa::RegexDfa(RegexDfa&&) noexcept = default;
RegexDfa& RegexDfa::operator=(RegexDfa&&) noexcept = default;
RegexDfa::~RegexDfa() = default;

std::optional<RegexDfa> RegexDfa::build(std::string_view pattern, BuildCost& cost, std::uint64_t max_work) {
  max_work = std::min(max_work, kMaxDfaBuildWork);
  Parser parser(pattern);
  const auto root = parser.parse();
  if (!root) return std::nullopt;

  // What each leaf matches.
  std::vector<std::vector<CodeRange>> sets;
  sets.reserve(parser.leaves.size());
  for (const Parser::Leaf& leaf : parser.leaves) {
    if (leaf.is_known) {
      sets.push_back(leaf.known);
      continue;
    }
    std::uint64_t scanned = 0;
    std::uint64_t searches = 0;
    auto ranges = leaf_scan_code_points(leaf.text, kMaxScannedCodePoints - cost.scanned_code_points, scanned, searches);
    if (!ranges) return std::nullopt;
    cost.scanned_code_points += scanned;
    cost.scan_searches += searches;
    sets.push_back(leaf.negate ? complement(*ranges) : std::move(*ranges));
  }

  // Classes of code points: those in the same leaves alike.
  std::vector<char32_t> bounds{0};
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
  for (std::uint32_t leaf = 0; leaf < sets.size(); ++leaf) {
    for (const CodeRange& r : sets[leaf]) {
      const auto from = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), r.lo) - bounds.begin());
      for (std::size_t k = from; k < pieces && bounds[k] <= r.hi; ++k) {
        members[k].push_back(leaf);
        if (++cost.work > max_work) return std::nullopt;
      }
    }
  }
  std::map<std::vector<std::uint32_t>, std::uint32_t> class_ids;
  std::vector<std::uint32_t> piece_class(pieces);
  std::vector<std::vector<std::uint32_t>> leaf_classes(sets.size());
  for (std::size_t k = 0; k < pieces; ++k) {
    auto [it, inserted] = class_ids.emplace(members[k], static_cast<std::uint32_t>(class_ids.size()));
    piece_class[k] = it->second;
    if (inserted) {
      for (std::uint32_t leaf : members[k]) leaf_classes[leaf].push_back(it->second);
    }
  }
  const std::size_t classes = class_ids.size();
  if (classes > 255) return std::nullopt;

  RegexDfa out;
  out.pattern_ = std::string(pattern);
  out.classes_ = classes;
  auto class_at = [&](char32_t c) {
    return piece_class[static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), c) - bounds.begin()) - 1];
  };
  for (char32_t c = 0; c < 128; ++c) out.ascii_class_[c] = static_cast<std::uint8_t>(class_at(c));
  {
    std::map<std::array<std::uint8_t, 64>, std::uint16_t> blocks;
    out.block_.resize(0x10000 / 64);
    for (std::size_t b = 0; b < out.block_.size(); ++b) {
      std::array<std::uint8_t, 64> block{};
      const auto base = static_cast<char32_t>(b * 64);
      std::size_t k = static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), base) - bounds.begin()) - 1;
      for (char32_t c = 0; c < 64; ++c) {
        while (bounds[k + 1] <= base + c) ++k;
        block[c] = static_cast<std::uint8_t>(piece_class[k]);
      }
      auto [it, inserted] = blocks.emplace(block, static_cast<std::uint16_t>(blocks.size()));
      if (inserted) out.block_classes_.insert(out.block_classes_.end(), block.begin(), block.end());
      out.block_[b] = it->second;
    }
    for (std::size_t k = 0; k < pieces; ++k) {
      if (bounds[k + 1] <= 0x10000) continue;
      const std::uint8_t cls = static_cast<std::uint8_t>(piece_class[k]);
      if (!out.high_classes_.empty() && out.high_classes_.back() == cls) continue;
      out.high_starts_.push_back(std::max<char32_t>(bounds[k], 0x10000));
      out.high_classes_.push_back(cls);
    }
  }

  // The automaton with empty moves, then the deterministic one.
  Nfa nfa;
  const std::uint32_t match = nfa.add({Nfa::kMatch});
  const std::uint32_t entry = nfa.compile(parser.trees, *root, match);
  if (nfa.too_large) return std::nullopt;
  Closure closure(nfa);
  std::vector<std::uint32_t> set;
  // A search may start at every position unless no match can start past
  // the first: then nothing is added after it.
  std::vector<std::uint32_t> restart;
  const bool restart_matches = closure.run({entry}, false, false, restart, cost.work);
  const bool unanchored = restart_matches || !restart.empty();
  {
    std::vector<std::uint32_t> ignored;
    out.empty_text_matches_ = closure.run({entry}, true, true, ignored, cost.work);
  }

  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VectorHash> ids;
  std::vector<std::vector<std::uint32_t>> state_sets;
  constexpr std::uint32_t kMatchState = 0;
  constexpr std::uint32_t kDeadState = 1;
  state_sets.push_back({});
  state_sets.push_back({});
  out.flags_ = {kMatch, kDead};
  auto state_of = [&](bool matched, std::vector<std::uint32_t>& nodes) -> std::optional<std::uint32_t> {
    if (matched) return kMatchState;
    if (nodes.empty()) return kDeadState;
    if (auto found = ids.find(nodes); found != ids.end()) return found->second;
    if (state_sets.size() >= kMaxDfaStates || (state_sets.size() + 1) * classes > kMaxDfaCells) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(state_sets.size());
    std::vector<std::uint32_t> ends;
    for (std::uint32_t n : nodes) {
      if (nfa.nodes[n].kind == Nfa::kEnd) ends.push_back(n);
    }
    std::vector<std::uint32_t> ignored;
    const bool at_end = !ends.empty() && closure.run(ends, false, true, ignored, cost.work);
    out.flags_.push_back(at_end ? kMatchAtEnd : 0);
    ids.emplace(nodes, id);
    state_sets.push_back(nodes);
    return id;
  };
  {
    const bool matched = closure.run({entry}, true, false, set, cost.work);
    const auto start = state_of(matched, set);
    if (!start) return std::nullopt;
    out.start_ = *start;
  }
  out.next_.assign(2 * classes, 0);
  std::fill(out.next_.begin(), out.next_.begin() + classes, kMatchState);
  std::fill(out.next_.begin() + classes, out.next_.begin() + 2 * classes, kDeadState);
  std::vector<std::vector<std::uint32_t>> buckets(classes);
  for (std::size_t s = 2; s < state_sets.size(); ++s) {
    for (auto& b : buckets) b.clear();
    for (std::uint32_t n : state_sets[s]) {
      const Nfa::Node& node = nfa.nodes[n];
      if (node.kind != Nfa::kSet) continue;
      for (std::uint32_t cls : leaf_classes[node.leaf]) buckets[cls].push_back(node.out);
      cost.work += leaf_classes[node.leaf].size();
    }
    out.next_.resize((s + 1) * classes);
    for (std::size_t cls = 0; cls < classes; ++cls) {
      if (unanchored) buckets[cls].push_back(entry);
      const bool matched = closure.run(buckets[cls], false, false, set, cost.work);
      if (cost.work > max_work) return std::nullopt;
      const auto target = state_of(matched, set);
      if (!target) return std::nullopt;
      out.next_[s * classes + cls] = *target;
    }
  }

  // Rows' offsets for state numbers (see search).
  for (std::uint32_t& t : out.next_) t *= static_cast<std::uint32_t>(classes);
  // A search anchored at the start whose live states form no cycle reads
  // at most the longest path through them, and one code point more.
  if (!unanchored) {
    const std::size_t n = state_sets.size();
    std::vector<std::uint8_t> color(n, 0);
    std::vector<std::uint64_t> longest(n, 0);
    bool cycle = false;
    // Iterative depth-first search for the longest path in edges.
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{out.start_, 0}};
    if (out.start_ < 2) stack.clear();
    if (!stack.empty()) color[out.start_] = 1;
    while (!stack.empty() && !cycle) {
      auto& [s, cls] = stack.back();
      if (cls == classes) {
        color[s] = 2;
        const std::uint32_t done = s;
        stack.pop_back();
        if (!stack.empty()) {
          auto& parent = stack.back().first;
          longest[parent] = std::max(longest[parent], longest[done] + 1);
        }
        continue;
      }
      const std::uint32_t t = out.next_[s * classes + cls++] / static_cast<std::uint32_t>(classes);
      if (t < 2) continue;
      if (color[t] == 1) {
        cycle = true;
      } else if (color[t] == 2) {
        longest[s] = std::max(longest[s], longest[t] + 1);
      } else {
        color[t] = 1;
        stack.push_back({t, 0});
      }
      ++cost.work;
    }
    if (!cycle) out.max_read_bytes_ = 4 * (longest[out.start_] + 1);
  }
  return out;
}

std::uint32_t RegexDfa::class_of(char32_t c) const {
  if (c < 0x10000) return block_classes_[std::size_t{block_[c >> 6]} * 64 + (c & 63)];
  const auto at = std::upper_bound(high_starts_.begin(), high_starts_.end(), c);
  return high_classes_[static_cast<std::size_t>(at - high_starts_.begin()) - 1];
}

bool RegexDfa::search_with_re2(std::string_view text) const {
  std::call_once(fallback_->once, [this] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    fallback_->re = std::make_unique<RE2>(pattern_, options);
  });
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *fallback_->re);
}

bool RegexDfa::search(std::string_view text) const {
  if (text.empty()) return empty_text_matches_;
  // States are kept as their rows' offsets in the table: the match state's
  // is 0, the dead state's classes_, so one comparison tells a search is
  // done.
  const std::uint32_t sinks = static_cast<std::uint32_t>(2 * classes_);
  std::uint32_t s = static_cast<std::uint32_t>(start_ * classes_);
  if (s < sinks) return s == 0;
  const std::uint32_t* next = next_.data();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      s = next[s + ascii_class_[b]];
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < size && (bytes[i + 1] & 0xC0) == 0x80) {
      // Two-byte characters decoded here, the common case past ASCII.
      const char32_t c = (char32_t{b} & 0x1F) << 6 | (bytes[i + 1] & 0x3F);
      s = next[s + block_classes_[std::size_t{block_[c >> 6]} * 64 + (c & 63)]];
      i += 2;
    } else {
      const Decoded d = decode_utf8(text, i);
      if (!d.valid) return search_with_re2(text);
      s = next[s + class_of(d.scalar)];
      i += d.length;
    }
    if (s < sinks) return s == 0;
  }
  return flags_[s / classes_] & kMatchAtEnd;
}

}  // namespace vesnar::platform::text
