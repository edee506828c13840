// Patterns whose automaton is too large run on the simulation of their
// positions and answer as RE2: the bounded e-mail and URL patterns people
// write, and random patterns of large counts.
#include "platform/text/regex_positions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/text/regex_search.h"

namespace text = vesnar::platform::text;

namespace {

using Kind = text::RegexSearch::Kind;

constexpr const char* kBoundedEmail = "^[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,253}\\.[a-zA-Z]{2,63}$";
constexpr const char* kUrl =
    "^https?://(?:www\\.)?[-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b(?:[-a-zA-Z0-9()@:%_\\+.~#?&/=]*)$";

std::string times(std::size_t n, char c) { return std::string(n, c); }

// The simulation of `pattern`'s positions, whatever its automaton; nothing
// when it takes none.
std::optional<text::RegexPositions> positions_of(std::string_view pattern) {
  text::RegexDfa::BuildCost cost;
  const auto prepared = text::regex_nfa::prepare(pattern, cost);
  if (!prepared) return std::nullopt;
  return text::RegexPositions::build(*prepared, pattern, cost);
}

// Each length at its bound and one past; the word boundary after the
// URL's top-level name (at most six characters, then not a word
// character). Their positions take more than kMaxCheapStepWords words a
// step, so they run on a larger automaton; both answer as RE2, and read a
// bounded prefix when the pattern's matches are bounded.
TEST(RegexPositions, RunsTheBoundedEmailAndUrlAsRe2) {
  struct Case {
    const char* pattern;
    std::uint64_t max_read;  // UINT64_MAX when unbounded
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {kBoundedEmail,
       4 * (64 + 1 + 253 + 1 + 63 + 1),
       {"me@example.org", "first.last+tag@sub.example.co.uk", times(64, 'a') + "@x.org", times(65, 'a') + "@x.org",
        "a@" + times(253, 'b') + ".org", "a@" + times(254, 'b') + ".org", "a@b." + times(63, 'c'),
        "a@b." + times(64, 'c'), "a@b.c", "a@b..cc", "@b.cc", "a@.cc", "a@b.c1", "\xc3\xa9@b.cc", "a@b.cc\n",
        "a@b@c.de", "a%b@c-d.ef", ""}},
      {kUrl,
       UINT64_MAX,
       {"https://www.example.com", "http://example.com/path?q=1&r=2#top", "https://example.com/", "https://example.c",
        "https://example.abcdef", "https://example.abcdefg", "https://example.abc/def", "https://a.b(c)", "https://a.b)",
        "ftp://example.com", "https://" + times(256, 'a') + ".com", "https://" + times(257, 'a') + ".com",
        "https://example.com:8080/x", "https://ex.co/\xc3\xa9", "https://www.x.y", "https://www.x", "http://x.y.z/a.b",
        "https://a.bc-d", "https://a.bc_d", "https://a.b~", "https://a.b%20"}},
  };
  for (const Case& c : cases) {
    const RE2 re(c.pattern);
    ASSERT_TRUE(re.ok());
    text::RegexDfa::BuildCost cost;
    const auto form = text::RegexSearch::on_automaton(c.pattern, cost);
    ASSERT_TRUE(form) << c.pattern;
    EXPECT_EQ(form->kind(), Kind::kDfa) << c.pattern;
    const auto positions = positions_of(c.pattern);
    ASSERT_TRUE(positions) << c.pattern;
    EXPECT_GT(positions->step_words(), text::kMaxCheapStepWords) << c.pattern;
    EXPECT_EQ(positions->max_read_bytes(), c.max_read) << c.pattern;
    for (const std::string& t : c.texts) {
      const bool expected = RE2::PartialMatch(t, re);
      EXPECT_EQ(form->search(t), expected) << c.pattern << " on \"" << t << "\"";
      EXPECT_EQ(positions->search(t), expected) << "positions of " << c.pattern << " on \"" << t << "\"";
    }
    // A search reads and is charged for a bounded prefix at most.
    EXPECT_EQ(form->steps(1 << 20), form->steps(std::min<std::uint64_t>(c.max_read, 1 << 20))) << c.pattern;
  }
}

// Random texts of each pattern's parts, each part's length at its count's
// bounds and one past, its characters mostly ones the part takes: the two
// patterns' larger automata and their positions answer as RE2.
// VESNAR_RANDOM_PATTERNS asks for more texts, for a long run by hand.
TEST(RegexPositions, RunsTheBoundedEmailAndUrlAsRe2OnRandomTexts) {
  std::mt19937 rng(57);
  const auto pick = [&](std::initializer_list<const char*> items) { return std::string(items.begin()[rng() % items.size()]); };
  // A run of `characters`, one in six times with one of `others` in it.
  const auto run = [&](std::string_view characters, std::string_view others,
                       std::initializer_list<std::size_t> lengths) {
    std::string out;
    for (std::size_t n = lengths.begin()[rng() % lengths.size()]; n > 0; --n) out += characters[rng() % characters.size()];
    if (!out.empty() && rng() % 6 == 0) out[rng() % out.size()] = others[rng() % others.size()];
    return out;
  };
  const auto email = [&] {
    return run("aZ09._%+-", "!@ ", {1, 2, 63, 64, 65}) + pick({"@", "@", "@", "", "@@"}) +
           run("aZ0.-", "_@%", {1, 5, 252, 253, 254}) + pick({".", ".", ".", "", ".."}) +
           run("aZzQ", "0.-", {1, 2, 3, 63, 64}) + pick({"", "", "", "\n", " ", "\xc3\xa9"});
  };
  const auto url = [&] {
    return pick({"https://", "http://", "https://", "ftp://", "https:/"}) + pick({"www.", "", "www"}) +
           run("aZ0-@:%._+~#=", "!/ ", {1, 3, 255, 256, 257}) + pick({".", ".", ".", " ", ""}) +
           run("aZ0()", "_-.", {1, 2, 6, 7}) + pick({"", "", "/", "?q=1", "_", "-x", "/\xc3\xa9", "#top", " "}) +
           run("aZ0()@:%_+.~#?&/=-", "! ^", {0, 1, 10});
  };
  const char* asked = std::getenv("VESNAR_RANDOM_PATTERNS");
  const int texts = asked ? std::atoi(asked) : 600;
  for (const auto& [pattern, make] : {std::pair<const char*, std::function<std::string()>>{kBoundedEmail, email},
                                      std::pair<const char*, std::function<std::string()>>{kUrl, url}}) {
    const RE2 re(pattern);
    ASSERT_TRUE(re.ok());
    text::RegexDfa::BuildCost cost;
    const auto form = text::RegexSearch::on_automaton(pattern, cost);
    ASSERT_TRUE(form) << pattern;
    const auto positions = positions_of(pattern);
    ASSERT_TRUE(positions) << pattern;
    int matched = 0;
    for (int i = 0; i < texts; ++i) {
      const std::string t = make();
      const bool expected = RE2::PartialMatch(t, re);
      matched += expected;
      ASSERT_EQ(form->search(t), expected) << pattern << " on \"" << t << "\"";
      ASSERT_EQ(positions->search(t), expected) << "positions of " << pattern << " on \"" << t << "\"";
    }
    // Both answers occur often enough to mean something.
    EXPECT_GT(matched, texts / 50) << pattern;
    EXPECT_LT(matched, texts - texts / 50) << pattern;
    std::printf("%d texts (%d matched), %d answers compared with RE2\n", texts, matched, 2 * texts);
  }
}

// A pattern whose automaton passes kMaxDfaStates and whose positions take
// few words a step runs on them, charged per byte what its step takes.
TEST(RegexPositions, TakesTheAutomataPastTheirBound) {
  for (const char* pattern : {"[ab]*a[ab]{20}c", "^u-|a\\p{L}{20}#", "a[ab]{30}c"}) {
    text::RegexDfa::BuildCost cost;
    const auto form = text::RegexSearch::on_automaton(pattern, cost);
    ASSERT_TRUE(form) << pattern;
    EXPECT_EQ(form->kind(), Kind::kPositions) << pattern;
    EXPECT_EQ(form->steps(1000) - form->steps(0), 1000 * (form->steps(1) - form->steps(0))) << pattern;
  }
}

// Random patterns of counts mostly too large for the automaton, with
// classes, alternations, word boundaries and anchors, over texts long
// enough to pass the counts.
TEST(RegexPositions, AnswersAsRe2OnLargeCounts) {
  static const char* const kAtoms[] = {"a",  "b",   "[ab]",     "[^a]",   ".",    "\\w",     "\\b",    "\\B",
                                       "c", "[a-c]", "(?:ab|b)", "(?:a|)", "\xc3\xa9", "\\p{Greek}", "(?i:A)", "\\s"};
  static const char* const kCounts[] = {"{5,30}", "{20}", "{0,25}", "{12,}", "*", "+", "?", "", ""};
  static const char* const kCharacters[] = {"a", "b", "c", "A", "\xc3\xa9", "\xce\xa9", " ", "_", "-"};
  std::mt19937 rng(56);
  int simulated = 0;
  // VESNAR_RANDOM_PATTERNS asks for more, for a long run by hand.
  const char* asked = std::getenv("VESNAR_RANDOM_PATTERNS");
  const int patterns = asked ? std::atoi(asked) / 3 : 200;
  for (int i = 0; i < patterns; ++i) {
    std::string pattern = rng() % 3 == 0 ? "^" : "";
    for (int k = 2 + static_cast<int>(rng() % 4); k > 0; --k) {
      pattern += kAtoms[rng() % std::size(kAtoms)];
      pattern += kCounts[rng() % std::size(kCounts)];
    }
    if (rng() % 3 == 0) pattern += "$";
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) continue;
    const auto positions = positions_of(pattern);
    ASSERT_TRUE(positions) << pattern;
    ++simulated;
    for (int k = 0; k < 30; ++k) {
      std::string t;
      for (std::size_t n = rng() % 90; n > 0; --n) t += kCharacters[rng() % std::size(kCharacters)];
      ASSERT_EQ(positions->search(t), RE2::PartialMatch(t, re)) << pattern << " on \"" << t << "\"";
    }
  }
  EXPECT_GT(simulated, patterns * 3 / 4);
  std::printf("%d simulations, %d answers compared with RE2\n", simulated, simulated * 30);
}

// A text that is not UTF-8 gets RE2's answer.
TEST(RegexPositions, TextsThatAreNotUtf8AnswerAsRe2) {
  text::RegexDfa::BuildCost cost;
  const char* const pattern = "[ab]*a[ab]{20}\\W";
  const auto form = text::RegexSearch::on_automaton(pattern, cost);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->kind(), Kind::kPositions);
  const std::string ab = "a" + times(20, 'b');
  for (const std::string& t : {ab + "\xff", "\xff" + ab + "c", ab + "\xc3", "x\xed\xa0\x80" + ab + "!"}) {
    EXPECT_EQ(form->search(t), RE2::PartialMatch(t, RE2(pattern))) << t;
  }
}

// Past kMaxPositions positions, or a step past kMaxStepWords words, a
// pattern takes neither form and is left to RE2.
TEST(RegexPositions, ManyPositionsOrWideStepsStayOnRe2) {
  for (const char* pattern : {"[ab]*a[ab]{1000}[ab]{100}c", "(?:a[ab]{3}|b|c[ab]{2}){1,100}x"}) {
    ASSERT_TRUE(RE2(pattern).ok()) << pattern;
    text::RegexDfa::BuildCost cost;
    EXPECT_FALSE(text::RegexSearch::on_automaton(pattern, cost)) << pattern;
    EXPECT_LE(cost.work, 3 * text::kMaxDfaBuildWork) << pattern;
  }
  const auto positions = positions_of("[ab]*a[ab]{1000}c");
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->positions(), 1003u);
  EXPECT_LE(positions->step_words(), text::kMaxStepWords);
}

}  // namespace
