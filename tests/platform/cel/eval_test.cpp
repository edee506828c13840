// Evaluation: the standard library, CEL's error rules, environments,
// activations and limits.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cel/cel.h"
#include "platform/text/digits.h"

namespace cel = vesnar::platform::cel;
namespace text = vesnar::platform::text;

namespace {

// Each test gives CEL text to cel::parse, turns the tree into a program with cel::plan under an
// environment, evaluates it, and compares the result with one written out by hand, usually as its
// debug_string. The two run helpers do this for a single evaluation. Tests that reuse a program,
// pass roots by position or share a budget call plan and evaluate themselves. An evaluation
// failure comes back as an error Value, so tables can list failures next to successes. Inputs come
// from the environment (functions and declared names), the activation (root values) and the
// limits; the step tests measure costs with steps_of and compare differences, not absolute counts.
cel::Value run(std::string_view text, const cel::Environment& env, const cel::Activation& roots = {},
               const cel::EvalLimits& limits = {}) {
  auto ast = cel::parse(text);
  EXPECT_TRUE(ast.has_value()) << text << ": " << (ast ? "" : ast.error().text);
  // EXPECT_TRUE above records a failed parse but does not leave the function, and ASSERT_TRUE
  // cannot be used in a function that returns a value. This return is what keeps the next line
  // from dereferencing an absent tree.
  if (!ast) return cel::Value();
  // Both the tree and the program are gone when the caller looks at the result, so the returned
  // Value has to stand on its own.
  return cel::plan(**ast, env).evaluate(roots, limits);
}

// Covers the cases that need no roots, no limits and no functions beyond the standard ones.
cel::Value run(std::string_view text) { return run(text, cel::Environment::standard()); }

// Builds a string-keyed map value. The result of from_entries is dereferenced without a check, so
// the member names in one call must be distinct; an empty list gives an empty map.
cel::Value object(std::initializer_list<std::pair<const char*, cel::Value>> members) {
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  // The elements of an initializer_list are const, so each member value is copied into the entry,
  // not moved.
  for (const auto& [k, v] : members) entries.emplace_back(cel::Value::string(k), v);
  return cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr));
}

// Values ----------------------------------------------------------------------------

TEST(CelEval, Values) {
  // Some results depend on a convention. Division truncates toward zero, so 7 / -2 is -3, and a
  // remainder takes the sign of the dividend, so -7 % 3 is -1. getDayOfYear counts from zero: 31
  // days of January and 29 of February put 1 March 2024 at 60. getMinutes on a duration gives the
  // whole length in minutes, 3723 / 60 = 62, not the minutes within the hour.
  struct Case {
    // A doubled backslash here is one backslash in the CEL text. b'h\\xc3\\xa9' therefore reaches
    // the parser as escapes and makes three bytes, although the same text as a string would count
    // two code points.
    const char* text;
    const char* result;  // debug_string of the result
  } cases[] = {
      // Arithmetic at the edges of int and uint.
      {"9223372036854775807 - 1 + 1", "9223372036854775807"},
      {"-9223372036854775808 + 0", "-9223372036854775808"},
      {"18446744073709551615u - 1u", "18446744073709551614u"},
      {"7 / -2", "-3"},
      {"-7 % 3", "-1"},
      {"1.0 / 0.0", "inf"},
      {"'ab' + 'c'", "\"abc\""},
      {"b'a' + b'b'", "b\"ab\""},
      {"[1] + [2.5]", "[1, 2.5]"},
      // Numbers compare by value across kinds.
      {"1 == 1u", "true"},
      {"1u == 1.0", "true"},
      {"-1 < 0u", "true"},
      {"2.5 > 2", "true"},
      {"18446744073709551615u > 9223372036854775807", "true"},
      {"1 in [1u, 2u]", "true"},
      {"{1: 'a'}[1u]", "\"a\""},
      {"{1u: 'a'}[1.0]", "\"a\""},
      {"[1, 'a'] == [1.0, 'a']", "true"},
      // A NaN equals nothing, inside a list or map compared with itself too.
      {"[[double('NaN')]].all(x, x == x)", "false"},
      {"[{'a': double('NaN')}].exists(x, x == x)", "false"},
      {"[[1, {'a': [2]}]].all(x, x == x)", "true"},
      {"{'a': 1} == {'a': 1u}", "true"},
      // Heterogeneous equality is false, not an error.
      {"1 == 'a'", "false"},
      {"null == false", "false"},
      {"[1] != {'a': 1}", "true"},
      // Strings: sizes count code points.
      {"size('héllo')", "5"},
      {"'héllo'.size()", "5"},
      {"size(b'h\\xc3\\xa9')", "3"},
      {"'abc'.contains('')", "true"},
      {"'abc'.startsWith('ab') && 'abc'.endsWith('bc')", "true"},
      {"'hubba'.matches('^h.b+a$')", "true"},
      {"matches('x1', '[0-9]')", "true"},
      // Conversions.
      {"int('-42')", "-42"},
      {"uint(42)", "42u"},
      {"double('1e3')", "1000"},
      {"string(1.5)", "\"1.5\""},
      {"string(b'ok')", "\"ok\""},
      {"bool('false')", "false"},
      {"type(1) == int", "true"},
      {"type(type(1))", "type"},
      {"type(null)", "null_type"},
      {"dyn([1])[0]", "1"},
      // Time.
      {"string(timestamp('2024-02-29T12:00:00+01:00'))", "\"2024-02-29T11:00:00Z\""},
      {"string(timestamp('2024-01-01T00:00:00Z') + duration('1h30m'))", "\"2024-01-01T01:30:00Z\""},
      {"string(duration('-1.5s'))", "\"-1.5s\""},
      {"timestamp('2024-01-01T00:00:00Z') - timestamp('2023-12-31T00:00:00Z') == duration('24h')", "true"},
      {"timestamp('2024-03-01T00:00:00Z').getDayOfYear()", "60"},
      {"timestamp('2024-03-01T00:30:00Z').getHours('-01:00')", "23"},
      {"duration('3723s').getMinutes()", "62"},
      // Collections and macros.
      {"[1, 2, 3].map(x, x * 2)", "[2, 4, 6]"},
      {"[1, 2, 3].map(x, x > 1, x * 10)", "[20, 30]"},
      {"[1, 2, 3, 4].filter(x, x % 2 == 0)", "[2, 4]"},
      {"{'a': 1, 'b': 2}.all(k, k.size() == 1)", "true"},
      {"[1, 2, 3].exists_one(x, x > 2)", "true"},
      {"[[1], [2, 3]].map(l, l.map(x, x + 1))", "[[2], [3, 4]]"},
      {"has({'a': 1}.a) && !has({'a': 1}.b)", "true"},
      {"{'a': {'b': 1}}.a.b", "1"},
      {"[10, 20][1u]", "20"},
      {"size({'a': 1, 'b': 2})", "2"},
      {"'b' in {'a': 1, 'b': 2}", "true"},
  };
  // The expression is streamed into the failure message because every case fails on this same
  // line.
  for (const auto& c : cases) EXPECT_EQ(cel::debug_string(run(c.text)), c.result) << c.text;
}

// A leading "+" is a sign for the string conversions, as in the reference
// implementations; one sign only.
TEST(CelEval, StringConversionsAcceptALeadingPlus) {
  // Two kinds of failure are told apart. Text of the right form whose value does not fit, such as
  // +9223372036854775808, one past the largest int, is out of range; text of the wrong form, such
  // as "+-1" or a sign alone, cannot be converted. A minus sign for uint counts as wrong form. The
  // case with \\062 shows that escapes are resolved first: octal 62 is the character 2, so int
  // receives "+92".
  struct Case {
    const char* text;
    const char* result;  // debug_string of the result
  } cases[] = {
      {"int('+51')", "51"},
      {"int('''+9\\062''')", "92"},
      {"int('+0') == int('-0')", "true"},
      {"int('+9223372036854775807')", "9223372036854775807"},
      {"int('-9223372036854775808')", "-9223372036854775808"},
      {"uint('+5')", "5u"},
      {"uint('+18446744073709551615')", "18446744073709551615u"},
      {"double('+1.5')", "1.5"},
      {"double('+.5')", "0.5"},
      {"double('+1e3')", "1000"},
      {"int('+9223372036854775808')", "error: int out of range"},
      {"uint('+18446744073709551616')", "error: uint out of range"},
      {"int('+')", "error: cannot convert \"+\" to int"},
      {"int('+-1')", "error: cannot convert \"+-1\" to int"},
      {"int('++1')", "error: cannot convert \"++1\" to int"},
      {"int('-+1')", "error: cannot convert \"-+1\" to int"},
      {"int(' +1')", "error: cannot convert \" +1\" to int"},
      {"int('+ 1')", "error: cannot convert \"+ 1\" to int"},
      {"uint('+-0')", "error: cannot convert \"+-0\" to uint"},
      {"uint('-1')", "error: cannot convert \"-1\" to uint"},
      {"double('+')", "error: cannot convert \"+\" to double"},
      {"double('+-1.5')", "error: cannot convert \"+-1.5\" to double"},
      {"double('++1.5')", "error: cannot convert \"++1.5\" to double"},
  };
  for (const auto& c : cases) EXPECT_EQ(cel::debug_string(run(c.text)), c.result) << c.text;
}

// A map finds a numeric key only by a number exactly equal to it: a double
// is never rounded onto an integer key, nor an integer key onto a double.
// Each case runs over a small map (scanned) and a padded one (hashed).
TEST(CelEval, MapKeysAreFoundByExactNumericValue) {
  // The keys sit where rounding would hide a difference. 9007199254740993 is 2^53 + 1 and has no
  // double of its own; rounded, it would become 2^53 and wrongly match 9007199254740992.0.
  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it does match exactly.
  // The pair -1 and 18446744073709551615u has the same 64 bits and must still differ.
  struct Case {
    const char* key;
    const char* lookup;
    // False also covers keys of another kind, such as true against 1, and NaN, which equals no
    // key.
    bool found;
  } cases[] = {
      {"-9007199254740993", "-9007199254740992.0", false},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740993u", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"-9223372036854775808", "-9223372036854775808.0", true},
      {"9223372036854775807", "9223372036854775808.0", false},
      {"9223372036854775808u", "9223372036854775808.0", true},
      {"18446744073709549568u", "18446744073709549568.0", true},
      {"18446744073709551615u", "18446744073709551616.0", false},
      {"-1", "18446744073709551615u", false},
      {"9223372036854775807", "9223372036854775807u", true},
      {"1", "1.5", false},
      {"1", "double('NaN')", false},
      {"0u", "-0.0", true},
      {"1u", "1", true},
      {"true", "1", false},
      {"1", "true", false},
  };
  // Nine more entries make a map of ten. Their keys are strings, so none can equal the number or
  // bool being looked up, and the expected answer stays the same for both sizes.
  std::string padding;
  for (int i = 0; i < 9; ++i) padding += ", 'p" + std::to_string(i) + "': 0";
  for (const auto& c : cases) {
    for (const std::string& rest : {std::string(), padding}) {
      // For the key 1u and the lookup 1 the small map gives the text {1u: 'a'}[1].
      const std::string map = std::string("{") + c.key + ": 'a'" + rest + "}";
      const std::string index = map + "[" + c.lookup + "]";
      cel::Value v = run(index);
      if (c.found) {
        EXPECT_EQ(cel::debug_string(v), "\"a\"") << index;
      } else {
        // The assertion must come before as_error, which needs an error value. Being an ASSERT, it
        // ends the whole test at the first failure, so later cases are then not tried.
        ASSERT_TRUE(v.is_error()) << index << " gave " << cel::debug_string(v);
        EXPECT_EQ(v.as_error().code, cel::ErrorCode::MissingKey) << index;
      }
      // Membership is asked as well because it answers a missing key differently: `in` yields
      // false where indexing yields a MissingKey error.
      const std::string in = std::string(c.lookup) + " in " + map;
      EXPECT_EQ(cel::debug_string(run(in)), c.found ? "true" : "false") << in;
    }
  }
}

// An int or uint against a double compares the two values exactly, as on
// one number line, never the integer rounded to a double: past 2^53 the
// neighbours of a double differ from it. Each pair is checked with every
// operator in both orders, and through the operations built on equality:
// lists and maps compared, `in` over a short list (scanned) and a long one
// (hashed).
TEST(CelEval, NumbersOfDifferentKindsCompareByExactValue) {
  // The position of a relative to b. Unordered is for NaN, where every comparison but != is false.
  enum Order { Less, Equal, Greater, Unordered };
  // Doubles are 2 apart just above 2^53 and 2048 apart just above 2^63. So 9007199254740993u lies
  // strictly between 9007199254740992.0 and 9007199254740994.0, and -9223372036854777856.0 is the
  // next double below the smallest int. 9223372036854775807 must be less than
  // 9223372036854775808.0, though converting it to a double would make the two equal.
  struct Case {
    const char* a;
    const char* b;  // a double
    Order order;
  } cases[] = {
      {"9007199254740993", "9007199254740992.0", Greater},
      {"9007199254740992", "9007199254740992.0", Equal},
      {"9007199254740991", "9007199254740992.0", Less},
      {"-9007199254740993", "-9007199254740992.0", Less},
      {"9007199254740993u", "9007199254740992.0", Greater},
      {"9007199254740993u", "9007199254740994.0", Less},
      {"9223372036854775807", "9223372036854775808.0", Less},
      {"-9223372036854775808", "-9223372036854775808.0", Equal},
      {"-9223372036854775808", "-9223372036854777856.0", Greater},
      {"-9223372036854775807", "-9223372036854775808.0", Greater},
      {"9223372036854775807u", "9223372036854775808.0", Less},
      {"9223372036854775808u", "9223372036854775808.0", Equal},
      {"9223372036854775809u", "9223372036854775808.0", Greater},
      {"18446744073709549568u", "18446744073709549568.0", Equal},
      {"18446744073709551615u", "18446744073709551616.0", Less},
      {"18446744073709551615u", "18446744073709549568.0", Greater},
      {"9223372036854775807", "1e19", Less},
      {"-9223372036854775808", "-1e19", Greater},
      {"18446744073709551615u", "1e20", Less},
      {"0u", "-1e300", Greater},
      {"0", "-0.0", Equal},
      {"0u", "-0.0", Equal},
      {"1", "1.5", Less},
      {"-1", "-1.5", Greater},
      {"-2", "-1.5", Less},
      {"0u", "-0.5", Greater},
      {"0u", "0.5", Less},
      {"5", "1.0 / 0.0", Less},
      {"5", "-1.0 / 0.0", Greater},
      {"5u", "1.0 / 0.0", Less},
      {"5u", "-1.0 / 0.0", Greater},
      {"1", "0.0 / 0.0", Unordered},
      {"1u", "0.0 / 0.0", Unordered},
  };
  // A long list puts the double among enough other values to be hashed.
  std::string padding;
  // The twenty strings cannot equal a number, so whether the long list contains the value still
  // depends on its first element alone.
  for (int i = 0; i < 20; ++i) padding += ", 'p" + std::to_string(i) + "'";
  for (const auto& c : cases) {
    // dyn marks the operand as dynamically typed in CEL and leaves its value as it is.
    const std::string a = std::string("dyn(") + c.a + ")";
    const std::string b = std::string("(") + c.b + ")";
    const bool eq = c.order == Equal;
    // The expected answers follow from the order alone. Swapping the operands swaps Less and
    // Greater and leaves equality as it is. The row for <= is written as "less or equal" and not
    // as "not greater", because with NaN the second form would be true while CEL gives false.
    const struct {
      const char* op;
      bool holds;          // a op b
      bool holds_reverse;  // b op a
    } ops[] = {
        {"==", eq, eq},
        {"!=", !eq, !eq},
        {"<", c.order == Less, c.order == Greater},
        {"<=", c.order == Less || eq, c.order == Greater || eq},
        {">", c.order == Greater, c.order == Less},
        {">=", c.order == Greater || eq, c.order == Less || eq},
    };
    // Each pair runs twelve expressions here: six operators, each in both orders.
    for (const auto& o : ops) {
      const std::string forward = a + " " + o.op + " " + b;
      const std::string reverse = b + " " + o.op + " " + a;
      EXPECT_EQ(cel::debug_string(run(forward)), o.holds ? "true" : "false") << forward;
      EXPECT_EQ(cel::debug_string(run(reverse)), o.holds_reverse ? "true" : "false") << reverse;
    }
    const std::string expected = eq ? "true" : "false";
    // These expressions have no ordering, so they depend on equality alone. With a NaN they are
    // all false. The last four put each operand in turn on the searched side and in the list, so
    // both the integer and the double are looked up and stored.
    for (const std::string& text : {"[" + a + "] == [" + b + "]", "{'k': " + a + "} == {'k': " + b + "}",
                                    a + " in [" + b + "]", a + " in [" + b + padding + "]",
                                    b + " in [" + a + "]", b + " in [" + a + padding + "]"}) {
      EXPECT_EQ(cel::debug_string(run(text)), expected) << text;
    }
  }
}

// Errors are values ----------------------------------------------------------------------

TEST(CelEval, ErrorsAndTheirCodes) {
  // Related inputs can end in different codes. Year 10000 does not have the form of a timestamp
  // and is InvalidArgument, while year 0000 is well formed and is Range. Negating the smallest
  // int, or dividing it by -1, gives 2^63, one more than an int can hold, hence Overflow. For `1 ?
  // 2 : 3` the message lists just the condition's type, since the branches may have any type.
  struct Case {
    const char* text;
    cel::ErrorCode code;
    // The text is compared whole, so a changed wording, operator name or order of argument types
    // fails here.
    const char* message;  // Error::text()
  } cases[] = {
      {"9223372036854775807 + 1", cel::ErrorCode::Overflow, "integer overflow"},
      {"-(-9223372036854775808)", cel::ErrorCode::Overflow, "integer overflow"},
      {"-9223372036854775808 / -1", cel::ErrorCode::Overflow, "integer overflow"},
      {"0u - 1u", cel::ErrorCode::Overflow, "integer overflow"},
      {"1 / 0", cel::ErrorCode::DivideByZero, "divide by zero"},
      {"1 % 0", cel::ErrorCode::ModulusByZero, "modulus by zero"},
      {"1 + 1u", cel::ErrorCode::NoSuchOverload, "no such overload: _+_(int, uint)"},
      {"[1] < [2]", cel::ErrorCode::NoSuchOverload, "no such overload: _<_(list, list)"},
      {"size(1)", cel::ErrorCode::NoSuchOverload, "no such overload: size(int)"},
      {"size('a', 'b')", cel::ErrorCode::ArgumentCount, "size expects 1 argument(s), got 2"},
      {"{'a': 1}.b", cel::ErrorCode::MissingKey, "no such key: b"},
      {"{'a': 1}['zz']", cel::ErrorCode::MissingKey, "no such key: zz"},
      {"{1: 1}[2]", cel::ErrorCode::MissingKey, "no such key: 2"},
      {"[1][1]", cel::ErrorCode::InvalidArgument, "index out of bounds: 1"},
      {"[1][-1]", cel::ErrorCode::InvalidArgument, "index out of bounds: -1"},
      {"x", cel::ErrorCode::UnboundIdentifier, "undeclared reference to 'x'"},
      {"nope(1)", cel::ErrorCode::UnknownFunction, "no such function: nope"},
      {"{'a': 1, 'a': 2}", cel::ErrorCode::DuplicateKey, "repeated map key: a"},
      {"{[1]: 2}", cel::ErrorCode::InvalidArgument, "unsupported map key type: list"},
      {"int(1e20)", cel::ErrorCode::Range, "int out of range"},
      {"uint(-1)", cel::ErrorCode::Range, "uint out of range"},
      {"int('1.5')", cel::ErrorCode::InvalidArgument, "cannot convert \"1.5\" to int"},
      {"'a'.matches('[')", cel::ErrorCode::InvalidArgument,
       "invalid regular expression: missing ]: ["},
      {"timestamp('10000-01-01T00:00:00Z')", cel::ErrorCode::InvalidArgument,
       "invalid timestamp \"10000-01-01T00:00:00Z\""},
      {"timestamp('0000-01-01T00:00:00Z')", cel::ErrorCode::Range, "timestamp out of range"},
      {"duration('320000000000s')", cel::ErrorCode::Range, "duration out of range"},
      {"duration('99999999999999999999999999999999999999h')", cel::ErrorCode::InvalidArgument,
       "invalid duration \"99999999999999999999999999999999999999h\""},
      {"duration('1e3s')", cel::ErrorCode::InvalidArgument, "invalid duration \"1e3s\""},
      {"timestamp(0).getHours('Mars/Olympus')", cel::ErrorCode::InvalidArgument,
       "unknown time zone \"Mars/Olympus\""},
      // Zone names are looked up as files: a directory or a path escape is
      // no zone.
      {"timestamp(0).getHours('America')", cel::ErrorCode::InvalidArgument, "unknown time zone \"America\""},
      {"timestamp(0).getHours('../zoneinfo/UTC')", cel::ErrorCode::InvalidArgument,
       "unknown time zone \"../zoneinfo/UTC\""},
      {"1.a", cel::ErrorCode::NoSuchOverload, "type 'int' does not support field selection"},
      {"Msg{a: 1}", cel::ErrorCode::InvalidArgument, "unknown message type: Msg"},
      {"1.map(x, x)", cel::ErrorCode::NoSuchOverload, "expression of type 'int' cannot be iterated"},
      {"1 ? 2 : 3", cel::ErrorCode::NoSuchOverload, "no such overload: _?_:_(int)"},
      {"1 && true", cel::ErrorCode::NoSuchOverload, "no such overload: _&&_(int, bool)"},
  };
  for (const auto& c : cases) {
    cel::Value v = run(c.text);
    ASSERT_TRUE(v.is_error()) << c.text << " gave " << cel::debug_string(v);
    EXPECT_EQ(v.as_error().code, c.code) << c.text;
    EXPECT_EQ(v.as_error().text(), c.message) << c.text;
    // An error must also carry the node it arose at; zero is not accepted for any of these cases.
    EXPECT_NE(v.as_error().node, 0) << c.text;
  }
}

// Former bugs: a text or key that an error quotes came whole, however long
// the caller made it, and raw. It comes as an excerpt, escaped.
TEST(CelEval, ErrorsQuoteValuesInBrief) {
  // 300 characters is longer than the excerpt of 256, so every message built from this text has to
  // be cut.
  const std::string long_text(300, 'x');
  // The dots come after the 256 characters and are not counted among them.
  const std::string shown = std::string(256, 'x') + "...";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"int('" + long_text + "')", "cannot convert \"" + shown + "\" to int"},
      {"timestamp('" + long_text + "')", "invalid timestamp \"" + shown + "\""},
      {"duration('" + long_text + "')", "invalid duration \"" + shown + "\""},
      {"timestamp(0).getHours('" + long_text + "')", "unknown time zone \"" + shown + "\""},
      {"{'a': 1}['" + long_text + "']", "no such key: " + shown},
      {"{'" + long_text + "': 1, '" + long_text + "': 2}", "repeated map key: " + shown},
      {"int('1\\n2')", "cannot convert \"1\\u{a}2\" to int"},
  };
  for (const auto& c : cases) {
    cel::Value v = run(c.text);
    ASSERT_TRUE(v.is_error()) << c.text << " gave " << cel::debug_string(v);
    EXPECT_EQ(v.as_error().text(), c.message) << c.text;
  }
}

// In [1, 2].exists(e, e / 0 == 1 || e == 2) the first pass is an error or false, which stays an
// error, and the second is an error or true, which is true; that decides the whole result. In [1,
// 0].all(e, 1 / e >= 1) the first pass is true and the second an error, and nothing false decides,
// so the error comes out. When both sides are errors, as in x || y, the left one is reported.
TEST(CelEval, LogicAbsorbsErrorsOnlyWhenTheOtherSideDecides) {
  struct Case {
    const char* text;
    // An error prints as "error: " and its text, so one column serves for both outcomes.
    const char* result;
  } cases[] = {
      {"false && 1 / 0 == 1", "false"},
      {"1 / 0 == 1 && false", "false"},
      {"true || x", "true"},
      {"x || true", "true"},
      {"x && true", "error: undeclared reference to 'x'"},
      {"true && x", "error: undeclared reference to 'x'"},
      {"x || y", "error: undeclared reference to 'x'"},
      {"true ? 1 : 1 / 0", "1"},
      {"false ? 1 / 0 : 2", "2"},
      {"[1, 2].exists(e, e / 0 == 1 || e == 2)", "true"},
      {"[0, 1].all(e, 1 / e == 1)", "error: divide by zero"},
      {"[1, 0].all(e, 1 / e > 5)", "false"},
      {"[1, 0].all(e, 1 / e >= 1)", "error: divide by zero"},
      {"[x].size()", "error: undeclared reference to 'x'"},
      {"size([1, x])", "error: undeclared reference to 'x'"},
      {"{'a': x}", "error: undeclared reference to 'x'"},
      // Literal lists and maps are built once; their errors still surface.
      {"[{1: 'a', 1: 'b'}]", "error: repeated map key: 1"},
      {"{'k': {1: 'a', 1: 'b'}}", "error: repeated map key: 1"},
      {"false && [{1: 'a', 1: 'b'}] == []", "false"},
      {"1 in [{1: 'a', 1: 'b'}]", "error: repeated map key: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(cel::debug_string(run(c.text)), c.result) << c.text;
}

// Roots -------------------------------------------------------------------------------

TEST(CelEval, RootsAreBoundByNameAtEachEvaluation) {
  // One program is planned and then evaluated against different bindings, which is how a stored
  // expression is used. Nothing bound for one evaluation may show up in the next.
  cel::Environment env = cel::Environment::standard();
  auto ast = cel::parse("context.age >= 18 && context.plan in ['pro', 'team']");
  ASSERT_TRUE(ast);
  cel::Program program = cel::plan(**ast, env);
  // The expression reads context twice, yet the name is listed once. The fields age and plan are
  // selections, not roots.
  EXPECT_EQ(program.root_names(), std::vector<std::string>{"context"});
  // A JSON-derived integer arrives as uint; the literal 18 is an int.
  cel::Value adult = object({{"age", cel::Value::uinteger(30)}, {"plan", cel::Value::string("pro")}});
  // 12u >= 18 is false, so the conjunction is false although the plan is in the list.
  cel::Value minor = object({{"age", cel::Value::uinteger(12)}, {"plan", cel::Value::string("pro")}});
  cel::Value empty = object({});
  cel::Activation roots;
  roots.bind("context", adult);
  EXPECT_EQ(cel::debug_string(program.evaluate(roots)), "true");
  // Binding a name again replaces its value; the next evaluation sees the minor and no longer the
  // adult.
  roots.bind("context", minor);
  EXPECT_EQ(cel::debug_string(program.evaluate(roots)), "false");
  // With an empty map both sides of && fail, on age and on plan. The left error is the one kept,
  // so the key checked below is age.
  roots.bind("context", empty);
  cel::Value missing = program.evaluate(roots);
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.as_error().code, cel::ErrorCode::MissingKey);
  // The missing key is also held in a field of its own, so a caller need not take it out of the
  // message.
  EXPECT_EQ(missing.as_error().key, "age");
  // Once cleared, the name itself is unknown, which is another code than a bound map that lacks a
  // field.
  roots.clear();
  cel::Value unbound = program.evaluate(roots);
  ASSERT_TRUE(unbound.is_error());
  EXPECT_EQ(unbound.as_error().code, cel::ErrorCode::UnboundIdentifier);
}

// Runs one program through both ways of passing roots and expects the same text from each, for a
// result and for an error.
TEST(CelEval, RootsByPositionMatchRootsByName) {
  cel::Environment env = cel::Environment::standard();
  auto ast = cel::parse("b.n > 1 ? a + '!' : missing");
  ASSERT_TRUE(ast);
  cel::Program program = cel::plan(**ast, env);
  const std::vector<std::string>& names = program.root_names();
  // All three names count as roots, though any one evaluation takes just one branch and so needs
  // at most two of them.
  ASSERT_EQ(names.size(), 3u);
  const std::string text = "hi";
  // The value refers to `text` and holds no copy of it, so `text` must outlive every use of a.
  const cel::Value a = cel::Value::borrowed_string(text);
  // With n = 2 the condition holds and the result is "hi!". With n = 0 the other branch reads the
  // unbound name `missing` and gives an error.
  for (std::uint64_t n : {0u, 2u}) {
    const cel::Value b = object({{"n", cel::Value::uinteger(n)}});
    cel::Activation by_name;
    by_name.bind("a", a);
    by_name.bind("b", b);
    std::vector<const cel::Value*> by_position;
    // The positions are those of root_names, so the pointers are collected in that order instead
    // of an assumed one. A null pointer stands for a root that is not bound.
    for (const auto& name : names) by_position.push_back(name == "a" ? &a : name == "b" ? &b : nullptr);
    const std::string want = n == 0 ? "error: undeclared reference to 'missing'" : "\"hi!\"";
    EXPECT_EQ(cel::debug_string(program.evaluate(by_name)), want);
    EXPECT_EQ(cel::debug_string(program.evaluate_slots(by_position)), want);
  }
}

// Takes every ordered pair from a list of 13 values, 169 in all, including a value assigned over
// another of its own kind.
TEST(CelEval, ValuesCopyMoveAndAssignAcrossKinds) {
  const std::vector<cel::Value> values = {
      cel::Value(),
      cel::Value::boolean(true),
      cel::Value::integer(-3),
      cel::Value::uinteger(4),
      cel::Value::dbl(0.5),
      cel::Value::string("text"),
      cel::Value::bytes("b"),
      cel::Value::list({cel::Value::string("in list")}),
      object({{"k", cel::Value::string("in map")}}),
      cel::Value::timestamp({1, 2}),
      cel::Value::duration({-1, -2}),
      cel::Value::type(cel::Kind::Map),
      cel::Value::error(cel::ErrorCode::Overflow, "too big"),
  };
  for (const auto& from : values) {
    for (const auto& to : values) {
      // The target starts as a different value, so the assignment has to release what it held
      // before taking on the new content. A plain copy construction would not exercise that.
      cel::Value copied = to;
      copied = from;
      EXPECT_EQ(cel::debug_string(copied), cel::debug_string(from));
      // The move takes its content from a copy, because `from` is const and is still needed for
      // the comparisons.
      cel::Value source = from;
      cel::Value moved = to;
      moved = std::move(source);
      EXPECT_EQ(cel::debug_string(moved), cel::debug_string(from));
      // Moving out of `moved` follows its last check; after this it is merely destroyed.
      cel::Value constructed(std::move(moved));
      EXPECT_EQ(cel::debug_string(constructed), cel::debug_string(from));
    }
  }
  // Assigning a value from inside the one assigned to keeps it alive.
  cel::Value holder = cel::Value::list({cel::Value::string("only copy")});
  // The source lies inside the list that holder alone keeps alive. If the assignment released the
  // old list before taking the element, it would read a destroyed string.
  holder = holder.as_list()[0];
  EXPECT_EQ(holder.as_string(), "only copy");
  holder = cel::Value::list({cel::Value::string("moved out")});
  // Moving through a second name makes this a self-move without writing holder on both sides,
  // which compilers may warn about.
  cel::Value& self = holder;
  holder = std::move(self);
  // The list must survive the self-move with its one element; an assignment that first emptied its
  // target would lose it.
  EXPECT_EQ(holder.as_list().size(), 1u);
  // Asking for the wrong kind throws instead of returning a default. The cast to void discards the
  // value on purpose.
  EXPECT_THROW((void)holder.as_map(), std::bad_variant_access);
}

TEST(CelEval, BorrowedStringsBehaveAsStrings) {
  const std::string text = "gold";
  const cel::Value borrowed = cel::Value::borrowed_string(text);
  const cel::Value owned = cel::Value::string("gold");
  // Compares addresses, not contents: as_string must hand back the caller's own string object.
  EXPECT_EQ(&borrowed.as_string(), &text);
  EXPECT_TRUE(cel::equals(borrowed, owned));
  cel::Activation roots;
  roots.bind("t", borrowed);
  // A borrowed string goes through concatenation, size, use as a map key and list search. The key
  // is looked up with the literal 'gold', so a borrowed and an owned string must also agree in
  // lookups.
  EXPECT_EQ(cel::debug_string(run("t + t == 'goldgold' && t.size() == 4 && {t: 1}['gold'] == 1 && t in ['x', t]",
                                  cel::Environment::standard(), roots)),
            "true");
  const cel::Value copy = borrowed;  // copies the reference, never the text
  // Since a copy refers to the same text, it too must not outlive `text`.
  EXPECT_EQ(&copy.as_string(), &text);
}

// `@bound_or(p, a.b)`, built by hand as callers build it over a parsed tree
// (it is never parsed), and planned; the tree is gone once planned.
cel::Program bound_or_program(const cel::Environment& env) {
  // Wraps any kind of expression payload in a new heap node, so the tree below can be written from
  // the inside out.
  auto node = [](auto payload) {
    auto e = std::make_unique<cel::Expr>();
    e->node = std::move(payload);
    return e;
  };
  cel::CallExpr call;
  call.function = cel::op::kBoundOr;
  // The order matters: the first argument is the value to prefer, the second the path to read if
  // the first is unbound. It also sets the order of the root names that later tests index by
  // position.
  call.args.push_back(node(cel::IdentExpr{"p"}));
  call.args.push_back(node(cel::SelectExpr{node(cel::IdentExpr{"a"}), "b", false}));
  cel::Ast tree;
  // The arguments are unique_ptrs, so the call can be moved into its node but not copied.
  tree.root = node(std::move(call));
  // `tree` is destroyed on return, so each use of the returned program checks that it keeps no
  // pointer into the nodes.
  return cel::plan(tree, env);
}

// The program is used after the tree is gone: planning copies what it needs.
TEST(CelEval, BoundOrTakesTheBoundValueElseItsFallback) {
  cel::Environment env = cel::Environment::standard();
  const cel::Program program = bound_or_program(env);
  // The slot arrays below are filled as {p, a}; this check is what makes that order right.
  EXPECT_EQ(program.root_names(), (std::vector<std::string>{"p", "a"}));
  // What is bound to p can be of any kind, so nothing can be promised about the result.
  EXPECT_FALSE(program.yields_bool());
  const cel::Value bound = cel::Value::string("bound");
  const cel::Value a = object({{"b", cel::Value::integer(7)}});
  const cel::Value empty = object({});
  // A null pointer means that the root is not bound. With p bound and a null the result is still
  // "bound", which shows that the fallback is not read: reading it would give the undeclared
  // reference error of the last case.
  struct Case {
    const cel::Value* p;
    const cel::Value* a;
    const char* want;
  } cases[] = {
      {&bound, nullptr, "\"bound\""},
      {&bound, &empty, "\"bound\""},
      {nullptr, &a, "7"},
      {nullptr, &empty, "error: no such key: b"},
      {nullptr, nullptr, "error: undeclared reference to 'a'"},
  };
  for (const auto& c : cases) {
    const cel::Value* roots[] = {c.p, c.a};
    EXPECT_EQ(cel::debug_string(program.evaluate_slots(roots)), c.want);
  }
}

// The answer is taken from the planned program without evaluating it. It describes what the
// outermost operation produces and does not rule out an error: `a || b` counts as bool, yet with
// both names unbound it evaluates to an error.
TEST(CelEval, YieldsBoolFromTheOutermostOperation) {
  struct Case {
    const char* text;
    // A conditional qualifies when both branches do. `a ? b == 1 : false` is bool either way,
    // while in `a ? b : false` the value of b may be anything.
    bool yields_bool;
  } cases[] = {
      {"a == b", true},
      {"a != 'x' && b", true},
      {"a || b", true},
      {"!a", true},
      {"a < 1", true},
      {"a in [1, 2]", true},
      {"a in b", true},
      {"has(a.b)", true},
      {"true", true},
      {"a ? b == 1 : false", true},
      {"a ? b : false", false},
      {"a", false},
      {"a.b", false},
      {"a + b", false},
      {"[a == b]", false},
      {"a.startsWith('x')", false},  // a call: whatever its function returns
      {"'x'", false},
  };
  for (const auto& c : cases) {
    auto ast = cel::parse(c.text);
    ASSERT_TRUE(ast) << c.text;
    EXPECT_EQ(cel::plan(**ast, cel::Environment::standard()).yields_bool(), c.yields_bool) << c.text;
  }
  // A default-constructed program has no expression to ask about, and the answer is false.
  EXPECT_FALSE(cel::Program().yields_bool());
}

TEST(CelEval, ManyRootsAndShadowingByComprehensionVariables) {
  cel::Environment env = cel::Environment::standard();
  std::vector<cel::Value> values;
  std::vector<std::string> names;
  // Root ri holds the number i, so a sum shows which roots were read.
  for (int i = 0; i < 20; ++i) {
    values.push_back(cel::Value::integer(i));
    names.push_back("r" + std::to_string(i));
  }
  cel::Activation roots;
  // Binding waits until both vectors are full, so no later push_back can move a name or value that
  // has been bound.
  for (int i = 0; i < 20; ++i) roots.bind(names[i], values[i]);
  EXPECT_EQ(cel::debug_string(run("r0 + r9 + r19", env, roots)), "28");
  // A comprehension variable named like a root hides it inside the loop.
  EXPECT_EQ(cel::debug_string(run("[100].map(r1, r1 + r2)", env, roots)), "[102]");
  // A leading dot reaches past comprehension variables to the root.
  EXPECT_EQ(cel::debug_string(run("[100].map(r1, .r1 + r1)", env, roots)), "[101]");
  // A variable named like a type denotes the type only while unbound.
  cel::Value five = cel::Value::integer(5);
  // The same text is evaluated before and after the binding: first `int` is the type, then the
  // bound 5.
  cel::Activation typed;
  EXPECT_EQ(cel::debug_string(run("int", env, typed)), "int");
  typed.bind("int", five);
  EXPECT_EQ(cel::debug_string(run("int", env, typed)), "5");
}

TEST(CelEval, QuotedFieldsSelectMapKeysThatAreNotIdentifiers) {
  // The map holds both a key "a.b" with 1 and a key "a" whose map has b with 2. The result
  // therefore tells whether the backticks kept the dot inside one key or two fields were selected.
  cel::Value headers = object({{"content-type", cel::Value::string("json")},
                               {"a.b", cel::Value::integer(1)},
                               {"x/y z", cel::Value::boolean(true)},
                               {"a", object({{"b", cel::Value::integer(2)}})}});
  cel::Activation roots;
  roots.bind("h", headers);
  cel::Environment env = cel::Environment::standard();
  // Without backticks h.content-type would be read as h.content minus type. has() must accept the
  // quoted form too, and a missing quoted field gives the same error as a plain one.
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"h.`content-type`", "\"json\""},
      {"h.`a.b`", "1"},
      {"h.a.b", "2"},
      {"h.`x/y z`", "true"},
      {"has(h.`a.b`) && has(h.`content-type`)", "true"},
      {"has(h.`a.c`)", "false"},
      {"h.`content-type` == h['content-type']", "true"},
      {"h.`a-c`", "error: no such key: a-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cel::debug_string(run(c.text, env, roots)), c.result) << c.text;
}

// A dotted name resolves to the longest prefix that names a declared
// variable (or a qualified type); the rest selects fields.
TEST(CelEval, DottedNamesResolveToTheLongestDeclaredPrefix) {
  // Two names are declared, one a prefix of the other, and `a` is bound without being declared.
  // Each string below says which value it came from, so a wrong resolution shows in the result.
  cel::Environment env = cel::Environment::standard();
  env.declare("a.b.c");
  env.declare("a.b");
  cel::Value abc = cel::Value::string("a.b.c");
  // This map has no e, while the map under `a` below does. That difference shows that the declared
  // name wins even when the field could have been found by going through `a`.
  cel::Value ab = object({{"c", cel::Value::string("c of a.b")}, {"d", cel::Value::string("d of a.b")}});
  cel::Value a = object({{"b", object({{"c", cel::Value::string("c of a")}, {"e", cel::Value::string("e of a")}})},
                         {"x", cel::Value::string("x of a")}});
  cel::Activation roots;
  roots.bind("a.b.c", abc);
  roots.bind("a.b", ab);
  roots.bind("a", a);
  // In a.b.c.size() the longest declared prefix is a.b.c, so size is a call on its text, which has
  // five characters. In a.`b`.c the backticks stop the name after `a`, so both other names are
  // passed over.
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"a.b.c", "\"a.b.c\""},
      {"a.b.d", "\"d of a.b\""},
      // The declared "a.b" hides the field b of `a`.
      {"a.b.e", "error: no such key: e"},
      {"a.x", "\"x of a\""},
      {"a.b.c.size()", "5"},
      {"has(a.b.d) && !has(a.b.e)", "true"},
      // A field in backticks is a field, never part of a name.
      {"a.b.`c`", "\"c of a.b\""},
      {"a.`b`.c", "\"c of a\""},
      // A comprehension variable hides every name that begins with it; a
      // leading dot reaches past it.
      {"[{'b': {'c': 1}}].map(a, a.b.c)", "[1]"},
      {"[1].map(a, .a.b.c)", "[\"a.b.c\"]"},
      {".a.b.d", "\"d of a.b\""},
      {"google.protobuf.Timestamp == type(timestamp('2009-02-13T23:31:30Z'))", "true"},
      {"google.protobuf.Duration == type(duration('1s'))", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(cel::debug_string(run(c.text, env, roots)), c.result) << c.text;

  auto ast = cel::parse("a.b.c + a.b.d + a.x");
  ASSERT_TRUE(ast);
  // Each of the three terms resolves to a root of its own, and the roots are listed in order of
  // first use. `a` is among them though it was never declared, because an undeclared name still
  // counts by its first segment.
  EXPECT_EQ(cel::plan(**ast, env).root_names(), (std::vector<std::string>{"a.b.c", "a.b", "a"}));
  // Undeclared, a dotted name is its first segment whatever the activation
  // binds.
  EXPECT_EQ(cel::debug_string(run("a.b.c", cel::Environment::standard(), roots)), "\"c of a\"");
  // Declared but not bound: the name itself is unbound.
  EXPECT_EQ(cel::debug_string(run("a.b.c", env, {})), "error: undeclared reference to 'a.b.c'");
}

// Environments -------------------------------------------------------------------------

TEST(CelEval, RegisteredFunctionsReplaceStandardOnesByName) {
  cel::Environment env = cel::Environment::standard();
  // The replacement returns 42 for any single argument, so size('abc') shows at once whether the
  // standard function, which would give 3, was still used.
  env.define("size", {[](const cel::Call& call) -> cel::Value {
                        // The target is set when the function is called in the form 'abc'.size().
                        // A function that serves both forms has to look at it, because the value
                        // before the dot is not among the arguments.
                        if (call.target) return cel::function_error("size", "called as a method");
                        if (call.args.size() != 1) return cel::argument_count_error("size", 1, call.args.size());
                        return cel::Value::integer(42);
                      },
                      nullptr});
  env.define("twice", {[](const cel::Call& call) -> cel::Value {
                         // The count is checked first, so args[0] is not read from an empty list;
                         // the kind is checked before as_int is called.
                         if (call.args.size() != 1 || call.args[0].kind() != cel::Kind::Int)
                           return cel::no_such_overload("twice", call.args);
                         return cel::Value::integer(call.args[0].as_int() * 2);
                       },
                       nullptr});
  EXPECT_EQ(cel::debug_string(run("size('abc')", env)), "42");
  cel::Value method = run("'abc'.size()", env);
  ASSERT_TRUE(method.is_error());
  // An error that the function raises itself has the code Function and names the function, and its
  // text puts that name in front of the message.
  EXPECT_EQ(method.as_error().code, cel::ErrorCode::Function);
  EXPECT_EQ(method.as_error().function, "size");
  EXPECT_EQ(method.as_error().text(), "size: called as a method");
  EXPECT_EQ(cel::debug_string(run("twice(21)", env)), "42");
  EXPECT_EQ(run("size()", env).as_error().text(), "size expects 1 argument(s), got 0");
  EXPECT_EQ(run("twice('a')", env).as_error().text(), "no such overload: twice(string)");
  // Arguments that are errors never reach the function.
  EXPECT_EQ(run("twice(1 / 0)", env).as_error().text(), "divide by zero");
  // A program keeps the functions it was planned with.
  auto ast = cel::parse("twice(2)");
  cel::Program program = cel::plan(**ast, env);
  // The redefinition comes after planning. The program still answers 2 * 2 = 4; had it looked the
  // function up at evaluation, it would answer 0.
  env.define("twice", {[](const cel::Call&) { return cel::Value::integer(0); }, nullptr});
  EXPECT_EQ(cel::debug_string(program.evaluate({})), "4");
  // Replacing an operator turns off its built-in step.
  env.define("_==_", {[](const cel::Call&) { return cel::Value::boolean(true); }, nullptr});
  EXPECT_EQ(cel::debug_string(run("1 == 2", env)), "true");
  // An empty environment knows no functions, operators included.
  cel::Environment bare;
  EXPECT_EQ(run("1 + 1", bare).as_error().code, cel::ErrorCode::UnknownFunction);
  // The error names _==_ and not the && around it: the logical operator is evaluated without a
  // registered function.
  EXPECT_EQ(cel::debug_string(run("true && 1 == 1", bare)), "error: no such function: _==_");
}

TEST(CelEval, LiteralPatternsCompileOnceAndStillFailOnlyWhenEvaluated) {
  // Counts how often the matches function is prepared. It is declared before the environment and
  // the program, so it outlives the function object that refers to it.
  int prepared = 0;
  cel::Environment env = cel::Environment::standard();
  const cel::Function* standard = env.find("matches");
  ASSERT_NE(standard, nullptr);
  // A copy is taken because `standard` points to the environment's own entry, which the define
  // below replaces.
  cel::Function counting = *standard;
  // The original step is copied out and captured by value. If the wrapper called counting.prepare
  // instead, it would call itself without end.
  auto inner = counting.prepare;
  counting.prepare = [&prepared, inner](const cel::CallSite& site) {
    ++prepared;
    return inner(site);
  };
  env.define("matches", counting);
  auto ast = cel::parse("[1, 2, 3].all(i, 'a1'.matches('[0-9]'))");
  cel::Program program = cel::plan(**ast, env);
  // The call sits in a loop body, but planning prepares it once for its place in the expression.
  // The count is taken before any evaluation, so the preparation belongs to plan.
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(cel::debug_string(program.evaluate({})), "true");
  EXPECT_EQ(cel::debug_string(program.evaluate({})), "true");
  // Two evaluations of three passes each have run, and none of them prepared the pattern again.
  EXPECT_EQ(prepared, 1);
  // A bad literal pattern plans fine and fails at evaluation, where && can
  // still absorb it.
  EXPECT_EQ(cel::debug_string(run("false && 'a'.matches('(')", env)), "false");
  // The same pattern, now with nothing to absorb the error. It must arise here and not from plan,
  // which returns no error to the caller.
  EXPECT_EQ(run("'a'.matches('(')", env).as_error().code, cel::ErrorCode::InvalidArgument);
  EXPECT_EQ(cel::debug_string(run("matches('ab', 'b$')", env)), "true");
  // The pattern is good but the target is an int, so the complaint is about the overload and not
  // about the expression.
  EXPECT_EQ(run("1.matches('a')", env).as_error().code, cel::ErrorCode::NoSuchOverload);
}

// RE2 writes counts out and builds every copy of a class before it can
// refuse a program too large: a literal "a{1000}" repeated to 64 KiB kept a
// plan busy for 1.8 s, outside any budget. A pattern whose program would
// pass the limit (what RE2 compiles under its default memory; capturing
// groups counted, as matches compiles them) is refused before RE2 sees it,
// literal or not, and fails where any bad pattern fails; honest ones of
// every size still match, one RE2 accepts but the estimate once refused
// included.
TEST(CelEval, PatternsPastTheProgramLimitFailBeforeCompiling) {
  // Repeats a unit as long as another whole copy fits, so a pattern is not cut in the middle of a
  // count or a class. For "a{1000}", 7 bytes, and 8192 bytes that is 1170 copies, 8190 bytes in
  // all, which ask for 1,170,000 characters to be matched.
  const auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() + unit.size() <= bytes) text += unit;
    return text;
  };
  const std::string refusal =
      "invalid regular expression: pattern would compile to more than the limit of 699,000 instructions (a count "
      "writes its atom out that many times)";
  const cel::Environment env = cel::Environment::standard();
  // The last pattern is there for its groups. Its unit is 27 bytes, so there are 45 copies and
  // 45,000 letters, well below the limit; each letter also passes ten capturing groups with two
  // instructions each, which brings the total to about 945,000.
  for (const std::string& hostile : {repeated("a{1000}", 8 << 10), repeated("a{1000}", 16 << 10),
                                     repeated("a{1000}", 48 << 10), repeated("\\p{L}", 16 << 10),
                                     repeated("((((((((((a)))))))))){1000}", 45 * 27)}) {
    // The CEL string is raw, so the backslash of \\p{L} reaches the expression compiler as it
    // stands.
    const cel::Value literal = run("'a'.matches(r'" + hostile + "')", env);
    ASSERT_TRUE(literal.is_error()) << cel::debug_string(literal);
    EXPECT_EQ(literal.as_error().message, refusal);
    // Bound as a root, the pattern is unknown at planning. This takes the path where it is first
    // seen during evaluation, which must give the same message as the literal.
    const cel::Value pattern = cel::Value::string(hostile);
    cel::Activation roots;
    roots.bind("p", pattern);
    const cel::Value dynamic = run("'a'.matches(p)", env, roots);
    ASSERT_TRUE(dynamic.is_error()) << cel::debug_string(dynamic);
    EXPECT_EQ(dynamic.as_error().message, refusal);
  }
  // Each of these matches 'gold', the first three by length and character class. The fourth
  // repeats "plan-a|" 2340 times, so it is a long text whose program stays small because no counts
  // multiply it.
  for (const std::string& honest : {std::string("^.{0,1000}$"), std::string("^[\\p{L}\\p{N} _-]{1,64}$"),
                                    std::string("^[\\p{L}\\p{M} .-]{1,85}$"),
                                    "^(" + repeated("plan-a|", 16 << 10) + "gold)$"}) {
    // The label is cut to 40 characters because the last pattern runs to some 16,000.
    EXPECT_EQ(cel::debug_string(run("'gold'.matches(r'" + honest + "')", env)), "true") << honest.substr(0, 40);
  }
}

// Limits --------------------------------------------------------------------------------

// The steps one evaluation of `text` spends.
std::uint64_t steps_of(const std::string& text, const cel::Environment& env = cel::Environment::standard(),
                       const cel::Activation& roots = {}) {
  auto ast = cel::parse(text);
  EXPECT_TRUE(ast.has_value()) << text;
  // A default budget has the default limits. The one object is filled at the start and counted
  // down by the evaluation, so the difference is what was spent.
  cel::EvalBudget budget;
  const std::uint64_t before = budget.steps_left;
  cel::Value v = cel::plan(**ast, env).evaluate(roots, budget);
  // An evaluation that fails may stop early, and its count would then be too low to compare with
  // others.
  EXPECT_FALSE(v.is_error()) << text << ": " << cel::debug_string(v);
  return before - budget.steps_left;
}

// As a literal list it costs one step itself, so in a loop over it what changes with the body is
// ten times the body's cost.
const std::string kTen = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";

// A loop pass costs the nodes of its body, so a large body cannot run as
// often as a small one; a named function's call costs more than an
// operator; a literal list costs one step however long.
TEST(CelEval, StepsChargeLoopBodiesByTheirSize) {
  // The four are &&, >=, x and 0. Subtracting two runs that differ by this clause cancels the
  // list, the loop and the rest of the body, leaving 10 passes times 4.
  const std::string clause = " && x >= 0";  // four nodes
  EXPECT_EQ(steps_of(kTen + ".all(x, x >= 0" + clause + ")") - steps_of(kTen + ".all(x, x >= 0)"), 10u * 4);
  // The inner loop runs once for each y, so its body has 10 * 10 = 100 passes.
  const auto nested = [](const std::string& body) { return kTen + ".all(y, " + kTen + ".all(x, " + body + "))"; };
  EXPECT_EQ(steps_of(nested("x >= y - y" + clause)) - steps_of(nested("x >= y - y")), 100u * 4);
  // Wrapping x in int() adds 16 steps in each pass, whereas the + 0 on the next line adds 2, one
  // for the operator and one for the literal.
  EXPECT_EQ(steps_of(kTen + ".all(x, int(x) >= 0)") - steps_of(kTen + ".all(x, x >= 0)"), 10u * 16);
  EXPECT_EQ(steps_of(kTen + ".all(x, x + 0 >= 0)") - steps_of(kTen + ".all(x, x >= 0)"), 10u * 2);
  EXPECT_EQ(steps_of("[1, 2, 3, 4, 5, 6] == []"), steps_of("[1] == []"));
  EXPECT_EQ(steps_of("{'a': 1, 'b': 2, 'c': 3} == {}"), steps_of("{'a': 1} == {}"));
}

// Every segment of a dotted name costs a step however the name resolves: a
// name taken as a declared variable costs what the same selections over its
// first segment do, and a field in backticks what a plain field does.
TEST(CelEval, StepsChargeEverySegmentOfADottedName) {
  // The same inner map is reachable as the field a of `m` and as the root "m.a". Both environments
  // thus read equal values, and a difference in steps can come just from how the name resolves.
  const cel::Value inner = object({{"b", cel::Value::integer(1)}, {"c-d", cel::Value::integer(1)}});
  const cel::Value outer = object({{"a", inner}});
  cel::Activation roots;
  roots.bind("m", outer);
  roots.bind("m.a", inner);
  const cel::Environment plain = cel::Environment::standard();
  // The lambda runs at once, so the environment can be changed while it is built and be const
  // afterwards.
  const cel::Environment declared = [] {
    cel::Environment env = cel::Environment::standard();
    env.declare("m.a");
    return env;
  }();
  auto ast = cel::parse("m.a.b");
  ASSERT_TRUE(ast);
  // Checks that the declaration took effect. Otherwise both environments would resolve the name
  // alike and the comparison below would prove nothing.
  ASSERT_EQ(cel::plan(**ast, declared).root_names(), std::vector<std::string>{"m.a"});

  const auto loop = [](const std::string& body) { return kTen + ".all(x, " + body + ")"; };
  struct Case {
    const char* body;
    // x >= 0 has three nodes. m.a.b >= 0 has five, one for each segment, the operator and the
    // literal, so 2 more. With has(m.a.b) && 0 >= 0 it is seven, so 4 more, and m.a.b + m.a.b >= 0
    // has nine, so 6 more.
    std::uint64_t nodes;  // beyond those of `x >= 0`
  };
  const Case cases[] = {
      {"m.a.b >= 0", 2},           {".m.a.b >= 0", 2},          {"m.a.`c-d` >= 0", 2}, {"m.`a`.b >= 0", 2},
      {"has(m.a.b) && 0 >= 0", 4}, {"m.a.b + m.a.b >= 0", 6},
  };
  for (const cel::Environment* env : {&plain, &declared}) {
    // Measured anew for each environment, so its own cost for the plain loop drops out of the
    // differences.
    const std::uint64_t base = steps_of(loop("x >= 0"), *env, roots);
    for (const Case& c : cases) {
      EXPECT_EQ(steps_of(loop(c.body), *env, roots) - base, 10 * c.nodes) << c.body;
      // The same difference is taken without a loop, where it counts once instead of ten times. 0
      // >= 0 serves as the base because it also has three nodes and x exists just inside the loop.
      EXPECT_EQ(steps_of(c.body, *env, roots) - steps_of("0 >= 0", *env, roots), c.nodes) << c.body;
    }
  }
}

// A path behind @bound_or costs what the path alone does, whether the
// evaluation binds it or reads it.
TEST(CelEval, StepsChargeABoundPathAsThePathAlone) {
  const cel::Environment env = cel::Environment::standard();
  const cel::Program program = bound_or_program(env);
  const cel::Value bound = cel::Value::integer(1);
  const cel::Value a = object({{"b", cel::Value::integer(7)}});
  cel::Activation roots;
  roots.bind("a", a);
  // The reference comes from ordinary text, parsed and planned, so the hand-built node is measured
  // against what a plain a.b costs.
  const std::uint64_t path = steps_of("a.b", env, roots);
  // The cast gives both elements one pointer type; from a pointer and a bare nullptr the type of
  // the list could not be deduced.
  for (const cel::Value* p : {&bound, static_cast<const cel::Value*>(nullptr)}) {
    const cel::Value* slots[] = {p, &a};
    cel::EvalBudget budget;
    const std::uint64_t before = budget.steps_left;
    EXPECT_FALSE(program.evaluate_slots(slots, budget).is_error());
    // With p bound the path is not read, yet the cost is the same. The count of an expression thus
    // does not depend on whether its caller supplied the value beforehand.
    EXPECT_EQ(before - budget.steps_left, path) << (p ? "bound" : "read");
  }
}

TEST(CelEval, StepsAreCapped) {
  const std::string expression = kTen + ".map(a, " + kTen + ".map(b, a * b)).size()";
  cel::EvalLimits limits;
  // Sets the limit to the exact cost. Spending the last step is allowed, so this run still
  // succeeds, and one step less must fail.
  limits.max_steps = steps_of(expression);
  cel::Environment env = cel::Environment::standard();
  EXPECT_EQ(cel::debug_string(run(expression, env, {}, limits)), "10");
  --limits.max_steps;
  cel::Value over = run(expression, env, {}, limits);
  ASSERT_TRUE(over.is_error());
  EXPECT_EQ(over.as_error().code, cel::ErrorCode::Limit);
  EXPECT_EQ(over.as_error().message,
            "evaluation step limit of " + text::group_digits(limits.max_steps) + " steps per evaluation reached");
  // A million passes of a body of a thousand nodes is far past the default.
  std::string body = "x >= 0";
  // The first comparison has three nodes and each of the 250 clauses adds four, which makes 1003.
  // Times 1000 * 1000 passes that is about a billion steps against the default of 8,000,000, so
  // the evaluation stops after a small part of the loop.
  for (int i = 0; i < 250; ++i) body += " && x >= 0";
  std::string thousand = "[";
  for (int i = 0; i < 1000; ++i) thousand += (i ? ", " : "") + std::to_string(i);
  thousand += "]";
  cel::Value heavy = run(thousand + ".all(y, " + thousand + ".all(x, " + body + "))", env);
  ASSERT_TRUE(heavy.is_error());
  EXPECT_EQ(heavy.as_error().message, "evaluation step limit of 8,000,000 steps per evaluation reached");
}

// Evaluations given one budget spend it together; once it runs out, the
// evaluation that ran out fails even where its expression absorbs errors,
// and every later one fails at once.
TEST(CelEval, EvaluationsGivenOneBudgetShareIt) {
  cel::Environment env = cel::Environment::standard();
  // The parse result is dereferenced without a check, so this is for texts known to be valid. The
  // tree lasts to the end of the statement, which is long enough for plan.
  const auto program = [&env](const std::string& text) { return cel::plan(**cel::parse(text), env); };
  const std::string loop = kTen + ".all(x, x >= 0)";
  const cel::Program checks = program(loop);
  const cel::Program plain = program("true");
  cel::EvalLimits limits;
  // Room for three runs of the loop and one step over, which is what the program `true` costs.
  limits.max_steps = 3 * steps_of(loop) + 1;
  cel::EvalBudget budget(limits);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cel::debug_string(checks.evaluate({}, budget)), "true") << i;
  EXPECT_EQ(budget.steps_left, 1u);
  // Takes the last step, and the budget goes to zero without counting as exhausted. That happens
  // when an evaluation needs a step that is not there, as the next loop does.
  EXPECT_EQ(cel::debug_string(plain.evaluate({}, budget)), "true");
  EXPECT_TRUE(budget.exhausted.empty());
  cel::Value over = checks.evaluate({}, budget);
  ASSERT_TRUE(over.is_error());
  const std::string step_limit =
      "evaluation step limit of " + text::group_digits(limits.max_steps) + " steps per evaluation reached";
  EXPECT_EQ(over.as_error().message, step_limit);
  // The budget keeps the message of its own failure, and later evaluations report that message.
  EXPECT_EQ(budget.exhausted, step_limit);
  // What the budget is for is named by its owner.
  cel::EvalBudget call(limits, "call");
  // Setting the counter to zero stands in for earlier spending. The message still quotes the
  // configured limit, not what is left, and the second constructor argument replaces the word
  // "evaluation" after "per".
  call.steps_left = 0;
  EXPECT_EQ(plain.evaluate({}, call).as_error().message,
            "evaluation step limit of " + text::group_digits(limits.max_steps) + " steps per call reached");

  cel::Activation roots;
  const cel::Value text = cel::Value::string(std::string(300, 'a'));
  roots.bind("s", text);
  const cel::Program doubles = program("size(s + s) > 0");
  // Each run joins two texts of 300 bytes into 600. One run fits into 1000 bytes, while two add up
  // to 1200, although neither is too large alone.
  limits.max_built_bytes = 1000;
  cel::EvalBudget bytes(limits);
  EXPECT_EQ(cel::debug_string(doubles.evaluate(roots, bytes)), "true");
  cel::Value spent = doubles.evaluate(roots, bytes);
  ASSERT_TRUE(spent.is_error());
  EXPECT_EQ(spent.as_error().message, "evaluation memory limit of 1,000 bytes of built values per evaluation reached");
  // `true` builds nothing and would still have steps to spend. It fails because a budget that has
  // run out in one respect is closed for every later evaluation.
  cel::Value after = plain.evaluate({}, bytes);
  ASSERT_TRUE(after.is_error());
  EXPECT_EQ(after.as_error().message, "evaluation memory limit of 1,000 bytes of built values per evaluation reached");

  // Each text ends in `|| true`, which would absorb an ordinary error. A spent limit must come
  // through all the same, or an expression could go on past its budget.
  struct Absorbed {
    const char* text;
    std::uint64_t max_steps;
    // The case with 2048 needs the sum of what is built: s + s + s + s makes texts of 600, 900 and
    // 1200 bytes, 2700 in total, though the longest alone would fit. Its message also shows the
    // limit in KiB where the others give bytes.
    std::uint64_t max_built_bytes;
    const char* message;
  };
  const Absorbed absorbed[] = {
      {"[0, 1, 2].all(x, [0, 1, 2].all(y, true)) || true", 20, 1000,
       "evaluation step limit of 20 steps per evaluation reached"},
      {"true && [0, 1, 2].exists(x, [0, 1, 2].all(y, false)) || true", 20, 1000,
       "evaluation step limit of 20 steps per evaluation reached"},
      {"size(s + s) > 1000 || true", 1000, 100,
       "evaluation memory limit of 100 bytes of built values per evaluation reached"},
      {"size(s + s + s + s) > 0 || true", 1000, 2048,
       "evaluation memory limit of 2 KiB of built values per evaluation reached"},
  };
  for (const Absorbed& c : absorbed) {
    // The limits object is used again from above, so both fields are set for each case and nothing
    // is carried over.
    limits.max_steps = c.max_steps;
    limits.max_built_bytes = c.max_built_bytes;
    cel::Value v = run(c.text, env, roots, limits);
    ASSERT_TRUE(v.is_error()) << c.text << ": " << cel::debug_string(v);
    EXPECT_EQ(v.as_error().code, cel::ErrorCode::Limit) << c.text;
    EXPECT_EQ(v.as_error().message, c.message) << c.text;
  }
}

// Concatenation builds new content; nested comprehensions can double it at
// every level, so what one evaluation builds is capped.
TEST(CelEval, BuiltContentIsCapped) {
  cel::Environment env = cel::Environment::standard();
  // Wraps the seed in nested loops that each add a value to itself. One level over 'ab' is
  // ['ab'].map(x0, x0 + x0)[0], which is 'abab'. Each level has its own variable name, so none
  // hides another.
  auto doubling = [](std::string seed, int levels) {
    for (int i = 0; i < levels; ++i) {
      const std::string x = "x" + std::to_string(i);
      seed = "[" + seed + "].map(" + x + ", " + x + " + " + x + ")[0]";
    }
    return "size(" + seed + ")";
  };
  // Ten doublings of 2 characters give 2 * 2^10 = 2048, which shows that the generated text does
  // what the larger cases rely on.
  EXPECT_EQ(cel::debug_string(run(doubling("'ab'", 10), env)), "2048");
  struct Case {
    const char* name;
    std::string text;
  };
  // At 40 levels the text would reach 2^41 bytes. The total passes 64 MiB, which is 2^26, after
  // about 25 levels, so the limit has to act while values are being built and not on the finished
  // result. Text, bytes and lists each have a case.
  const Case over[] = {
      {"text doubled 40 times", doubling("'ab'", 40)},
      {"bytes doubled 40 times", doubling("b'ab'", 40)},
      {"list doubled 40 times", doubling("[1]", 40)},
  };
  for (const Case& c : over) {
    cel::Value v = run(c.text, env);
    ASSERT_TRUE(v.is_error()) << c.name;
    EXPECT_EQ(v.as_error().code, cel::ErrorCode::Limit) << c.name;
    EXPECT_EQ(v.as_error().message, "evaluation memory limit of 64 MiB of built values per evaluation reached")
        << c.name;
  }
  // Results accumulated by map count too; the limit is per evaluation.
  cel::EvalLimits limits;
  // Small enough that list elements alone reach it: ten results fit, while the nested loops make
  // ten lists of ten plus the outer list, 110 elements.
  limits.max_built_bytes = 1000;
  const std::string ten = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  EXPECT_EQ(cel::debug_string(run(ten + ".map(a, a).size()", env, {}, limits)), "10");
  cel::Value many = run(ten + ".map(a, " + ten + ".map(b, b)).size()", env, {}, limits);
  ASSERT_TRUE(many.is_error());
  EXPECT_EQ(many.as_error().code, cel::ErrorCode::Limit);
  // A failed step's error is the result, not a complaint about adding to it.
  EXPECT_EQ(run("[1, 2, 3].map(x, x == 2 ? 1 / 0 : x)", env).as_error().code, cel::ErrorCode::DivideByZero);
  // Joining gives 401 bytes, within the limit. In the next line the joined text has 1001 bytes,
  // one too many, so the comparison yields an error and not false.
  EXPECT_EQ(cel::debug_string(run("'" + std::string(400, 'a') + "' + 'b' == 'c'", env, {}, limits)), "false");
  EXPECT_TRUE(run("'" + std::string(1000, 'a') + "' + 'b' == 'c'", env, {}, limits).is_error());
}

// map and filter grow their result in place; the literal [] they start from
// and lists the loop shares must stay untouched.
TEST(CelEval, AccumulatedListsNeverLeakBetweenEvaluations) {
  cel::Environment env = cel::Environment::standard();
  // Three loops run over the same x in one evaluation, so a result list shared between them would
  // show elements of its neighbour.
  auto ast = cel::parse("[x.map(v, v * 2), x.filter(v, v > 1), x.map(v, v > 2, v)]");
  ASSERT_TRUE(ast);
  cel::Program program = cel::plan(**ast, env);
  cel::Value first = cel::Value::list(cel::List{cel::Value::integer(1), cel::Value::integer(2), cel::Value::integer(3)});
  cel::Value second = cel::Value::list(cel::List{cel::Value::integer(5)});
  cel::Activation roots;
  roots.bind("x", first);
  // The first result is kept while the second evaluation runs and is checked after it; a list
  // reused by the second run would change it.
  cel::Value a = program.evaluate(roots);
  roots.bind("x", second);
  cel::Value b = program.evaluate(roots);
  EXPECT_EQ(cel::debug_string(a), "[[2, 4, 6], [2, 3], [3]]");
  // For [5] the three loops give 5 * 2 = 10, then 5 because it is above 1, and 5 because it is
  // above 2. Anything left over from the first run would stand in front of these.
  EXPECT_EQ(cel::debug_string(b), "[[10], [5], [5]]");
  // The input must still have its own three elements, because filter and map may not write into
  // the list they read.
  EXPECT_EQ(cel::debug_string(first), "[1, 2, 3]");
  // Here each outer pass starts a new inner list, and the finished ones are kept as elements. An
  // inner list not started afresh would carry [1, 1] into the second.
  EXPECT_EQ(cel::debug_string(run("[[1], [2]].map(l, l.map(v, [v, v]))")), "[[[1, 1]], [[2, 2]]]");
}

TEST(CelEval, LongListsAndMapsUseHashedLookup) {
  std::string list = "[";
  std::string map = "{";
  for (int i = 0; i < 50; ++i) {
    // The list holds the strings '0' to '49' and the map the int keys 0 to 49, so the two lookups
    // below use different kinds of element.
    list += (i ? ", '" : "'") + std::to_string(i) + "'";
    map += (i ? ", " : "") + std::to_string(i) + ": 'v" + std::to_string(i) + "'";
  }
  list += "]";
  map += "}";
  EXPECT_EQ(cel::debug_string(run("'49' in " + list)), "true");
  EXPECT_EQ(cel::debug_string(run("'50' in " + list)), "false");
  // The list contains the string '1' but no number, and hashing must not make the two equal.
  EXPECT_EQ(cel::debug_string(run("1 in " + list)), "false");
  // The keys are ints while the lookup is a uint, and in the next line a double. Equal numbers of
  // different kinds must therefore hash alike, or the entry would not be found.
  EXPECT_EQ(cel::debug_string(run(map + "[49u]")), "\"v49\"");
  EXPECT_EQ(cel::debug_string(run(map + "[12.0]")), "\"v12\"");
  EXPECT_EQ(cel::debug_string(run("50 in " + map)), "false");
  // The same text gives two separate maps, so equality has to find every one of the fifty keys of
  // one in the other.
  EXPECT_EQ(cel::debug_string(run(map + " == " + map)), "true");
}

}  // namespace
