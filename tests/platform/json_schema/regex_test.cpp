// "pattern" matching: the small matcher for anchored class sequences must
// agree with RE2 on every text, and constructs RE2 cannot run are refused
// with a clear reason.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/regex.h"
#include "platform/text/digits.h"
#include "platform/text/regex_size.h"

namespace regex = vesnar::platform::json_schema::regex;

namespace {

const char* const kPatterns[] = {
    "^[a-z][a-z0-9_]{2,31}$", "^[A-Z]{3}$",  "^[a-z0-9-]+$", "^\\+[0-9]{7,15}$", "^[0-9]+\\.[0-9]+\\.[0-9]+$",
    "^ab?c*$",                "^a{2,}$",     "^\\d\\w*",      "^[-a]x?$",          "^[a-c-]{0,2}z",
    "^a*a$",                  "^[ab]*b$",    "^x{0}y$",       "^a+b*$",            "^$",
    "ab",                     "^gold",       "plan$",         "^EUR$",             "",
    "\xc3\xa9",
};

const char* const kTexts[] = {
    "",       "a",           "abc",      "gold_plan", "Gold_plan", "EUR",   "EURO",   "eu-west", "+4930123456",
    "+49",    "2.4.1",       "2.4",      "1..2",      "ac",        "abcc",  "abbc",   "aa",      "aaa",
    "9x_",    "x9",          "-x",       "-",         "abz",       "c-z",   "zzz",    "b",       "ab",
    "y",      "xy",          "aab",      "\xc3\xa9",  "gold\n",    "\n",    "a\xc3\xa9", "9",    "ba",
};

// Literal patterns, found as text, and the anchored ASCII shapes of the
// table matcher answer as RE2 does.
TEST(Pattern, FormsWithoutAnAutomatonAgreeWithRe2) {
  for (const char* p : kPatterns) {
    auto fast = regex::Pattern::compile(p);
    auto slow = regex::Pattern::compile_re2(p);
    ASSERT_TRUE(fast.has_value()) << p;
    ASSERT_TRUE(slow.has_value()) << p;
    ASSERT_TRUE((*slow)->uses_re2());
    for (const char* t : kTexts) {
      EXPECT_EQ((*fast)->search(t), (*slow)->search(t)) << "pattern " << p << " text \"" << t << "\"";
    }
  }
}

TEST(Pattern, AmbiguousOrComplexPatternsTakeAnAutomaton) {
  // A greedy reading of these could be wrong, or they use groups, dots, lazy
  // counts or operators with no "^": their automaton is built in full, or,
  // past its bounds, they run on the simulation of their positions, and
  // past that on RE2.
  using Kind = vesnar::platform::text::RegexSearch::Kind;
  for (const char* p : {"^a*a$", "^[ab]*b$", "^(a|b)+$", "^a.c$", "ab+c", "^a{1,2}?$", "^[^a]$"}) {
    auto compiled = regex::Pattern::compile(p);
    ASSERT_TRUE(compiled.has_value()) << p;
    EXPECT_EQ((*compiled)->kind(), Kind::kDfa) << p;
  }
  EXPECT_EQ(regex::Pattern::compile("[ab]*a[ab]{20}c").value()->kind(), Kind::kPositions);
  EXPECT_TRUE(regex::Pattern::compile("[ab]*a[ab]{1000}[ab]{100}c").value()->uses_re2());
  EXPECT_EQ(regex::Pattern::compile("^[a-z]+$").value()->kind(), Kind::kSimple);
  EXPECT_EQ(regex::Pattern::compile("abc").value()->kind(), Kind::kText);
}

// ECMA-262 reads a count written with leading zeros as the count, where RE2
// reads it as text: every form of a schema's pattern reads the count, on
// random patterns of counts written with and without them.
TEST(Pattern, CountsWithLeadingZerosAreCounts) {
  static const char* const kAtoms[] = {"a", "b", "[ab]", "(a|b)", "\\d", "[^a]", "."};
  static const char* const kChars[] = {"a", "b", "1", "{", "}", "0", ","};
  std::mt19937 rng(46);
  for (int i = 0; i < 400; ++i) {
    std::string zeros = rng() % 2 ? "^" : "";
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      const std::string atom = kAtoms[rng() % std::size(kAtoms)];
      const unsigned lo = rng() % 3;
      const unsigned hi = lo + rng() % 3;
      const std::string pad(1 + rng() % 2, '0');
      zeros += atom + (rng() % 2 ? fmt::format("{{{}{}}}", pad, lo) : fmt::format("{{{},{}{}}}", lo, pad, hi));
    }
    // The reading ECMA-262 gives: the same counts without their zeros.
    std::string reading;
    for (std::size_t j = 0; j < zeros.size(); ++j) {
      if (zeros[j] == '0' && !reading.empty() && (reading.back() == '{' || reading.back() == ',') && j + 1 < zeros.size() &&
          zeros[j + 1] >= '0' && zeros[j + 1] <= '9') {
        continue;
      }
      reading += zeros[j];
    }
    if (rng() % 2) zeros += "$", reading += "$";
    auto fast = regex::Pattern::compile(zeros);
    auto slow = regex::Pattern::compile_re2(zeros);
    auto expected = regex::Pattern::compile_re2(reading);
    ASSERT_TRUE(fast && slow && expected) << zeros;
    for (int k = 0; k < 30; ++k) {
      std::string t;
      for (std::size_t n = rng() % 8; n > 0; --n) t += kChars[rng() % std::size(kChars)];
      ASSERT_EQ((*fast)->search(t), (*expected)->search(t)) << zeros << " on " << t;
      ASSERT_EQ((*slow)->search(t), (*expected)->search(t)) << zeros << " on " << t;
    }
  }
}

TEST(Pattern, EcmaScriptReadings) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"^\\s$", "\xc2\xa0", true},           // no-break space is white space in ECMA-262
      {"^\\s$", "\xe2\x80\xa8", true},       // line separator too
      {"^\\S$", "\xc2\xa0", false},
      {"^\\d$", "\xd9\xa1", false},          // \d is ASCII only
      {"^\\u00e9$", "\xc3\xa9", true},
      {"^\\uD83D\\uDE00$", "\xf0\x9f\x98\x80", true},
      {"^\\cJ$", "\n", true},
      {"^(?<year>[0-9]{4})$", "2024", true},
      {"^\\p{Letter}+$", "\xc3\xa9t\xc3\xa9", true},
      {"^\\p{L}+$", "123", false},
      {"[]", "a", false},
      {"^[^]$", "x", true},
      {"a$", "a\n", false},  // "$" is the end of the text, not of a line
      {"^a.b$", "a\rb", false},  // "." stops at every line terminator
      {"^a.b$", "a\xe2\x80\xa8" "b", false},
      {"^a.b$", "a\xc3\xa9" "b", true},
      {"^[.]$", ".", true},
  };
  for (const auto& c : cases) {
    auto compiled = regex::Pattern::compile(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error();
    EXPECT_EQ((*compiled)->search(c.text), c.match) << c.pattern;
  }
}

TEST(Pattern, RefusesWhatRe2CannotRun) {
  struct Case {
    const char* pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"(?=a)b", "look-around assertions are not supported"},
      {"(?<!a)b", "look-around assertions are not supported"},
      {"(a)\\1", "back-references are not supported"},
      {"(?<n>a)\\k<n>", "back-references are not supported"},
      {"\\a", "\\a is not a valid escape"},
      {"(?i)abc", "\"(?\" must be followed by \":\", \"=\", \"!\" or \"<\""},
      {"^(abc", "missing ): ^(abc"},
  };
  for (const auto& c : cases) {
    auto compiled = regex::Pattern::compile(c.pattern);
    ASSERT_FALSE(compiled.has_value()) << c.pattern;
    EXPECT_EQ(compiled.error(), c.reason) << c.pattern;
  }
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}

TEST(Pattern, HugePatternsFailInsteadOfExhaustingMemory) {
  std::string long_text(20000, 'a');
  auto too_long = regex::Pattern::compile(long_text);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "pattern is longer than the limit of 16,384 bytes");
}

// RE2 writes counts out and builds every copy of a class before it can
// refuse a program too large: past its budget (some 699,000 instructions)
// "a{1000}" repeated to 8 KiB, 16 KiB of it or of "\p{L}" keep it busy a
// good part of a second before it refuses. A program estimated past the
// limit is refused before RE2 sees the pattern; every size of the honest
// shapes below compiles and matches as before, and so does a pattern RE2
// accepts that the estimate once refused (a class of two properties).
TEST(Pattern, ProgramsPastTheLimitAreRefusedBeforeCompiling) {
  const std::string refusal =
      "pattern would compile to more than the limit of 699,000 instructions (a count writes its atom out that many "
      "times)";
  for (const std::string& hostile :
       {repeated("a{1000}", 8 << 10), repeated("a{1000}", 16 << 10), repeated(".{1000}", 2 << 10),
        repeated(".{1000}", 16 << 10), repeated("\\p{L}", 4 << 10), repeated("\\p{L}", 16 << 10),
        std::string("\\p{L}{1000}"), std::string("((((a{100}){100}){100}){100})")}) {
    auto compiled = regex::Pattern::compile(hostile);
    ASSERT_FALSE(compiled.has_value()) << hostile.substr(0, 40);
    EXPECT_EQ(compiled.error(), refusal) << hostile.substr(0, 40);
  }

  struct Honest {
    std::string pattern;
    std::string match;
    std::string miss;
  };
  std::vector<Honest> honest;
  for (std::size_t count : {10, 100, 1000}) {
    const std::string n = std::to_string(count);
    honest.push_back({"^.{0," + n + "}$", std::string(count, 'x'), std::string(count + 1, 'x')});
    honest.push_back({"^[a-f0-9]{" + n + "}$", std::string(count, 'a'), std::string(count - 1, 'a')});
  }
  for (std::size_t count : {16, 32, 64}) {
    honest.push_back({"^[\\p{L}\\p{N} _-]{1," + std::to_string(count) + "}$", "\xc3\xa9t\xc3\xa9 2",
                      std::string(count + 1, 'e')});
  }
  for (std::size_t bytes : {1 << 10, 8 << 10, 16 << 10}) {
    honest.push_back({"^(" + repeated("plan-a|", bytes - 16) + "gold)$", "gold", "plan-b"});
  }
  honest.push_back({"^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}(\\.json)?$",
                    "123e4567-e89b-12d3-a456-426614174000.json", "123e4567-e89b-12d3-a456-42661417400"});
  honest.push_back({"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}$", "ops@example.org", "ops@"});
  honest.push_back({"^[\\p{L}\\p{M} .'-]{1,85}$", "Jean-Luc O'Neill", "R2-D2"});
  for (const Honest& h : honest) {
    auto compiled = regex::Pattern::compile(h.pattern);
    ASSERT_TRUE(compiled.has_value()) << h.pattern.substr(0, 40) << ": " << compiled.error();
    EXPECT_TRUE((*compiled)->search(h.match)) << h.pattern.substr(0, 40);
    EXPECT_FALSE((*compiled)->search(h.miss)) << h.pattern.substr(0, 40);
  }
}

// The estimate is never below the program RE2 actually compiles, whatever
// the shape: literals, classes and their complements across every UTF-8
// length, properties, counts, nesting, alternation, case folding.
TEST(Pattern, ProgramEstimateIsNeverBelowRe2) {
  const char* const kShapes[] = {
      "a", "abc", "\\x{e9}\\x{20ac}\\x{1f600}", "a{1000}", "((a{10}){10}){10}", "x{2,}", "x{0}", "x*y+z?",
      "(a|bc|def)*", "[]a]", "[^]a]{3}", ".", "(?s).", "\\C", "\\d+\\.\\w*\\s", "\\D\\W\\S",
      "[\\D\\W\\S]", "[[:alpha:]]{10}", "\\Qa.b\\E{5}", "[^a]", "[^\\n\\r\\x{2028}\\x{2029}]{1000}",
      "[^\\x{2028}]", "[^\\x{10400}]", "[^\\x{100}\\x{800}\\x{10000}]", "[^\\x{7f}\\x{7ff}\\x{ffff}]",
      "[^a-z\\x{e9}\\x{3b1}-\\x{3c9}]", "[^\\x{500}-\\x{20000}]", "[\\x{10000}-\\x{10ffff}]{100}",
      "[\\x{0}-\\x{10ffff}]", "[\\x{80}-\\x{10ffff}]", "[\\x{100}-\\x{200}]{10}",
      "[a\\x{80}\\x{100}\\x{800}\\x{1000}\\x{10000}\\x{100000}]",
      "\\p{L}", "\\pL\\pN", "[^\\p{L}]", "\\P{Greek}{3}", "[\\p{L}\\p{N} _-]{1,64}",
      "(?i)[a-z]{1000}", "(?i)k", "(?i:hello)|world", "^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,63}$",
  };
  for (const char* shape : kShapes) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    const RE2 re(shape, options);
    ASSERT_TRUE(re.ok()) << shape << ": " << re.error();
    EXPECT_GE(vesnar::platform::text::re2_program_estimate(shape, 1'000'000),
              static_cast<std::uint64_t>(re.ProgramSize()))
        << shape;
  }
  // Past the limit, the estimate stops at limit + 1.
  EXPECT_EQ(vesnar::platform::text::re2_program_estimate(repeated("a{1000}", 1 << 10), 1000), 1001u);
}

TEST(Pattern, EcmaSyntaxAcceptsWhatRe2Refuses) {
  EXPECT_TRUE(regex::is_ecma_syntax("(?<=a+)b"));
  EXPECT_TRUE(regex::is_ecma_syntax("(?<n>a)\\k<n>"));
  EXPECT_TRUE(regex::is_ecma_syntax("(a)\\1"));
  EXPECT_FALSE(regex::is_ecma_syntax("^(abc]"));
  EXPECT_FALSE(regex::is_ecma_syntax("(?P<n>a)"));
  EXPECT_FALSE(regex::is_ecma_syntax("\\a"));
}

struct SyntaxCase {
  const char* pattern;
  bool valid;
};

void expect_syntax(std::initializer_list<SyntaxCase> cases) {
  for (const SyntaxCase& c : cases) EXPECT_EQ(regex::is_ecma_syntax(c.pattern), c.valid) << c.pattern;
}

// Counted quantifiers are checked for syntax and order, whatever their
// counts: RE2 refuses counts over 1,000 that ECMA-262 allows.
TEST(Pattern, EcmaSyntaxOfCountedQuantifiers) {
  expect_syntax({
      {"a{1000}", true},
      {"a{1001}", true},
      {"(a{100}){100}", true},
      {"a{99999999999999999999}", true},
      {"a{2,}", true},
      {"a{0,0}", true},
      {"a{002,10}", true},
      {"a{2,1}", false},
      {"a{10,9}", false},
      {"a{100000000000000000001,100000000000000000000}", false},
      {"[a{2,1}]", true},  // inside a class the braces are members
      {"a\\{2,1}", true},  // an escaped brace is a literal
      {"a{,5}", true},     // no count: literal braces
      {"a{1", true},
      {"a{1}{2}", false},  // a quantifier quantified
      {"{1}", false},      // nothing to quantify
  });
}

// Unicode property classes are valid when RE2 knows them, wherever they
// stand.
TEST(Pattern, EcmaSyntaxOfPropertyClasses) {
  expect_syntax({
      {"\\p{Lu}+", true},
      {"\\P{Greek}", true},
      {"\\p{Script=Greek}", true},
      {"\\p{Letter}\\p{Lu}\\p{Letter}", true},
      {"\\pL", true},
      {"[\\p{L}\\d_]{1,8}", true},
      {"[\\p{L}-z]", true},
      {"[a-\\p{L}]", false},
      {"\\p{Foo}", false},
      {"\\p{Lu}\\p{Foo}", false},
      {"\\pQ", false},
      {"\\p{Lu", false},
  });
}

// A caller's text is checked in time linear in its length, never compiled:
// "a{1000}" or "\p{Lu}" repeated to 16 KiB took RE2 a good part of a
// second to write out, build and compile, and 200 KiB of "a{1000}" seconds.
// Texts longer than a pattern may be are checked too (a blocklist of
// 17 KiB); texts over the check's own limit are refused unread.
TEST(Pattern, EcmaSyntaxOfHostileTexts) {
  const std::size_t limit = vesnar::platform::json_schema::kMaxPatternBytes;
  const std::size_t check_limit = vesnar::platform::json_schema::kMaxRegexCheckBytes;
  EXPECT_TRUE(regex::is_ecma_syntax(repeated("a{1000}", limit)));
  EXPECT_TRUE(regex::is_ecma_syntax(repeated(".{1000}", limit)));
  EXPECT_TRUE(regex::is_ecma_syntax(repeated("\\p{L}{1000}", limit)));
  EXPECT_TRUE(regex::is_ecma_syntax(repeated("\\p{Lu}", limit)));
  EXPECT_TRUE(regex::is_ecma_syntax(std::string(limit / 2, '(') + std::string(limit / 2, ')')));
  EXPECT_TRUE(regex::is_ecma_syntax(repeated("a{1000}", limit) + "a{1000" + "}"));
  EXPECT_FALSE(regex::is_ecma_syntax(repeated("a{1000}", limit) + "a{2,1}"));

  EXPECT_TRUE(regex::is_ecma_syntax("^(?:" + repeated("blocked-word|", 17 << 10) + "x)$"));
  EXPECT_FALSE(regex::is_ecma_syntax("^(?:" + repeated("blocked-word|", 17 << 10) + "x$"));
  EXPECT_TRUE(regex::is_ecma_syntax(std::string(check_limit, 'a')));
  EXPECT_FALSE(regex::is_ecma_syntax(std::string(check_limit + 1, 'a')));
  EXPECT_FALSE(regex::is_ecma_syntax(repeated("a{1000}", 210 << 10)));
}

}  // namespace

namespace {

namespace js = vesnar::platform::json_schema;
namespace text = vesnar::platform::text;

// A schema's patterns spend the allowance the build is given, shared with
// other builds: the estimate asks RE2 about a class while its questions
// last, automata are built while their steps last, then patterns take
// RE2's program within its instructions, and the one past them fails the
// build, named as the schema wrote it.
TEST(Pattern, SchemaPatternsSpendTheAllowanceGiven) {
  const auto schema = [](const std::vector<std::string>& patterns) {
    js::Value properties = js::Value::object();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      properties["p" + std::to_string(i)] = {{"type", "string"}, {"pattern", patterns[i]}};
    }
    return js::Value{{"type", "object"}, {"properties", properties}};
  };
  const std::string wide = "^[\\p{Greek}\\p{Cyrillic}\\u4e00]+$";
  const std::string translated = "^[\\p{Greek}\\p{Cyrillic}\\x{4e00}]+$";
  const std::uint64_t program = text::re2_program_estimate(translated, js::kMaxPatternProgram, text::Captures::kDropped,
                                                           text::ClassQuestions::kSummed);
  // Questions for one scan, one build of an automaton, then room for one
  // program.
  auto allowance = std::make_shared<text::RegexAllowance>(
      text::RegexAllowance::Limits{program + program / 2, text::kClassQuestionsPerScan, 1});
  js::Options options;
  options.set_pattern_allowance(allowance);

  const auto first = js::Validator::build(schema({wide}), options);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(allowance->left().class_questions, text::kClassQuestionsPerScan - 1u);
  EXPECT_EQ(allowance->left().automaton_steps, 0u);
  EXPECT_EQ(allowance->left().instructions, program + program / 2);
  EXPECT_TRUE((*first)->is_valid(js::Value{{"p0", "\xce\xb1\xd0\x96"}}));

  // The same text in another build counts again: it now takes RE2's
  // program, estimated by summing its class (too few questions are left for
  // a scan).
  const auto second = js::Validator::build(schema({wide}), options);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(allowance->left().class_questions, text::kClassQuestionsPerScan - 1u);
  EXPECT_EQ(allowance->left().instructions, program / 2);
  EXPECT_FALSE((*second)->is_valid(js::Value{{"p0", "a b"}}));

  const std::string other = "^[\\p{Greek}\\p{Cyrillic}\\u4e01]+$";
  const auto third = js::Validator::build(schema({"^[a-z]+$", other}), options);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().display(),
            "invalid schema at #/properties/p1: \"pattern\" \"^[\\\\p{Greek}\\\\p{Cyrillic}\\\\u4e01]+$\" cannot be "
            "used: pattern \"^[\\p{Greek}\\p{Cyrillic}\\u4e01]+$\" would compile the package's patterns to more than "
            "the limit of " +
                text::group_digits(program + program / 2) +
                " instructions in all (a count writes its atom out that many times)");
  // Without an allowance the same schema builds.
  EXPECT_TRUE(js::Validator::build(schema({"^[a-z]+$", other})).has_value());
}

}  // namespace
