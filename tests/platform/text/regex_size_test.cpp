// The program estimate is a true upper bound of what RE2 compiles, held to
// RE2 itself on random patterns; the search width follows the positions a
// search can have live at once.
#include "platform/text/regex_size.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace text = vesnar::platform::text;

namespace {

// A random pattern of RE2's syntax from atoms of every kind RE2 compiles
// differently: ASCII and other literals, perl and POSIX classes, classes
// with ranges across every UTF-8 length, properties alone and in unions,
// negated or not, any character, assertions; counts, alternations, groups
// capturing or not, case folding in part or all of it.
class PatternMaker {
 public:
  explicit PatternMaker(unsigned seed) : rng_(seed) {}

  std::string pattern() {
    std::string p;
    if (pick(4) == 0) p += "(?i)";
    if (pick(3) == 0) p += "^";
    p += sequence(0);
    if (pick(3) == 0) p += "$";
    return p;
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  std::string atom(int depth) {
    static const char* const kAtoms[] = {
        "a", "k", "S", "7", "-", "\\.", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", ".", "\\d", "\\w", "\\s",
        "\\D", "\\W", "\\S", "\\b", "[a-z]", "[^a-z]", "[[:alpha:]_]", "[^[:digit:]]", "[\\x{100}-\\x{17f}]",
        "[^\\x{80}-\\x{7ff}]", "[\\x{e9}\\x{3b1}-\\x{3c9}k]", "[^\\x{10000}-\\x{10ffff}a]", "\\p{Greek}",
        "\\P{Lu}", "\\pN", "[\\p{L}\\p{N}_-]", "[^\\p{Nd}]", "[^\\p{L}\\p{N}_]", "[\\p{Lu}\\p{Ll}' .]",
        "(?i:[\\p{Lu}x])", "\\p{Han}",
    };
    if (depth < 3 && pick(5) == 0) {
      static const char* const kOpen[] = {"(", "(?:", "(?i:", "(?P<n"};
      std::string open = kOpen[pick(4)];
      if (open == "(?P<n") open += std::to_string(++names_) + ">";
      return open + sequence(depth + 1) + ")";
    }
    return kAtoms[pick(sizeof(kAtoms) / sizeof(kAtoms[0]))];
  }

  std::string quantifier() {
    switch (pick(9)) {
      case 0:
        return "*";
      case 1:
        return "+";
      case 2:
        return "?";
      case 3:
        return "{" + std::to_string(pick(7)) + "}";
      case 4: {
        const unsigned lo = pick(6);
        return "{" + std::to_string(lo) + "," + std::to_string(lo + pick(9)) + "}";
      }
      case 5:
        return "{" + std::to_string(pick(4)) + ",}";
      case 6:
        return "*?";
      default:
        return "";
    }
  }

  std::string sequence(int depth) {
    std::string s;
    const unsigned alternatives = pick(4) == 0 ? 2 + pick(2) : 1;
    for (unsigned a = 0; a < alternatives; ++a) {
      if (a) s += "|";
      for (unsigned n = 1 + pick(4); n > 0; --n) s += atom(depth) + quantifier();
    }
    return s;
  }

  std::mt19937 rng_;
  int names_ = 0;
};

// Whether RE2 compiles `pattern` when its budget admits `instructions`
// more than the program of "a" (whose fixed part the estimate counts too).
bool compiles_within(const std::string& pattern, std::uint64_t instructions, bool captures) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(!captures);
  // 8-byte instructions, two thirds of the budget; "a" needs some 60
  // including RE2's header.
  options.set_max_mem(static_cast<std::int64_t>((instructions + 64) * 12));
  return RE2(pattern, options).ok();
}

// RE2 accepts the pattern within the estimated instructions (it counts them
// before flattening) and the flattened program is no larger, with capturing
// groups kept (as CEL compiles) and dropped (as schemas do), and with the
// classes' sizes asked of RE2 or summed from their members.
TEST(RegexSize, ProgramEstimateBoundsRe2OnRandomPatterns) {
  PatternMaker maker(20240611);
  int compiled = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string pattern = maker.pattern();
    for (const bool captures : {true, false}) {
      // Large programs only take RE2 longer to build.
      const auto kept = captures ? text::Captures::kKept : text::Captures::kDropped;
      const std::uint64_t estimate = text::re2_program_estimate(pattern, 10'000'000, kept);
      // Summing a class's members instead of asking RE2 is looser, never tighter.
      EXPECT_GE(text::re2_program_estimate(pattern, 10'000'000, kept, text::ClassQuestions::kSummed), estimate)
          << pattern;
      if (estimate > 2'000) continue;
      RE2::Options options;
      options.set_log_errors(false);
      options.set_never_capture(!captures);
      const RE2 re(pattern, options);
      if (!re.ok()) continue;
      ++compiled;
      EXPECT_GE(estimate, static_cast<std::uint64_t>(re.ProgramSize())) << pattern << " captures " << captures;
      EXPECT_TRUE(compiles_within(pattern, estimate, captures)) << pattern << " estimated " << estimate;
    }
  }
  EXPECT_GT(compiled, 150);
}

// Close to RE2 where the estimate matters: the patterns people write with
// large classes, which RE2 accepts under its default budget of some 699,000
// instructions, estimated within a few percent (a union of properties as
// RE2 merges it, case folding as RE2 folds a property, a negated property
// by its own complement), and capturing groups counted.
TEST(RegexSize, EstimatesLargeHonestPatternsCloseToRe2) {
  struct Case {
    const char* pattern;
    text::Captures captures;
  };
  const Case cases[] = {
      {"^[\\p{L}\\p{M}' .-]{1,20}$", text::Captures::kDropped},
      {"^[\\p{Ll}\\p{N}-]{1,30}$", text::Captures::kDropped},
      {"(?i)^[\\p{L}' -]{1,20}$", text::Captures::kDropped},
      {"[^\\p{Nd}]{50}", text::Captures::kDropped},
      {"((((((((((a)))))))))){100}", text::Captures::kKept},
  };
  for (const Case& c : cases) {
    const std::uint64_t estimate = text::re2_program_estimate(c.pattern, 10'000'000, c.captures);
    // Within 2% above the least budget RE2 compiles it with, not below.
    EXPECT_TRUE(compiles_within(c.pattern, estimate, c.captures == text::Captures::kKept)) << c.pattern;
    EXPECT_FALSE(compiles_within(c.pattern, estimate - estimate / 50, c.captures == text::Captures::kKept))
        << c.pattern << " estimated " << estimate;
  }
  EXPECT_EQ(text::program_over_limit("a{1000}a{1000}", 1'999), std::string("pattern would compile to more than the "
                                                                          "limit of 1,999 instructions (a count "
                                                                          "writes its atom out that many times)"));
  EXPECT_FALSE(text::program_over_limit("a{1000}a{1000}", 2'100));
}

// The estimate is the pattern's own: what the process asked RE2 before
// (here about the classes past the few a scan asks about) changes nothing.
TEST(RegexSize, EstimateDoesNotFollowWhatTheProcessKnows) {
  std::string pattern;
  for (char c = 'a'; c <= 'l'; ++c) pattern += std::string("[\\p{Greek}\\p{Nd}") + c + "]";
  const std::uint64_t before = text::re2_program_estimate(pattern, 10'000'000);
  for (char c = 'a'; c <= 'l'; ++c) text::re2_class_size(std::string("[\\p{Greek}\\p{Nd}") + c + "]");
  EXPECT_EQ(text::re2_program_estimate(pattern, 10'000'000), before);
}

// Unanchored, every position can be live at once: the width is their
// weighted count. Anchored at the start, only the positions the text can
// reach at one offset: a chain of counted classes keeps one live; what
// follows a loop is live at every offset after it.
TEST(RegexSize, SearchWidthCountsThePositionsLiveAtOnce) {
  struct Case {
    const char* pattern;
    std::uint64_t width;
  };
  const Case cases[] = {
      {"needle", 6},
      {"a[ab]{30}c", 32},
      {"[ab]*a[ab]{20}c", 23},
      {"((a{1,10}){1,10}){1,10}b", 1001},
      {"\\d{4}-\\d{2}-\\d{2}", 10},
      {"^\\d{4}-\\d{2}-\\d{2}$", 2},             // one digit or dash at a time, then "$"
      {"^[a-z]{1,64}$", 2},                       // the copy at the offset, and "$"
      {"^[a-z]+@[a-z]+\\.[a-z]{2,}$", 7},          // after the first loop, everything
      {"^ab|cd", 5},                              // "|" outside groups: not anchored
      {"(?m)^[a-z]{1,64}$", 66},                  // "^" at every line
      {"^a\\C{100}", 102},                        // \C counts bytes, not characters
      {"(?i)^[\\p{L}' -]{1,100}$", 3},            // a large class weighs more
      {"\\p{L}{80}", 160},
  };
  for (const Case& c : cases) EXPECT_EQ(text::re2_search_width(c.pattern), c.width) << c.pattern;
  EXPECT_TRUE(text::re2_anchored_start("(?i)^abc"));
  EXPECT_FALSE(text::re2_anchored_start("(?im)^abc"));
  EXPECT_FALSE(text::re2_anchored_start("^*abc"));
  EXPECT_FALSE(text::re2_anchored_start("^a|b"));
}

// Past the positions it follows one by one, every position counts as live.
TEST(RegexSize, SearchWidthOfManyPositionsCountsThemAll) {
  std::string pattern = "^";
  for (int i = 0; i < 5; ++i) pattern += "a{1000}";
  EXPECT_EQ(text::re2_search_width(pattern), 5001u);
}

// So past the moves of positions it makes as groups close: thousands of
// positions inside thousands of groups would take the scan billions of
// moves; a few groups deep, the positions are still followed.
TEST(RegexSize, SearchWidthOfPositionsInDeepGroupsCountsThemAll) {
  const auto nested = [](int depth) {
    return "^" + std::string(depth, '(') + "a{1000}" + std::string(depth, ')') + "b";
  };
  EXPECT_EQ(text::re2_search_width(nested(10)), 2u);
  EXPECT_EQ(text::re2_search_width(nested(3000)), 1002u);
}

// What RE2's syntax check builds, from the scan: the instructions of the
// classes as written (a literal builds none; a count does not multiply
// them) and the copies the counts write out (a count inside another shares
// its copies).
TEST(RegexSize, FiguresCountClassesAsWrittenAndTheCopiesOfCounts) {
  struct Case {
    const char* pattern;
    std::uint64_t class_instructions;
    std::uint64_t count_copies;
  };
  const std::uint64_t letters = text::re2_property_size("\\p{L}");
  const Case cases[] = {
      {"abc", 0, 0},
      {"a{1000}", 0, 1000},
      {"((a{1,10}){1,10}){1,10}b", 0, 30},
      {"x[a-z]{1,1000}y", 4, 1000},  // the class and its range
      {"\\p{L}{1,200}", letters, 200},
      {"\\p{L}\\p{L}", 2 * letters, 0},
      {"(a|b)*c+", 0, 2},
  };
  for (const Case& c : cases) {
    const text::RegexFigures figures = text::re2_program_figures(c.pattern, 10'000'000);
    EXPECT_EQ(figures.class_instructions, c.class_instructions) << c.pattern;
    EXPECT_EQ(figures.count_copies, c.count_copies) << c.pattern;
    EXPECT_EQ(figures.program, text::re2_program_estimate(c.pattern, 10'000'000)) << c.pattern;
  }
}

}  // namespace
