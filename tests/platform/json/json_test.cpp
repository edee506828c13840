// The JSON layer: strict reading with positions, the frozen writer, pointer
// lookup, and equality that keeps integers and floats apart.
#include "platform/hash/keyed_hash.h"
#include "platform/json/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace json = vesnar::platform::json;
using json::Value;

namespace {

Value must_read(std::string_view text) {
  auto result = json::read(text);
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().display());
  return result ? *result : Value();
}

// --- Reading: accepted texts, checked through the writer and the number kind.

struct ReadCase {
  const char* name;
  std::string text;
  std::string compact;
  Value::value_t kind;
};

TEST(JsonRead, AcceptsAndKeepsNumberKindsApart) {
  const ReadCase cases[] = {
      {"zero is unsigned", "0", "0", Value::value_t::number_unsigned},
      {"minus zero is signed", "-0", "0", Value::value_t::number_integer},
      {"negative is signed", "-1", "-1", Value::value_t::number_integer},
      {"u64 max", "18446744073709551615", "18446744073709551615", Value::value_t::number_unsigned},
      {"one past u64 max is a double", "18446744073709551616", "18446744073709552000.0",
       Value::value_t::number_float},
      {"i64 min", "-9223372036854775808", "-9223372036854775808", Value::value_t::number_integer},
      {"one below i64 min is a double", "-9223372036854775809", "-9223372036854776000.0",
       Value::value_t::number_float},
      {"fraction makes a float", "1.0", "1.0", Value::value_t::number_float},
      {"exponent makes a float", "1E2", "100.0", Value::value_t::number_float},
      {"signed exponent", "2.5e+3", "2500.0", Value::value_t::number_float},
      {"underflow reads as zero", "1e-400", "0.0", Value::value_t::number_float},
      {"negative underflow keeps its sign", "-1e-400", "-0.0", Value::value_t::number_float},
      {"smallest subnormal", "5e-324", "5e-324", Value::value_t::number_float},
      {"huge integer digits with negative exponent", "1000000000000000000000000e-20", "10000.0",
       Value::value_t::number_float},
      {"literals and sorted keys", " {\"b\":[true,false,null],\"a\":\"x\"}\n\t\r ",
       "{\"a\":\"x\",\"b\":[true,false,null]}", Value::value_t::object},
      {"last duplicate key wins", "{\"a\":1,\"a\":2}", "{\"a\":2}", Value::value_t::object},
      {"empty containers", "[{},[],\"\"]", "[{},[],\"\"]", Value::value_t::array},
      {"escapes decode", R"("\"\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\xC3\xA9\xF0\x9F\x98\x80\"", Value::value_t::string},
      {"escaped NUL stays in the string", R"("a\u0000b")", R"("a\u0000b")", Value::value_t::string},
      {"raw UTF-8 passes", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       Value::value_t::string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value v = must_read(c.text);
    EXPECT_EQ(v.type(), c.kind);
    EXPECT_EQ(json::write_compact(v), c.compact);
  }
}

TEST(JsonRead, IntegersKeepTheirExactValue) {
  EXPECT_EQ(must_read("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(must_read("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(must_read("9007199254740993").get<std::uint64_t>(), 9007199254740993ULL);  // not a double
}

// --- Reading: rejected texts, with message and position.

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonRead, RejectsWithPositionedErrors) {
  const ErrorCase cases[] = {
      {"empty text", "", "EOF while parsing a value", 1, 0},
      {"white space only", "   ", "EOF while parsing a value", 1, 3},
      {"end right after a line feed", "[\n", "EOF while parsing a list", 2, 0},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object", 1, 6},
      {"unclosed string", "\"abc", "EOF while parsing a string", 1, 4},
      {"bad value in array", "[1,x]", "expected value", 1, 4},
      {"trailing comma in array", "[1,]", "trailing comma", 1, 4},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma", 1, 8},
      {"missing colon", "{\"a\" 1}", "expected `:`", 1, 6},
      {"key not a string", "{1:2}", "key must be a string", 1, 2},
      {"missing comma in array", "[1 2]", "expected `,` or `]`", 1, 4},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"two values", "1 2", "trailing characters", 1, 3},
      {"trailing text on a later line", "{}\n\n  x", "trailing characters", 3, 3},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"leading zero", "01", "invalid number", 1, 2},
      {"lone minus", "-", "EOF while parsing a value", 1, 1},
      {"minus without digit", "-a", "invalid number", 1, 2},
      {"leading plus", "+1", "expected value", 1, 1},
      {"dot at end", "1.", "EOF while parsing a value", 1, 2},
      {"dot without digit", "1.e5", "invalid number", 1, 3},
      {"exponent without digit", "1e+x", "invalid number", 1, 4},
      {"overflowing double", "[1e400]", "number out of range", 1, 2},
      {"overflowing integer digits", std::string(400, '9'), "number out of range", 1, 1},
      {"NaN is not JSON", "NaN", "expected value", 1, 1},
      {"cut literal", "tru", "EOF while parsing a value", 1, 3},
      {"wrong literal", "trux", "invalid literal", 1, 4},
      {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string",
       2, 0},
      {"raw tab in string", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1,
       3},
      {"unknown escape", R"("\x")", "invalid escape", 1, 3},
      {"bad hex digit", R"("\u12g4")", "invalid escape", 1, 6},
      {"lone leading surrogate", R"("\ud800")", "lone leading surrogate in hex escape", 1, 7},
      {"leading surrogate then a non-surrogate", R"("\ud800\u0041")", "lone leading surrogate in hex escape",
       1, 13},
      {"lone trailing surrogate", R"("\udc00")", "invalid unicode code point", 1, 7},
      {"invalid UTF-8 byte", "\"a\xFF\"", "invalid UTF-8 in string", 1, 3},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid UTF-8 in string", 1, 2},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string", 1, 2},
      // Columns count UTF-16 code units: a 2-byte character is one, an
      // astral character two.
      {"column after a two-byte character", "[\"\xC3\xA9\",x]", "expected value", 1, 6},
      {"column after an astral character", "[\"\xF0\x9F\x98\x80\",x]", "expected value", 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = json::read(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
  }
}

TEST(JsonRead, DisplayNamesLineAndColumn) {
  const auto result = json::read("");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "EOF while parsing a value at line 1 column 0");
  const auto later = json::read("[1,\n  x]");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().display(), "expected value at line 2 column 3");
}

// --- Nesting cap: 512 levels read, 513 fail as a parse error naming the
// limit, and a very deep text fails the same way instead of overflowing the
// stack.

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonRead, NestingCap) {
  constexpr const char* kMessage = "arrays and objects nest deeper than the limit of 512 levels";
  EXPECT_TRUE(json::read(nested(512, '[', ']')).has_value());
  std::string objects;
  for (int i = 0; i < 512; ++i) objects += "{\"a\":";
  objects += "1" + std::string(512, '}');
  EXPECT_TRUE(json::read(objects).has_value());

  const auto over = json::read(nested(513, '[', ']'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, kMessage);
  EXPECT_EQ(over.error().column, 513u);

  const auto mixed = json::read("{\"a\":" + nested(512, '[', ']') + "}");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message, kMessage);

  const auto deep = json::read(nested(1'000'000, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, kMessage);
}

// --- Writer: frozen float format and string escaping.

TEST(JsonWrite, FloatFormat) {
  const struct {
    double number;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {100000.0, "100000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},
      {1.5e21, "1.5e21"},
      {1e100, "1e100"},
      {0.5, "0.5"},
      {0.001, "0.001"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::write_compact(Value(c.number)), c.text);
  }
}

TEST(JsonWrite, FloatsReadBackBitForBit) {
  const double samples[] = {0.1,    1.0 / 3,  2.0 / 3,   1e-300,          123456789.123456789, 5e-324,
                            2.2250738585072014e-308, 1.7976931348623157e308, 4.35e-7, 1e15 + 0.3,
                            -1e22,  6.02214076e23};
  for (const double d : samples) {
    const std::string text = json::write_compact(Value(d));
    const Value back = must_read(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    const double r = back.get<double>();
    EXPECT_EQ(std::memcmp(&r, &d, sizeof d), 0) << text;
  }
}

TEST(JsonWrite, StringEscaping) {
  const struct {
    std::string input;
    std::string text;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 never reaches the output: each bad byte becomes U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(c.input, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, OrderedValueKeepsInsertionOrder) {
  json::OrderedValue v = json::OrderedValue::object();
  v["b"] = 1;
  v["a"] = json::OrderedValue::array({1.0, "x", nullptr});
  EXPECT_EQ(json::write_compact(v), R"({"b":1,"a":[1.0,"x",null]})");
}

TEST(JsonWrite, WriteReadWriteIsStable) {
  const char* texts[] = {
      R"({"z":[1,-2,3.5,1e300,"\u001f\u00e9"],"a":{"":null,"k":[[],{}]}})",
      R"([0.1,-0.0,18446744073709551615,-9223372036854775808,true])",
  };
  for (const char* text : texts) {
    const std::string once = json::write_compact(must_read(text));
    EXPECT_EQ(json::write_compact(must_read(once)), once);
  }
}

// --- Pointer lookup answers "not found" instead of throwing.

TEST(JsonPointer, Lookup) {
  const Value doc = must_read(R"({"a":[10,20,{"x/y":1,"m~n":2}],"":3,"01":4,"b":{"c":null}})");
  const struct {
    const char* pointer;
    const char* found;  // compact text of the target, nullptr for not found
  } cases[] = {
      {"", nullptr},  // checked separately: the whole document
      {"/a/0", "10"},
      {"/a/1", "20"},
      {"/a/2/x~1y", "1"},
      {"/a/2/m~0n", "2"},
      {"/", "3"},
      {"/01", "4"},
      {"/b/c", "null"},
      {"a", nullptr},
      {"/a/01", nullptr},
      {"/a/-", nullptr},
      {"/a/3", nullptr},
      {"/a/x", nullptr},
      {"/a/+1", nullptr},
      {"/a/", nullptr},
      {"/a/18446744073709551616", nullptr},
      {"/a/0/x", nullptr},
      {"/a/2/x~2y", nullptr},
      {"/a/2/m~", nullptr},
      {"/missing", nullptr},
      {"/b/c/d", nullptr},
  };
  EXPECT_EQ(json::find_pointer(doc, ""), &doc);
  for (const auto& c : cases) {
    if (std::string_view(c.pointer).empty()) continue;
    SCOPED_TRACE(c.pointer);
    const Value* found = json::find_pointer(doc, c.pointer);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(json::write_compact(*found), c.found);
    }
  }
}

TEST(JsonPointer, EscapeTokenRoundTrips) {
  EXPECT_EQ(json::escape_pointer_token("a/b~c"), "a~1b~0c");
  const Value doc = must_read(R"({"a/b~c":7})");
  const Value* found = json::find_pointer(doc, "/" + json::escape_pointer_token("a/b~c"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 7);
}

// --- Structural equality: 1 != 1.0, and the hash agrees with it.

TEST(JsonEqual, Table) {
  const Value nan(std::numeric_limits<double>::quiet_NaN());
  const struct {
    const char* name;
    Value a;
    Value b;
    bool equal;
  } cases[] = {
      {"integer and float differ", Value(1), Value(1.0), false},
      {"signed and unsigned compare by value", Value(std::int64_t{1}), Value(std::uint64_t{1}), true},
      {"negative signed never equals unsigned", Value(std::int64_t{-1}),
       Value(std::numeric_limits<std::uint64_t>::max()), false},
      {"zero and negative zero", Value(0.0), Value(-0.0), true},
      {"NaN equals NaN", nan, nan, true},
      {"nested integer vs float", must_read("[1,2]"), must_read("[1,2.0]"), false},
      {"extra member", must_read(R"({"a":1})"), must_read(R"({"a":1,"b":2})"), false},
      {"different key", must_read(R"({"a":1})"), must_read(R"({"b":1})"), false},
      {"same nested content", must_read(R"({"a":[1,{"b":null}]})"), must_read(R"({"a":[1,{"b":null}]})"),
       true},
      {"string vs number", Value("1"), Value(1), false},
      {"null vs false", Value(nullptr), Value(false), false},
      {"array order matters", must_read("[1,2]"), must_read("[2,1]"), false},
      {"array length", must_read("[1]"), must_read("[1,1]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::equal(c.a, c.b), c.equal);
    EXPECT_EQ(json::equal(c.b, c.a), c.equal);
    if (c.equal) {
      EXPECT_EQ(json::hash(c.a), json::hash(c.b));
    }
  }
}

TEST(JsonEqual, HashSeparatesCommonNearMisses) {
  EXPECT_NE(json::hash(Value(1)), json::hash(Value(1.0)));
  EXPECT_NE(json::hash(must_read("[1,2]")), json::hash(must_read("[2,1]")));
  EXPECT_NE(json::hash(must_read(R"({"a":1,"b":2})")), json::hash(must_read(R"({"a":2,"b":1})")));
  EXPECT_NE(json::hash(must_read("[[1],2]")), json::hash(must_read("[[1,2]]")));
}

// Values made only of nulls, booleans and containers hash under the key
// like any other: under another key they land elsewhere.
TEST(JsonEqual, HashOfEveryValueFollowsTheKey) {
  constexpr vesnar::platform::hash::SipKey kOne{1, 2};
  constexpr vesnar::platform::hash::SipKey kTwo{3, 4};
  for (const char* text : {"null", "true", "false", "[]", "{}", "[[true,false],[],null]", R"({"a":{}})", "1", "\"x\""}) {
    const Value value = must_read(text);
    std::size_t one = 0;
    std::size_t two = 0;
    {
      const vesnar::platform::hash::KeyForTesting key(kOne);
      one = json::hash(value);
    }
    {
      const vesnar::platform::hash::KeyForTesting key(kTwo);
      two = json::hash(value);
    }
    EXPECT_NE(one, two) << text;
  }
}

// Values built in memory may be deeper than the reader allows; writing,
// comparing and hashing them must not recurse.
TEST(JsonDeepValues, WalksWithoutNativeRecursion) {
  constexpr std::size_t kDepth = 200'000;
  auto build = [] {
    Value root = Value::array();
    Value* cur = &root;
    for (std::size_t i = 0; i < kDepth; ++i) {
      cur->push_back(Value::array());
      cur = &(*cur)[0];
    }
    return root;
  };
  const Value a = build();
  const Value b = build();
  const std::string text = json::write_compact(a);
  EXPECT_EQ(text.size(), 2 * (kDepth + 1));
  EXPECT_TRUE(json::equal(a, b));
  EXPECT_EQ(json::hash(a), json::hash(b));
}

}  // namespace

namespace {

// Mutated documents: every read either fails with a position inside the
// text or yields a value whose written form is a fixed point of
// read-then-write (the writer is frozen, so a second pass changes nothing).
TEST(JsonRead, MutatedInputsFailCleanlyOrRoundTrip) {
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3e-7,"x\u00e9\ud83d\ude00",true,null],"b":{"c":{}},"d":18446744073709551615})",
      "[\"line\\nfeed\",\n 0.1, -0, 1E+2, {\"k\" : [ [ ] ] } ]",
  };
  const char inserts[] = {'[', ']', '{', '}', '"', '\\', ',', ':', '0', '-', '.', 'e', '\n', '\x80', '\xff', 'u'};
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = next() % text.size();
        switch (next() % 3) {
          case 0: text.erase(at, 1); break;
          case 1: text.insert(at, 1, inserts[next() % sizeof inserts]); break;
          default: text[at] = inserts[next() % sizeof inserts]; break;
        }
      }
      const auto result = json::read(text);
      if (!result) {
        const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_GE(result.error().line, 1u) << text;
        EXPECT_LE(result.error().line, lines) << text;
        EXPECT_LE(result.error().column, text.size()) << text;
        continue;
      }
      const std::string once = json::write_compact(*result);
      const auto again = json::read(once);
      ASSERT_TRUE(again.has_value()) << once;
      EXPECT_TRUE(json::equal(*again, *result)) << once;
      EXPECT_EQ(json::write_compact(*again), once);
    }
  }
}

}  // namespace
