#include "expression/functions.h"

#include <gtest/gtest.h>

#include <string>

#include "expression/eval.h"
#include "expression/expression.h"
#include "expression_cases.h"
#include "platform/cel/cel.h"

namespace vesnar::expression {
namespace {

using testing::Case;
using testing::check;
using testing::run;

TEST(AddedFunctions, RegistrationTable) {
  const char* names[] = {"startsWith",     "starts_with",       "prefix",      "endsWith",         "ends_with",
                         "suffix",         "contains",          "matches",     "regex",            "glob",
                         "semver",         "bucket",            "cidr",        "inCidr",           "in_cidr",
                         "present",        "missing",           "path",        "size",             "timeAfter",
                         "time_after",     "timeAtOrAfter",     "time_at_or_after", "timeBefore",  "time_before",
                         "timeAtOrBefore", "time_at_or_before", "timeBetween", "time_between"};
  auto table = eval::added_function_names();
  ASSERT_EQ(table.size(), std::size(names));
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, names[i]);
}

// Operands come from the argument list only: the receiver is ignored,
// missing arguments fail with the argument-count error, extra ones are not
// looked at, and declared types are checked. A literal pattern compiled at
// planning is the second argument whether or not the call has a receiver:
// `s.matches('[')` compiles nothing, `'x'.matches(s, '[')` fails as
// `matches(s, '[')` does.
TEST(AddedFunctions, CallingConvention) {
  const Case cases[] = {
      {"'abc'.contains('b')", "expression evaluation failed: contains expects 2 argument(s), got 1"},
      {"'abc'.startsWith('a')", "expression evaluation failed: startsWith expects 2 argument(s), got 1"},
      {"'abc'.size()", "expression evaluation failed: size expects 1 argument(s), got 0"},
      {"'abc'.matches('[')", "expression evaluation failed: matches expects 2 argument(s), got 1"},
      {"'abc'.glob('[')", "expression evaluation failed: glob expects 2 argument(s), got 1"},
      {"'x'.prefix('abc', 'a')", "true"},
      {"'abc'.regex('abc', '^b')", "false"},
      {"'x'.matches('abc', '[')", "expression evaluation failed: matches: missing ]: ["},
      {"'abc'.glob('abc', '[')",
       "expression evaluation failed: glob: unclosed character class at byte 0 of glob pattern"},
      {"startsWith('abc', 'a', 'ignored', 1)", "true"},
      {"size([1, 2], 'extra')", "2"},
      {"prefix('abc')", "expression evaluation failed: prefix expects 2 argument(s), got 1"},
      {"starts_with(1, 'a')", "expression evaluation failed: no such overload: starts_with(int, string)"},
      {"endsWith('a', b'a')", "expression evaluation failed: no such overload: endsWith(string, bytes)"},
      {"glob('a', 1)", "expression evaluation failed: no such overload: glob(string, int)"},
  };
  check(cases);
}

TEST(AddedFunctions, PrefixesAndSuffixes) {
  const Case cases[] = {
      {"startsWith('abc', 'ab')", "true"},   {"startsWith('abc', 'bc')", "false"},
      {"starts_with('abc', '')", "true"},    {"prefix('', 'a')", "false"},
      {"endsWith('abc', 'bc')", "true"},     {"ends_with('abc', 'ab')", "false"},
      {"suffix('abc', '')", "true"},         {"suffix('h\\u00e9', '\\u00e9')", "true"},
  };
  check(cases);
}

TEST(AddedFunctions, Contains) {
  const Case cases[] = {
      {"contains([1, 2], 2.0)", "true"},
      {"contains([1, 2], 2.5)", "false"},
      {"contains([[1]], [1.0])", "false"},
      {"contains([[1]], [1])", "true"},
      {"contains('abc', '')", "true"},
      {"contains('abc', 'bc')", "true"},
      {"contains('abc', 'x')", "false"},
      {"contains({'a': 1}, 'a')", "false"},
      {"contains(['a', null], null)", "true"},
      {"contains([-1], 18446744073709551615u)", "false"},
      {"contains([1u], 1)", "true"},
      {"contains([-1], -1.0)", "true"},
      {"contains([9007199254740993], 9007199254740992.0)", "false"},
      {"contains([{'a': 1}], {'a': 1})", "true"},
      {"contains([{'a': 1}], {'a': 1.0})", "false"},
      {"contains('abc', 1)", "false"},
      {"contains([1.0 / 0.0], 1)", "expression evaluation failed: contains: double value inf has no JSON form"},
  };
  check(cases);
}

TEST(AddedFunctions, JsonValuesEqualOnNumbers) {
  struct EqCase {
    const char* a;
    const char* b;
    bool equal;
  };
  const EqCase cases[] = {
      {"1", "1", true},
      {"1", "1.0", true},
      {"-1", "-1.0", true},
      {"1", "1.5", false},
      {"0", "-0.0", true},
      {"18446744073709551615", "-1", false},
      {"9223372036854775807", "9223372036854775808.0", false},
      {"-9223372036854775808", "-9223372036854775808.0", true},
      {"1e400", "1", false},
      {"[1]", "[1.0]", false},
      {"\"1\"", "1", false},
  };
  for (const auto& c : cases) {
    // 1e400 is read as a double overflow; skip rows the reader refuses.
    auto a = platform::json::read(c.a);
    auto b = platform::json::read(c.b);
    if (!a || !b) continue;
    EXPECT_EQ(eval::json_values_equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(eval::json_values_equal(*b, *a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(AddedFunctions, RegularExpressions) {
  const Case cases[] = {
      {"matches('abc', 'b')", "true"},
      {"matches('abc', '^b')", "false"},
      {"regex('abc', '^a.c$')", "true"},
      {"matches('h\\u00e9llo', '^h.llo$')", "true"},
      {"regex('abc', '[')", "expression evaluation failed: matches: missing ]: ["},
      {"matches('abc', context.p)", "expression evaluation failed: matches: missing ]: ["},
      {"matches('abc', '(?=a)')", "expression evaluation failed: matches: invalid perl operator: (?="},
      {"matches(context.s, 'b+')", "true"},
  };
  check(cases, R"({"p": "[", "s": "abbbc"})");
}

TEST(AddedFunctions, Globs) {
  const Case cases[] = {
      {"glob('a/b', 'a*')", "true"},
      {"glob('abc', 'AB*')", "false"},
      {"glob('abc', 'a?c')", "true"},
      {"glob('abc', '[!a]bc')", "false"},
      {"glob('abc', '[')", "expression evaluation failed: glob: unclosed character class at byte 0 of glob pattern"},
      {"glob('abc', context.p)", "expression evaluation failed: glob: unclosed character class at byte 0 of glob pattern"},
  };
  check(cases, R"({"p": "["})");
}

TEST(AddedFunctions, SemanticVersions) {
  const Case cases[] = {
      {"semver('1.4.0', '>=1.2, <2')", "true"},
      {"semver('2.0.0', '>=1.2, <2')", "false"},
      {"semver('1.3.0-beta', '>=1.2.0')", "false"},
      {"semver('1.3.0-beta', '>=1.3.0-alpha')", "true"},
      {"semver('v1.4.0', '>=1')",
       "expression evaluation failed: semver: invalid semantic version \"v1.4.0\": expected a major version number "
       "at byte 0"},
      // The version is parsed first.
      {"semver('bad', 'worse')",
       "expression evaluation failed: semver: invalid semantic version \"bad\": expected a major version number at "
       "byte 0"},
      {"semver('1.0.0', '>>1')",
       "expression evaluation failed: semver: invalid version requirement \">>1\": expected a major version number "
       "at byte 1"},
  };
  check(cases);
}

TEST(AddedFunctions, JsonPointers) {
  const Case cases[] = {
      {"present({'a': null}, '/a')", "true"},
      {"present({'a': 1}, 'a')", "false"},
      {"present({'a': 1}, '')", "true"},
      {"missing({'a': 1}, '/b')", "true"},
      {"missing({'a': [1]}, '/a/0')", "false"},
      {"missing({'a': [1]}, '/a/01')", "true"},
      {"present({'a/b': {'~': 1}}, '/a~1b/~0')", "true"},
      {"path({'a': [5, 6]}, '/a/1')", "6"},
      {"path({'a': [5, 6]}, '/a/1') == 6", "true"},
      {"path(context, '/user/tier')", "\"gold\""},
      {"path({}, '/x')", "expression evaluation failed: path: did not find JSON Pointer: /x"},
      {"present(1.0 / 0.0, '')", "expression evaluation failed: present: double value inf has no JSON form"},
      {"missing(1.0 / 0.0, '')", "expression evaluation failed: missing: double value inf has no JSON form"},
      {"present({}, 1)", "expression evaluation failed: no such overload: present(map, int)"},
  };
  check(cases, R"({"user": {"tier": "gold"}})");
}

TEST(AddedFunctions, Size) {
  const Case cases[] = {
      {"size('h\\u00e9llo')", "5"},
      {"size('\\U0001F600')", "1"},
      {"size('')", "0"},
      {"size([1, 2])", "2"},
      {"size({'a': 1})", "1"},
      {"size(context.m)", "2"},
      {"size(3)", "expression evaluation failed: size: requires an array, object, or string"},
      {"size(null)", "expression evaluation failed: size: requires an array, object, or string"},
      {"size(true)", "expression evaluation failed: size: requires an array, object, or string"},
      {"size([1, 2]) == 2", "true"},
      {"size([1.0 / 0.0])", "expression evaluation failed: size: double value inf has no JSON form"},
      {"size({1: 'a', '1': 'b'})", "expression evaluation failed: size: duplicate member name: 1"},
      {"size([{'a': [-1.0 / 0.0]}])", "expression evaluation failed: size: double value -inf has no JSON form"},
  };
  check(cases, R"({"m": {"x": 1, "y": [1, 2, 3]}})");
}

// A list or map is counted without building its JSON form: 4096 lists
// sharing one of 4096 items have a form too large to build, and a size.
TEST(AddedFunctions, SizeOfSharedValues) {
  std::string items;
  for (int i = 0; i < 4096; ++i) items += (i == 0 ? "" : ",") + std::to_string(i);
  const Case cases[] = {
      {"size(context.l.map(x, context.l))", "4096"},
      {"size(context.l.map(x, {'all': context.l}))", "4096"},
  };
  check(cases, R"({"l": [)" + items + "]}");
}

// What a function scans of its operands is charged to the evaluation: over
// a text of 1 MiB (`t`; 64 KiB, `s`, for a regular expression, whose search
// is charged every instruction of its program at every byte) and a pattern
// of 20,000 bytes (`p`), each call
// costs more than a budget of 10,000 steps holds, while the interpreter
// counts it as one call; the whole budget of one evaluation pays for it.
TEST(AddedFunctions, ChargeWhatTheyScan) {
  namespace cel = platform::cel;
  const cel::Value text = cel::Value::string(std::string(1 << 20, 'a'));
  const cel::Value short_text = cel::Value::string(std::string(1 << 16, 'a'));
  const cel::Value pattern = cel::Value::string(std::string(20'000, 'a'));
  const auto evaluate = [&](const std::string& source, const cel::EvalLimits& limits) {
    cel::Activation roots;
    roots.bind("t", text);
    roots.bind("s", short_text);
    roots.bind("p", pattern);
    const cel::Value result = cel::plan(*cel::parse(source).value(), eval::environment()).evaluate(roots, limits);
    return result.is_error() ? result.as_error().text() : cel::debug_string(result);
  };
  const char* sources[] = {
      "contains(t, 'b')",      "contains(t, t)",         "contains([t], t)",       "startsWith(t, t)",
      "endsWith(t, t)",        "size(t)",                "matches(s, 'a+b')",      "matches('a', p)",
      "glob(t, '*b')",         "semver(t, '1')",         "timeAfter(t, t)",        "timeBetween('x', 'y', t)",
      "cidr('1.2.3.4', [t])",  "cidr(t, '1.0.0.0/8')",   "present({}, t)",         "path([t], '/0')",
      "bucket(t, 's', 0, 1)",  "bucket('u', t, 0, 1)",
  };
  for (const char* source : sources) {
    EXPECT_EQ(evaluate(source, cel::EvalLimits{.max_steps = 10'000}),
              "evaluation step limit of 10,000 steps per evaluation reached")
        << source;
    EXPECT_NE(evaluate(source, cel::EvalLimits{}), "evaluation step limit of 8,000,000 steps per evaluation reached")
        << source;
  }
}

}  // namespace
}  // namespace vesnar::expression
