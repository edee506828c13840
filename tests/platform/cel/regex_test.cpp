// Patterns that need no automaton answer exactly as RE2 does.
#include "platform/cel/regex.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/cel/cel.h"
#include "platform/cel/env.h"
#include "platform/text/digits.h"
#include "platform/text/regex_size.h"

namespace cel = vesnar::platform::cel;
namespace text = vesnar::platform::text;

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
      {"\\bneedle", Kind::kDfa},
      {"(?m)^needle", Kind::kRe2},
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

// The estimate a pattern is charged, asked or summed.
std::uint64_t estimate(const std::string& pattern, text::ClassQuestions questions) {
  return text::re2_program_estimate(pattern, cel::kMaxRegexProgram, text::Captures::kKept, questions);
}

// Under an allowance, a pattern compiles while its estimated program fits
// what is left; the one that passes it is refused and named, and later
// ones that fit still compile. Each text compiles once, refused or not,
// and every call site gets the same pattern.
TEST(CelPatternAllowance, RefusesThePatternPastItsInstructions) {
  const std::vector<std::string> patterns = {"a.{200}b", "^\\p{Greek}{1,30}x$", "c.{300}d", "e.{20}f"};
  std::vector<std::uint64_t> sizes;
  for (const auto& pattern : patterns) sizes.push_back(estimate(pattern, text::ClassQuestions::kAsked));
  ASSERT_GT(sizes[2], sizes[3]);
  const std::uint64_t limit = sizes[0] + sizes[1] + sizes[3];
  // No automaton builds: every pattern takes RE2's program.
  cel::PatternAllowance allowance({limit, 128, 0});
  std::vector<std::shared_ptr<const cel::Regex>> compiled;
  {
    const cel::PatternAllowance::Scope scope(allowance);
    EXPECT_EQ(cel::PatternAllowance::current(), &allowance);
    for (const auto& pattern : patterns) compiled.push_back(*cel::compile_regex(pattern));
    const std::string refusal = "pattern \"c.{300}d\" would compile the package's patterns to more than the limit of " +
                                text::group_digits(limit) +
                                " instructions in all (a count writes its atom out that many times)";
    EXPECT_EQ(compiled[2]->error, refusal);
    EXPECT_FALSE(compiled[2]->form);
    EXPECT_EQ(allowance.take_refused(), refusal);
    EXPECT_EQ(allowance.take_refused(), std::nullopt);
    for (const std::size_t i : {0, 1, 3}) EXPECT_TRUE(compiled[i]->ok()) << patterns[i];
    for (std::size_t i = 0; i < patterns.size(); ++i) EXPECT_EQ(*cel::compile_regex(patterns[i]), compiled[i]);
    EXPECT_EQ(allowance.take_refused(), refusal);
  }
  EXPECT_EQ(cel::PatternAllowance::current(), nullptr);
  // Outside it, the same pattern compiles as before.
  EXPECT_TRUE((*cel::compile_regex(patterns[2]))->ok());
}

// Once its questions are spent, a pattern is estimated by summing its
// classes' members, and charged that: the second pattern fits when it may
// ask RE2 about its class, and not when the first took the questions.
TEST(CelPatternAllowance, ClassQuestionsRunOut) {
  const std::string first = "[\\p{L}\\p{N}]{40}x";
  const std::string second = "[\\p{L}\\p{N}]{40}y";
  ASSERT_LT(estimate(second, text::ClassQuestions::kAsked), estimate(second, text::ClassQuestions::kSummed));
  const std::uint64_t limit = estimate(first, text::ClassQuestions::kAsked) + estimate(second, text::ClassQuestions::kAsked);
  const std::uint64_t per_scan = text::kClassQuestionsPerScan;
  for (const std::uint64_t questions : {per_scan, per_scan + 1}) {
    cel::PatternAllowance allowance({limit, questions, 0});
    const cel::PatternAllowance::Scope scope(allowance);
    EXPECT_TRUE((*cel::compile_regex(first))->ok());
    const bool asked = questions - 1 >= per_scan;
    EXPECT_EQ((*cel::compile_regex(second))->ok(), asked) << questions;
  }
}

// Automaton builds are tried while their steps last: the pattern whose
// build spends them still gets its automaton, later ones take RE2's
// program and are charged its instructions.
TEST(CelPatternAllowance, AutomatonBuildsStopWhenTheirStepsAreSpent) {
  using Kind = text::RegexSearch::Kind;
  const std::vector<std::string> patterns = {"^[a-z]+@[a-z]+(?:\\.[a-z]+)+$", "x[0-9]{3}y", "x[0-9]{4}y"};
  cel::PatternAllowance allowance({cel::kPackagePatternLimits.instructions, 128, 1});
  const cel::PatternAllowance::Scope scope(allowance);
  std::vector<std::shared_ptr<const cel::Regex>> compiled;
  for (const auto& pattern : patterns) compiled.push_back(*cel::compile_regex(pattern));
  for (const auto& regex : compiled) ASSERT_TRUE(regex->ok()) << regex->pattern << ": " << regex->error;
  EXPECT_EQ(compiled[0]->form->kind(), Kind::kDfa);
  EXPECT_EQ(compiled[1]->form->kind(), Kind::kRe2);
  EXPECT_EQ(compiled[2]->form->kind(), Kind::kRe2);
  const bool found[] = {false, true, false};
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    EXPECT_EQ(compiled[i]->form->search("ab x123y cd.e"), found[i]) << patterns[i];
  }
  EXPECT_TRUE(compiled[0]->form->search("ab@cd.e"));
  EXPECT_EQ(allowance.take_refused(), std::nullopt);
}

// Constant pattern texts a call may be given, wherever they stand (a
// literal list or map a comprehension walks, nested lists, a conditional's
// branches, beside values only the evaluation knows), are compiled when the
// call is planned, under the allowance in force: the list's pattern past
// it is refused there, and named. Evaluating then compiles none of them.
TEST(CelPatternAllowance, ConstantPatternsAreCompiledWhenPlanned) {
  const std::string heavy = "(a|b)*a(a|b){10}c1";
  const std::string refusal = "pattern \"" + heavy +
                              "\" would compile the package's patterns to more than the limit of 1 instructions in "
                              "all (a count writes its atom out that many times)";
  struct Case {
    std::string expression;
    const char* result;
  };
  const Case cases[] = {
      {"['z', '" + heavy + "'].all(p, !matches(a, p))", "false"},
      {"['z', '" + heavy + "'].exists(p, a.matches(p))", "true"},
      {"{'" + heavy + "': 1}.exists(p, a.matches(p))", "true"},
      {"[['y'], ['" + heavy + "']].exists(l, l.exists(p, a.matches(p)))", "true"},
      {"[0, 1].exists(i, a.matches(i == 0 ? 'z' : '" + heavy + "'))", "true"},
      {"[b, '" + heavy + "'].exists(p, a.matches(p))", "true"},
  };
  const cel::Value a = cel::Value::string("xbabaababababc1");
  const cel::Value b = cel::Value::string("q");
  for (const Case& c : cases) {
    auto ast = cel::parse(c.expression);
    ASSERT_TRUE(ast.has_value()) << c.expression;
    {
      // No automaton and one instruction: the heavy pattern is refused.
      cel::PatternAllowance allowance({1, 0, 0});
      const cel::PatternAllowance::Scope scope(allowance);
      cel::plan(**ast, cel::Environment::standard());
      EXPECT_EQ(allowance.take_refused(), refusal) << c.expression;
    }
    const cel::Program program = cel::plan(**ast, cel::Environment::standard());
    cel::Activation roots;
    roots.bind("a", a);
    roots.bind("b", b);
    cel::EvalBudget budget;
    EXPECT_EQ(cel::debug_string(program.evaluate(roots, budget)), c.result) << c.expression;
    // The heavy pattern's compile alone would cost a million steps.
    EXPECT_LT(cel::EvalLimits{}.max_steps - budget.steps_left, 5'000u) << c.expression;
  }
}

// Twenty honest Unicode name, e-mail and slug patterns fit a package's
// allowance, each asking RE2 about its classes.
TEST(CelPatternAllowance, HonestPatternsFitAPackage) {
  const char* const kPatterns[] = {
      R"(^\p{Lu}\p{Ll}{1,63}$)",
      R"(^[\p{L}\p{M}][\p{L}\p{M}' .-]{0,99}$)",
      R"(^\p{L}+(?:[' -]\p{L}+)*$)",
      R"(^[\p{Lu}][\p{L}\p{M}'-]{0,62}(?: [\p{Lu}][\p{L}\p{M}'-]{0,62}){0,3}$)",
      R"(^(?:\p{Lu}\.\s?){1,3}\p{Lu}\p{Ll}+$)",
      R"(^[\p{L}\p{M}\p{Zs}'.-]{2,80}$)",
      R"(^\p{Han}{1,8}$)",
      R"(^[\p{Cyrillic}\s-]{2,64}$)",
      R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$)",
      R"(^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)",
      R"(^[\p{L}\p{N}._%+-]{1,64}@[\p{L}\p{N}-]{1,63}(?:\.[\p{L}\p{N}-]{1,63}){1,4}$)",
      R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)",
      R"(@example\.(?:com|org)$)",
      R"(^[\p{L}\p{N}._-]{1,64}@corp\.example$)",
      R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)",
      R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)",
      R"(^[\p{Ll}\p{N}]+(?:-[\p{Ll}\p{N}]+)*$)",
      R"(^[\p{L}\p{N}]+(?:[-_][\p{L}\p{N}]+){0,15}$)",
      R"(^[a-z][a-z0-9_]{2,31}$)",
      R"(^(?:[\p{Ll}\p{Lo}\p{N}]{1,32}/)*[\p{Ll}\p{Lo}\p{N}-]{1,64}$)",
  };
  cel::PatternAllowance allowance(cel::kPackagePatternLimits);
  const cel::PatternAllowance::Scope scope(allowance);
  for (const char* pattern : kPatterns) {
    const auto compiled = *cel::compile_regex(pattern);
    EXPECT_TRUE(compiled->ok()) << pattern << ": " << compiled->error;
  }
  EXPECT_EQ(allowance.take_refused(), std::nullopt);
}

}  // namespace

namespace {

// A search's charge stands between the slowest run measured for its form
// (bench/regex.cpp on this machine under load, 10 ns a step) and ten times
// that: the automaton 7 ns a byte and 0.3 us a call at worst, a literal
// 5 ns a byte (near matches everywhere), the simulation of positions by the
// words of its step (13 ns a byte at 6 words, 20 at 16, 50 at 66, 610 at
// 506), RE2 140 ns a state and 80 ns a live position a byte (its automaton
// building a state at every byte), the width as regex_size.h counts it
// ("(?m)" keeps a pattern on RE2).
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
      {"[ab]*a[ab]{20}c", Kind::kPositions, 300, 13},
      {"a\\p{L}{200}#", Kind::kPositions, 300, 20},
      {"^https?://(?:www\\.)?[-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b(?:[-a-zA-Z0-9()@:%_\\+.~#?&/=]*)$",
       Kind::kDfa, 300, 7},
      {"[ab]*a[ab]{1000}c", Kind::kPositions, 300, 50},
      {"(?:a[ab]{3}|b){1,60}x", Kind::kPositions, 300, 610},
      {"(?m)[ab]*a[ab]{20}c", Kind::kRe2, 2000, 140 + 80 * 23},
      {"(?m)^u-|a\\p{L}{20}#", Kind::kRe2, 2000, 140 + 80 * 45},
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
  auto email = cel::compile_regex("^[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,253}\\.[a-zA-Z]{2,63}$");
  ASSERT_TRUE(email.has_value() && (*email)->ok());
  EXPECT_EQ((*email)->form->kind(), Kind::kDfa);
  EXPECT_EQ((*email)->form->steps(1 << 20), (*email)->form->steps(4 * (64 + 1 + 253 + 1 + 63 + 1)));
}

// A pattern given at evaluation is charged its compile, each part by its
// counts (platform/text/regex_compile.h), between the slowest compile
// measured for it (bench/regex.cpp, BM_SlowestCompile, on this machine
// under load, its classes new to the process) and ten times that: small
// automata, automata near and past their bound of states, nested and long
// counts, Unicode and folded classes, a long alternation.
TEST(CelRegex, CompileChargesStandBetweenTheSlowestCompileAndTenTimesIt) {
  std::string folded = "(?i)";
  for (int i = 0; i < 40; ++i) folded += "[\\p{Greek}\\p{Lu}]";
  std::string words = "^(?:";
  for (int k = 0; k < 60; ++k) words += (k ? "|w" : "w") + std::to_string(k) + "x";
  words += ")$";
  struct Case {
    std::string pattern;
    double slowest_us;
  };
  const Case cases[] = {
      {"(a|b)*a(a|b){10}c1", 9'000},
      {"(a|b)*a(a|b){12}c1", 10'500},
      {"[ab]*a[ab]{20}c", 2'440},
      {"((a{1,10}){1,10}){1,10}b", 1'160},
      {"x[a-z]{1,1000}y", 4'470},
      {"(?i)[a-f][0-9]{1,40}x", 233},
      {"a.c", 65},
      {"^[\\p{L}\\p{N}\\x{4e00}]+$", 15'000},
      {folded, 13'000},
      {words, 557},
  };
  auto ast = cel::parse("matches('', b)");
  ASSERT_TRUE(ast.has_value());
  const cel::Program program = cel::plan(**ast, cel::Environment::standard());
  for (const Case& c : cases) {
    const cel::Value pattern = cel::Value::string(c.pattern);
    cel::Activation roots;
    roots.bind("b", pattern);
    cel::EvalBudget budget;
    EXPECT_EQ(cel::debug_string(program.evaluate(roots, budget)), "false") << c.pattern;
    // Less the call's own steps and its search's.
    const auto compiled = cel::compile_regex(c.pattern);
    ASSERT_TRUE(compiled.has_value() && (*compiled)->ok()) << c.pattern;
    const std::uint64_t charged =
        cel::EvalLimits{}.max_steps - budget.steps_left - program.fixed_cost() - (*compiled)->form->steps(0);
    const double charged_us = static_cast<double>(charged) * 10 / 1000;
    EXPECT_GE(charged_us, c.slowest_us) << c.pattern;
    EXPECT_LE(charged_us, 10 * c.slowest_us) << c.pattern;
  }
}

}  // namespace
