// Patterns that need no automaton answer exactly as RE2 does.
#include "platform/cel/regex.h"

#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace cel = vesnar::platform::cel;

namespace {

// A literal text, maybe anchored, is found as text; the anchored ASCII shape
// runs on the table matcher; a pattern whose automaton is small on that
// automaton; everything else on RE2, which also refuses what it refuses
// ("\_": RE2 escapes no word character). On every text each form answers
// as RE2 searching the pattern itself.
TEST(CelRegex, FormsWithoutAnAutomatonAnswerAsRe2) {
  using Kind = vesnar::platform::text::RegexSearch::Kind;
  struct Case {
    const char* pattern;
    Kind kind;
  };
  const Case cases[] = {
      {"needle", Kind::kText},
      {"", Kind::kText},
      {"\xc3\xa9-\xc3\xbc", Kind::kText},
      {"^pre", Kind::kPrefix},
      {"post$", Kind::kSuffix},
      {"^whole$", Kind::kWhole},
      {"^$", Kind::kWhole},
      {"^value 4[0-9]* 0$", Kind::kSimple},
      {"^[a-z][a-z0-9_]{2,31}$", Kind::kSimple},
      {"^\\d+\\.\\w?", Kind::kSimple},
      {"^[\\]-]+$", Kind::kSimple},
      {"^\\_$", Kind::kRe2},
      {"a.c", Kind::kDfa},
      {"^a*a$", Kind::kDfa},
      {"(?i)^needle", Kind::kDfa},
      {"\\bneedle", Kind::kRe2},
      {"^a{01}$", Kind::kDfa},
  };
  const char* const kTexts[] = {"",          "needle",    "xneedlex", "NEEDLE",    "pre",       "prefix", "xpre",
                                "post",      "xpost",     "postx",    "whole",     "whole\n",   "wholex", "value 412 0",
                                "value 4 0", "value 41a 0", "value 4120", "abc",      "a_b",       "1.x",    "12.",
                                "\xc3\xa9-\xc3\xbc", "]-]",  "_",        "aaa",       "a.c",    "a{01}",
                                "a",         "a needle"};
  for (const Case& c : cases) {
    auto compiled = cel::compile_regex(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    const cel::Regex& regex = **compiled;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(c.pattern, options);
    EXPECT_EQ(regex.ok(), re.ok()) << c.pattern;
    if (!re.ok()) {
      EXPECT_EQ(regex.error, re.error()) << c.pattern;
      continue;
    }
    EXPECT_EQ(regex.form->kind(), c.kind) << c.pattern;
    for (const char* text : kTexts) {
      EXPECT_EQ(cel::regex_search(text, regex).as_bool(), RE2::PartialMatch(text, re)) << c.pattern << " on " << text;
    }
  }
}

}  // namespace

namespace {

// A search's charge stands between the slowest run measured for its form
// (bench/regex.cpp on this machine under load, 10 ns a step) and ten times
// that: the automaton 7 ns a byte and 0.3 us a call at worst, a literal
// 5 ns a byte (near matches everywhere), RE2 140 ns a state and 80 ns a
// live position a byte (its automaton building a state at every byte), the
// width as regex_size.h counts it.
TEST(CelRegex, ChargesStandBetweenTheSlowestRunAndTenTimesIt) {
  using Kind = vesnar::platform::text::RegexSearch::Kind;
  struct Case {
    const char* pattern;
    Kind kind;
    double fixed_ns;
    double ns_per_byte;
  };
  const Case cases[] = {
      {"needle-not-there", Kind::kText, 10, 5},
      {"^[^<>]*$", Kind::kDfa, 300, 7},
      {"(?i)(bot|crawler|spider|slurp)", Kind::kDfa, 300, 7},
      {"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$", Kind::kDfa, 300, 7},
      {"[\\p{L}\\p{N}]+x", Kind::kDfa, 300, 7},
      {"[ab]*a[ab]{20}c", Kind::kRe2, 2000, 140 + 80 * 23},
      {"^u-|a\\p{L}{20}#", Kind::kRe2, 2000, 140 + 80 * 22},
  };
  for (const Case& c : cases) {
    auto compiled = cel::compile_regex(c.pattern);
    ASSERT_TRUE(compiled.has_value() && (*compiled)->ok()) << c.pattern;
    const auto& form = *(*compiled)->form;
    EXPECT_EQ(form.kind(), c.kind) << c.pattern;
    for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{20}, std::uint64_t{1} << 10, std::uint64_t{1} << 20}) {
      const double charged_ns = static_cast<double>(form.steps(bytes)) * 10;
      const double slowest_ns = c.fixed_ns + c.ns_per_byte * static_cast<double>(bytes);
      EXPECT_GE(charged_ns, slowest_ns) << c.pattern << " over " << bytes;
      EXPECT_LE(charged_ns, 10 * slowest_ns) << c.pattern << " over " << bytes;
    }
  }
  // Anchored with bounded matches, a search reads a bounded prefix and is
  // charged for it whatever the text's length.
  auto prefix = cel::compile_regex("(?i)^pro");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ((*prefix)->form->steps(1 << 20), (*prefix)->form->steps(12));
}

}  // namespace
