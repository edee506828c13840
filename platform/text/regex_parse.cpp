// Reads RE2's syntax into the tree of regex_parse.h.
#include "platform/text/regex_parse.h"

#include <unordered_map>
#include <utility>

#include "platform/text/utf8.h"

namespace vesnar::platform::text::regex_parse {
namespace {

// The flags in force at a point of the pattern, both off at its start. A group gets a copy, so
// what it sets ends at its ")".
struct Flags {
  bool fold = false;
  bool dot_nl = false;
};

// Reads RE2's syntax (of a pattern RE2 accepted) into a tree, or fails on
// anything outside the subset.
class Parser {
 public:
  // Keeps a view, not a copy: the pattern's bytes must outlive the parser.
  explicit Parser(std::string_view p) : p_(p) {}

  // Descends from alternation to concatenation to atom, which calls alternation again for a group.
  // Stopping short of the end is a failure too: in "a)" the loop halts at the stray ")" with i_ at
  // 1 of 2.
  std::optional<std::uint32_t> parse() {
    Flags flags;
    const std::uint32_t root = alternation(flags);
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return root;
  }

  // Nodes name their children by index, and a child is added before its parent. Hold indexes
  // across add(), not references, since the vector may grow.
  std::vector<Tree> trees;
  std::vector<Leaf> leaves;

 private:
  std::uint32_t add(Tree t) {
    trees.push_back(std::move(t));
    return static_cast<std::uint32_t>(trees.size() - 1);
  }
  // Marks the whole parse as failed and returns a real, empty node, so that callers can unwind
  // with a valid index. The flag is not cleared again, and parse() then drops the tree.
  std::uint32_t fail() {
    failed_ = true;
    return add({});
  }

  // One leaf per distinct text and sign, but a new tree node per occurrence: "aba" gives two
  // leaves and three leaf nodes. Two different classes must therefore not share a key, or the
  // second would silently take the first one's code points.
  std::uint32_t leaf_node(Leaf leaf) {
    const std::string key = (leaf.negate ? "!" : "") + leaf.text;
    // The id is the size before the push below, which is the index the new leaf gets.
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
    // "\\D" becomes the text "\\d" with negate set. Under folding the class is asked as written,
    // inside "(?i:...)", which also gives it a key of its own.
    if (!positive_text.empty() && !flags.fold) {
      leaf.text = std::string(positive_text);
      leaf.negate = true;
    } else {
      leaf.text = flags.fold ? "(?i:" + std::string(text) + ")" : std::string(text);
    }
    return leaf_node(std::move(leaf));
  }

  // The same `flags` go to each alternative in turn, so in "a(?i)b|c" the c folds as well. An
  // empty alternative, as in "a||b", becomes an empty node.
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

  // Stops at "|" or ")" without consuming it: that is left to alternation and to the group in
  // atom. One child is returned as it is, without a node around it.
  std::uint32_t concatenation(Flags& flags) {
    Tree t;
    t.kind = Tree::kConcat;
    while (!failed_ && i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      if (p_.substr(i_).starts_with("(?") && !p_.substr(i_).starts_with("(?P")) {
        // "(?flags)" sets flags for the rest of the group.
        std::size_t j = i_ + 2;
        // Read into a copy: when the run ends in ":" it opens a group, so `changed` and `j` are
        // dropped and atom reads the run again for that group alone.
        Flags changed = flags;
        if (!read_flags(j, changed)) return fail();
        if (p_[j] == ')') {
          flags = changed;
          i_ = j + 1;
          // A count right after it counts the atom before it ("ab(?i){2}"
          // matches "abb").
          if (!t.children.empty()) t.children.back() = repeats(t.children.back());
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
        // Turning multi-line mode off changes nothing, as it can never have been turned on here.
        // "U" passes too: it swaps greedy and lazy, which alters the extent of a match, not
        // whether there is one.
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
    // Reads at most five digits, so the value stays within 99999 and cannot overflow; a sixth
    // digit makes it fail. "0" is a number, "01" is not.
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
    // "{3}" gives 3 and 3, "{2,5}" gives 2 and 5, "{2,}" gives 2 and kUnbounded. "{,5}" has
    // already failed for want of a first number.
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

  // Wraps `node` in a repeat node if a count follows at i_, and returns it unchanged otherwise.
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
        // The brace is literal text: i_ still points at it, and concatenation reads it as the next
        // atom.
        if (!n) return node;
        std::tie(lo, hi) = *n;
      } else {
        return node;
      }
      // RE2 refuses a repetition of a repetition; a lazy mark is allowed.
      if (repeated) return fail();
      repeated = true;
      // The lazy mark is dropped, so "a+?" and "a+" give the same tree. It affects which match is
      // preferred, not whether one exists.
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

  // Reads one item at i_, which the caller has checked to be inside the pattern. Counts after it
  // are left to repeats.
  std::uint32_t atom(Flags& flags) {
    const char c = p_[i_];
    switch (c) {
      case '(': {
        // A copy, so in "(a(?i)b)c" the b folds and the c does not.
        Flags inner = flags;
        // The name is skipped and groups leave no node: the tree does not record captures. Other
        // "(?P" forms fall to the next branch, where read_flags rejects the "P".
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
        // The two meanings of "." need different texts, because leaves are shared by text.
        if (flags.dot_nl) return known_leaf("(?s:.)", {{0, kMaxCodePoint}});
        // Everything but the newline, code point 10: the ranges 0 to 9 and 11 to kMaxCodePoint.
        return known_leaf(".", {{0, '\n' - 1}, {'\n' + 1, kMaxCodePoint}});
      case '^':
        ++i_;
        // A text anchor, the same node as "\\A", since multi-line mode has been refused.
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
    // An ASCII character stands for itself unless it is a letter being folded. Folding can reach
    // beyond ASCII (k also matches U+212A), so those letters are left to RE2.
    if (d.scalar < 0x80 && !(flags.fold && letter)) {
      return known_leaf(std::string(text), {{d.scalar, d.scalar}});
    }
    return scanned_leaf(text, flags);
  }

  std::uint32_t escape(Flags& flags) {
    if (i_ + 1 >= p_.size()) return fail();
    const char e = p_[i_ + 1];
    const std::size_t start = i_;
    // Past the backslash and the letter; the longer forms below move further, and `start` keeps
    // the beginning for the slice of text.
    i_ += 2;
    switch (e) {
      case 'A':
        return add({Tree::kBegin});
      case 'z':
        return add({Tree::kEnd});
      case 'b':
        return add({Tree::kWordBoundary});
      case 'B':
        return add({Tree::kNotWordBoundary});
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
        // Lowercases the letter: "D" is 68, and 68 - 65 + 97 is 100, "d".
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
        // "\\P{L}" is asked as "\\p{L}" and negated. "\\P{^L}" is already a double negation, and
        // swapping its letter would give "\\p{^L}", itself a complement, so it is asked as
        // written.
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
          // Two hex digits, whose values are not checked here: the pattern is one RE2 accepted,
          // and the text goes to RE2 as it stands.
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
    if (u >= 0x80 || word) return fail();  // \C, \Q, octal, ... stay on RE2
    // The backslash stays in the key: without it an escaped dot would share the leaf of ".", which
    // matches nearly everything.
    return known_leaf(std::string(p_.substr(start, 2)), {{u, u}});
  }

  // "[...]" with its members as RE2 reads them: a "]" first is a member;
  // where a member starts, "[:alpha:]" is a named class and "\\pL", "\\d" a
  // class; otherwise a character, maybe escaped, and after "-" (not before
  // "]") the character that ends a range, whatever it is: "[!-[:alpha:]]"
  // is the range !-[, the members :alph, and then a literal "]".
  std::uint32_t character_class(const Flags& flags) {
    // The members are walked just to find the closing "]"; what they match is left to RE2, which
    // gets the whole text.
    const std::size_t start = i_;
    std::size_t j = i_ + 1;
    const bool negated = j < p_.size() && p_[j] == '^';
    if (negated) ++j;
    const std::size_t first = j;
    // `at_first` holds for one member, after any "^", so the "]" in "[]a]" and in "[^]a]" does not
    // close the class.
    for (bool at_first = true; j < p_.size() && (p_[j] != ']' || at_first); at_first = false) {
      if (p_.substr(j).starts_with("[:")) {
        if (const std::size_t close = p_.find(":]", j + 2); close != std::string_view::npos) {
          j = close + 2;
          continue;
        }
      }
      if (p_[j] == '\\' && j + 1 < p_.size() && std::string_view("pPdDsSwW").find(p_[j + 1]) != std::string_view::npos) {
        j += 2;
        // "\\d" and its like end here; "\\p" still has a name to skip, in braces or a single
        // character.
        if (p_[j - 1] != 'p' && p_[j - 1] != 'P') continue;
        if (j < p_.size() && p_[j] == '{') {
          j = p_.find('}', j);
          if (j == std::string_view::npos) return fail();
          ++j;
        } else if (!class_character(j)) {
          return fail();
        }
        continue;
      }
      if (!class_character(j)) return fail();
      // In "[a-z]" this takes the "-" and the z together. In "[a-]" the "-" comes before "]", so
      // the next turn reads it as a plain member.
      if (j + 1 < p_.size() && p_[j] == '-' && p_[j + 1] != ']') {
        ++j;
        if (!class_character(j)) return fail();
      }
    }
    if (j >= p_.size()) return fail();
    i_ = j + 1;
    const std::string_view text = p_.substr(start, i_ - start);
    // "[^0-9]" has `first` at 2 and i_ at 6, which gives "[" and "0-9]". After a second "^", as in
    // "[^^a]", the same cut would yield "[^a]", a complement again, so that class is asked as
    // written.
    if (negated && p_[first] != '^') {
      std::string positive(1, '[');
      positive.append(p_.substr(first, i_ - first));
      return scanned_leaf(text, flags, positive);
    }
    return scanned_leaf(text, flags);
  }

  // Moves `j` past one character of a class, maybe escaped ("\\x{e9}",
  // "\\x41", "\\101", "\\]"); false when there is none.
  bool class_character(std::size_t& j) const {
    if (j >= p_.size()) return false;
    if (p_[j] != '\\') {
      const Decoded d = decode_utf8(p_, j);
      if (!d.valid) return false;
      j += d.length;
      return true;
    }
    if (j + 1 >= p_.size()) return false;
    const char e = p_[j + 1];
    j += 2;
    if (e == 'x') {
      if (j < p_.size() && p_[j] == '{') {
        j = p_.find('}', j);
        if (j == std::string_view::npos) return false;
        ++j;
      } else {
        // May step past the end of the pattern; the test at the return catches it.
        j += 2;
      }
    } else if (e >= '0' && e <= '7') {
      // Up to two more octal digits, three in all: "\\101" is one character, and in "\\1012" the 2
      // is the next.
      for (int k = 0; k < 2 && j < p_.size() && p_[j] >= '0' && p_[j] <= '7'; ++k) ++j;
    } else if (static_cast<unsigned char>(e) >= 0x80) {
      // `j` is already past the character's first byte, so decoding starts one byte back and the
      // rest adds length - 1.
      const Decoded d = decode_utf8(p_, j - 1);
      if (!d.valid) return false;
      j += d.length - 1;
    }
    return j <= p_.size();
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool failed_ = false;
  // Key of a leaf, "!" before it when negated, to its index in `leaves`.
  std::unordered_map<std::string, std::uint32_t> leaf_ids_;
};

}  // namespace

std::optional<ParsedPattern> parse_pattern(std::string_view pattern) {
  Parser parser(pattern);
  const auto root = parser.parse();
  if (!root) return std::nullopt;
  // The leaves own copies of their texts, so the result does not depend on `pattern` staying
  // alive.
  return ParsedPattern{std::move(parser.trees), std::move(parser.leaves), *root};
}

}  // namespace vesnar::platform::text::regex_parse
