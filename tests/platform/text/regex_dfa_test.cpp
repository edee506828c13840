// A pattern's automaton built in full, and every other form a search can
// take, answer as RE2 does on random patterns and texts.
#include "platform/text/regex_dfa.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/text/regex_positions.h"
#include "platform/text/regex_search.h"

namespace text = vesnar::platform::text;

namespace {

// Atoms people write and a few RE2 reads in its own way: classes and their
// negations, Unicode properties, folded letters whose cases leave ASCII
// (k and K, s and long s), braces that are text ("{01}" is no count to
// RE2).
const char* const kAtoms[] = {
    "a",        "b",      "c",        "k",           "s",           "\xc3\xa9",   "\xce\xa9",   "-",
    "\\.",      " ",      "[abc]",    "[^ab]",       "[a-c]",       "[\\p{L}' -]", "\\p{Lu}",    "\\p{Ll}",
    "\\pN",     "\\PL",   "\\d",      "\\w",         "\\s",         "\\D",        "\\W",        ".",
    "[[:alpha:]]", "\\x{e9}", "[^\\n]", "[k-s]",     "\\p{Greek}",  "[^\\p{L}]",  "{",          "}",
    "0",        "1",      "[0-9]",    "\\x41",       "\\n",         "[^k]",       "\\P{Lu}",    "[\\d\\-]",
    "[]a]",     "\\{",    "[^]k]",
    // A range may end at "[" right before what would read as a named
    // class: "[!-[:alpha:]]" is the range !-[, the members :alph and then
    // a literal "]".
    "[!-[:alpha:]]", "[^!-[:alpha:]]", "[--[:digit:]]", "[\\x21-[:alpha:]]", "[[:alpha:]-[:digit:]]",
    "[[:^alpha:]k]", "[a[:digit:]-]",
    // Empty groups.
    "()",       "(?:)",   "(?i:)",    "(|a)",        "(a|)",
    // Word boundaries.
    "\\b",      "\\B",
};
const char* const kQuantifiers[] = {"*",  "+",   "?",    "{2}",    "{1,3}", "{0,2}", "{2,}",
                                    "{01}", "{0}", "*?", "+?", "{1,2}?", "{00}", "{2,03}"};
const char* const kCharacters[] = {"a", "b",  "c",          "k",          "K",          "s", "S",
                                   "\xc5\xbf", "\xe2\x84\xaa", "\xc3\xa9", "\xc3\x89", "\xce\xa9", "\xcf\x89",
                                   "1", "2",  "-",          ".",          " ",          "\n", "{", "}",
                                   "0", "'",  "\xc7\x85",   "\xf0\x9f\x98\x80", "A", "z", "!", "[",
                                   "]", ":", "h", "p", "B", "_"};

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(static_cast<int>(N))];
  }

  std::string pattern(int depth = 0) {
    std::string out;
    const int atoms = 1 + below(4);
    for (int i = 0; i < atoms; ++i) {
      const int kind = below(20);
      std::string atom;
      bool repeatable = true;
      if (kind < 12 || depth > 2) {
        atom = pick(kAtoms);
      } else if (kind < 14) {
        atom = "(" + pattern(depth + 1) + ")";
      } else if (kind < 16) {
        atom = "(?:" + pattern(depth + 1) + "|" + pattern(depth + 1) + ")";
      } else if (kind < 17) {
        atom = "(?i:" + pattern(depth + 1) + ")";
      } else if (kind < 19) {
        atom = kind == 17 ? "^" : "$";
        repeatable = false;
      } else {
        // A flag group; a count right after it counts the atom before it.
        static const char* const kFlags[] = {"(?i)", "(?-i)", "(?s)", "(?U)"};
        atom = pick(kFlags);
      }
      if (repeatable && below(3) == 0) atom += pick(kQuantifiers);
      out += atom;
    }
    if (below(4) == 0) out += "|" + pattern(depth + 1);
    return out;
  }

  std::string text() {
    std::string out;
    const int n = below(10);
    for (int i = 0; i < n; ++i) out += pick(kCharacters);
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The patterns tried; VESNAR_RANDOM_PATTERNS asks for more, for a long run
// by hand.
int random_patterns(int otherwise) {
  const char* asked = std::getenv("VESNAR_RANDOM_PATTERNS");
  return asked ? std::atoi(asked) : otherwise;
}

// Each pattern on its automaton and on the simulation of its positions.
TEST(RegexDfa, AnswersAsRe2OnRandomPatterns) {
  Random random(20261213);
  int built = 0;
  int simulated = 0;
  long compared = 0;
  const int patterns = random_patterns(600);
  for (int i = 0; i < patterns; ++i) {
    const std::string pattern = (random.below(6) == 0 ? "(?i)" : "") + random.pattern();
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) continue;
    text::RegexDfa::BuildCost cost;
    const auto prepared = text::regex_nfa::prepare(pattern, cost);
    if (!prepared) continue;
    const auto dfa = text::RegexDfa::build(*prepared, pattern, cost);
    const auto positions = text::RegexPositions::build(*prepared, pattern, cost);
    built += dfa.has_value();
    simulated += positions.has_value();
    for (int k = 0; k < 40; ++k) {
      const std::string t = random.text();
      const bool expected = RE2::PartialMatch(t, re);
      if (dfa) {
        ASSERT_EQ(dfa->search(t), expected) << "pattern " << pattern << " text \"" << t << "\"";
      }
      if (positions) {
        ASSERT_EQ(positions->search(t), expected) << "positions of " << pattern << " text \"" << t << "\"";
      }
      compared += dfa.has_value() + positions.has_value();
    }
  }
  EXPECT_GT(built, patterns * 2 / 3);
  EXPECT_GT(simulated, patterns * 2 / 3);
  std::printf("%d automata, %d simulations, %ld answers compared with RE2\n", built, simulated, compared);
}

// The patterns of the common kinds take the automaton, answer as RE2 and
// are bounded in what they read when anchored with bounded matches; what it
// cannot run (multi-line anchors, back-reference-like escapes) or an
// automaton too large stays on RE2.
TEST(RegexDfa, TakesThePatternsPeopleWrite) {
  struct Case {
    const char* pattern;
    bool built;
    std::uint64_t max_read;  // UINT64_MAX when unbounded
    const char* yes;
    const char* no;
  };
  const Case cases[] = {
      {"(?i)^pro", true, 12, "PROFILE", "apro"},
      {"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$", true, UINT64_MAX, "me@example.org", "me@example"},
      {"^\\p{Lu}\\p{Ll}{1,63}$", true, 260, "\xc3\x89mile", "\xc3\xa9mile"},
      {"^[\\p{L}' -]{2,50}$", true, 204, "O'Neil", "R2"},
      {"(?i)(bot|crawler|spider|slurp)", true, UINT64_MAX, "Googlebot/2.1", "Mozilla"},
      {"@(example|acme)\\.com$", true, UINT64_MAX, "a@acme.com", "a@acme.com.evil"},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", true, 44, "2024-01-31", "2024-1-31"},
      {"(?i)zo\xc3\xab", true, UINT64_MAX, "ZO\xc3\x8b", "zoe"},
      {"\\bword\\b", true, UINT64_MAX, "a word", "swordfish"},
      {"^\\w+\\b.{1,3}$", true, UINT64_MAX, "word!", "wordy"},
      {"(?m)^a$", false, 0, "b\na", "ab"},
      {"[ab]*a[ab]{20}c", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    text::RegexDfa::BuildCost cost;
    const auto dfa = text::RegexDfa::build(c.pattern, cost);
    ASSERT_EQ(dfa.has_value(), c.built) << c.pattern;
    if (!dfa) continue;
    EXPECT_EQ(dfa->max_read_bytes(), c.max_read) << c.pattern;
    EXPECT_TRUE(dfa->search(c.yes)) << c.pattern;
    EXPECT_FALSE(dfa->search(c.no)) << c.pattern;
  }
}

// Former bugs: spellings the automaton read otherwise than RE2. After "x-"
// a range ends at one character, even "[" before what would read as a named
// class ("[!-[:alpha:]]": the range !-[, the members :alph, then a literal
// "]"); a count right after a flag group counts the atom before the group
// ("ab(?i){2}" matches "abb").
TEST(RegexDfa, ReadsOddSpellingsAsRe2) {
  struct Case {
    const char* pattern;
    std::vector<const char*> texts;
  };
  const Case cases[] = {
      {"[!-[:alpha:]]", {"!]", "a]", "[]", ":]", "h]", "b]", "!", "]", "A]", "z]", "[:alpha:]"}},
      {"^[--[:alpha:]]$", {"-]", "[]", "a]", "b]", "5]", "-"}},
      {"[^!-[:alpha:]]", {"b]", "!]", "]", "a]", "~]"}},
      {"[\\x21-[:alpha:]]", {"!]", "a]", "b]"}},
      {"[[:alpha:]-[:digit:]]", {"a", "-", "5", "[", ":"}},
      {"ab(?i){2}", {"abb", "ab", "abB", "aBb", "xabbx"}},
      {"^ab(?i)*c$", {"ac", "abbbc", "abBc", "aBc"}},
      {"^(?i)a(?-i)+B$", {"aaB", "AB", "aAB", "ab", "Ab"}},
      {"^x(?:yz)(?s)?w$", {"xw", "xyzw", "xyw", "xyzyzw"}},
      {"^a(?i){2,3}$", {"a", "aa", "aaa", "aaaa", "a{2,3}"}},
  };
  for (const Case& c : cases) {
    const RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    text::RegexDfa::BuildCost cost;
    const auto dfa = text::RegexDfa::build(c.pattern, cost);
    ASSERT_TRUE(dfa) << c.pattern;
    for (const char* t : c.texts) EXPECT_EQ(dfa->search(t), RE2::PartialMatch(t, re)) << c.pattern << " on " << t;
  }
}

// Word boundaries as RE2 reads them, on the automaton and on the simulation
// of positions: between an ASCII word character ([0-9A-Za-z_]) and
// anything else or either end of the text; every other code point (e, the
// Kelvin sign a folded k matches) is not a word character. Decided by the
// code point after, at the end by the end.
TEST(RegexDfa, WordBoundariesAnswerAsRe2) {
  const char* const kPatterns[] = {
      "\\bword\\b", "\\Bor\\B",   "^\\b",      "\\b$",        "a\\b",     "\\B",  "^\\B$", "\\b",
      "a$\\b",      "\\b\xc3\xa9", "x\\b\\d",    "(?i)\\bk\\b", "\\b^a",    "a\\b*b", "(?:\\b|x)y", "\\B^$",
      "^(?:\\w+\\b\\W*){2}$", "_\\b-",
      // RE2 searches bytes: an empty match between two code points that
      // are not word characters is found inside any character of several
      // bytes too.
      "\\B{2}", "x*\\B", "\\B|y", "(?:\\B|a)\\B", "\\B$",
  };
  const char* const kTexts[] = {"",     "word",  "a word.", "swordfish", "or",   "for", "a",  "ab", "a b", "\xc3\xa9",
                                "a\xc3\xa9", "x1",    "x 1",     "K",         "\xe2\x84\xaa", "k!", "y", "xy", " y",
                                "two words", "one", "_-", "-", "a-b_c", " ", "b\xc7\x85p.z", "a\xe4\xb8\xad" "b"};
  for (const char* pattern : kPatterns) {
    const RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    text::RegexDfa::BuildCost cost;
    const auto prepared = text::regex_nfa::prepare(pattern, cost);
    ASSERT_TRUE(prepared) << pattern;
    const auto dfa = text::RegexDfa::build(*prepared, pattern, cost);
    const auto positions = text::RegexPositions::build(*prepared, pattern, cost);
    ASSERT_TRUE(dfa && positions) << pattern;
    for (const char* t : kTexts) {
      EXPECT_EQ(dfa->search(t), RE2::PartialMatch(t, re)) << pattern << " on \"" << t << "\"";
      EXPECT_EQ(positions->search(t), RE2::PartialMatch(t, re)) << "positions of " << pattern << " on \"" << t << "\"";
    }
  }
}

// A text that is not UTF-8 gets RE2's answer.
TEST(RegexDfa, TextsThatAreNotUtf8AnswerAsRe2) {
  for (const char* pattern : {"^[^a]*$", "a.b", "^.{3}$", "\\PL"}) {
    text::RegexDfa::BuildCost cost;
    const auto dfa = text::RegexDfa::build(pattern, cost);
    ASSERT_TRUE(dfa) << pattern;
    for (const char* t : {"\xff", "a\xc3" "b", "\xed\xa0\x80", "xa\xe2\x82" "b"}) {
      EXPECT_EQ(dfa->search(t), RE2::PartialMatch(t, RE2(pattern))) << pattern;
    }
  }
}

// Counts written with leading zeros are literal text to RE2: every form a
// pattern in RE2's syntax takes reads them so.
TEST(RegexSearch, CountsWithLeadingZerosAreTextInRe2Syntax) {
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"^a{01}$", "a"},          {"^a{01}$", "a{01}"},   {"^a{00}$", ""},       {"^a{00}$", "a{00}"},
      {"^a{2,03}$", "aa"},       {"^a{2,03}$", "a{2,03}"}, {"^(a){01}$", "a"},  {"^a{0}$", ""},
      {"^[0-9]{4}-[0-9]{02}-[0-9]{02}$", "2024-01-31"}, {"^[0-9]{4}-[0-9]{02}$", "2024-{02}"},
      {"^a{02,}$", "aa"},        {"^x{1,2}$", "xx"},
  };
  for (const Case& c : cases) {
    const bool expected = RE2::PartialMatch(c.text, RE2(c.pattern));
    if (auto form = text::RegexSearch::without_automaton(c.pattern, text::SimplePattern::Syntax::kRe2)) {
      EXPECT_EQ(form->search(c.text), expected) << c.pattern << " on " << c.text;
    }
    text::RegexDfa::BuildCost cost;
    if (auto dfa = text::RegexDfa::build(c.pattern, cost)) {
      EXPECT_EQ(dfa->search(c.text), expected) << c.pattern << " on " << c.text;
    }
  }
}

// The anchored ASCII table matcher answers as RE2 on random patterns of its
// shape, counts with leading zeros among them.
TEST(RegexSearch, TableMatcherAnswersAsRe2OnRandomPatterns) {
  static const char* const kShapeAtoms[] = {"a", "b", "[ab]", "[a-c]", "\\d", "\\w", "-", "\\."};
  static const char* const kShapeCounts[] = {"", "", "?", "*", "+", "{2}", "{01}", "{0,2}", "{1,03}", "{00}", "{2,}"};
  static const char* const kShapeChars[] = {"a", "b", "c", "1", "-", ".", "{", "}", "0", "2", ","};
  std::mt19937 rng(46);
  int simple = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = "^";
    const int atoms = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < atoms; ++k) {
      pattern += kShapeAtoms[rng() % std::size(kShapeAtoms)];
      pattern += kShapeCounts[rng() % std::size(kShapeCounts)];
    }
    if (rng() % 2) pattern += "$";
    const auto form = text::RegexSearch::without_automaton(pattern, text::SimplePattern::Syntax::kRe2);
    if (!form) continue;
    ++simple;
    const RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    for (int k = 0; k < 30; ++k) {
      std::string t;
      for (std::size_t n = rng() % 8; n > 0; --n) t += kShapeChars[rng() % std::size(kShapeChars)];
      ASSERT_EQ(form->search(t), RE2::PartialMatch(t, re)) << pattern << " on " << t;
    }
  }
  EXPECT_GT(simple, 300);
}

}  // namespace
