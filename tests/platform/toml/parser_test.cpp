// What both readers accept and refuse, and the one error they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/toml/toml.h"

namespace toml = vesnar::platform::toml;

namespace {

// Spans are half-open byte offsets: in "a = 1 b = 2" the second key is 6 to 7. The result is a
// view into the text, so the text has to outlive it. A start past the end of the text makes substr
// throw.
std::string_view cut(std::string_view text, toml::Span span) {
  return text.substr(span.start, span.end - span.start);
}

struct ErrorCase {
  const char* name;
  std::string_view text;
  std::string_view message;
  // Compared by content, not by position, so for a duplicate key this cannot tell the second `a`
  // from the first. An empty value means an empty span, as when the text ends where a value should
  // be.
  std::string_view span_text;  // what the error's span covers
};

// Refused by both readers, with the same error.
TEST(TomlParser, Errors) {
  // In the row with too many closing quotes, six follow the x. Three close the string and at most
  // two more may belong to its content, so five is the limit; the error covers all six.
  const ErrorCase cases[] = {
      // Statements
      {"missing equals", "a 1\n", "expected `=` after a key", "1"},
      {"missing value", "a =\n", "expected a value", "\n"},
      {"value at end", "a =", "expected a value, found the end of the text", ""},
      {"two statements on a line", "a = 1 b = 2\n", "expected a line end", "b"},
      {"bare carriage return", "a = 1\rb = 2\n", "expected a line end", "\r"},
      // Keys and tables
      {"duplicate key", "a = 1\na = 2\n", "duplicate key `a`", "a"},
      {"duplicate dotted key", "a.b = 1\na.b = 2\n", "duplicate key `a.b`", "b"},
      {"table twice", "[a]\n[a]\n", "table `a` is defined more than once", "a"},
      {"header over dotted table", "a.b = 1\n[a]\n", "table `a` is defined more than once", "a"},
      {"dotted key into header table", "[a.b]\n[a]\nb.c = 1\n", "table `b` cannot be extended with dotted keys", "b"},
      {"inline table extended by header", "a = {}\n[a.b]\n", "inline table `a` cannot be extended", "a"},
      {"inline table extended by dotted key", "a = {b = 1}\na.c = 2\n", "table `a` cannot be extended with dotted keys", "a"},
      {"inline table extended inside itself", "a = {b = {}, b.c = 1}\n", "table `b` cannot be extended with dotted keys", "b"},
      {"static array extended by header", "a = []\n[[a]]\n", "key `a` is already defined as an array", "a"},
      {"value extended by header", "a = 1\n[a.b]\n", "key `a` is already defined as a value", "a"},
      {"unclosed header", "[a\n", "expected `]` to close a table header", "\n"},
      {"split array header", "[ [a] ]\n", "expected a key", "["},
      {"header with trailing text", "[a] b\n", "expected a line end", "b"},
      // Strings
      {"unterminated string", "a = \"xy\nb = 1\n", "unterminated string", "\"xy"},
      {"invalid escape", "a = \"\\q\"\n", "invalid escape sequence", "\\q"},
      {"surrogate escape", "a = \"\\uD800\"\n", "unicode escape is not a scalar value", "\\uD800"},
      {"control character", "a = \"\x01\"\n", "control character in a string", "\x01"},
      {"too many closing quotes", "a = \"\"\"x\"\"\"\"\"\"\n", "too many quotes at the end of a multi-line string",
       "\"\"\"\"\"\""},
      {"invalid UTF-8 in string", "a = \"\xC3\x28\"\n", "invalid UTF-8", "\xC3\x28"},
      {"overlong UTF-8 in comment", "# \xC0\xAF\n", "invalid UTF-8", "\xC0"},
      {"control character in comment", "# \x7F\n", "control character in a comment", "\x7F"},
      {"byte-order mark after the start", "a = 1\n\xEF\xBB\xBF", "expected a key", "\xEF"},
      // Numbers
      {"leading zero", "a = 012\n", "leading zeros are not allowed", "012"},
      {"double underscore", "a = 1__2\n", "invalid number", "1__2"},
      {"trailing dot", "a = 1.\n", "invalid number", "1."},
      {"signed hex", "a = +0x1\n", "invalid number", "+0x1"},
      {"capital inf", "a = Inf\n", "expected a value", "Inf"},
      {"integer above i64", "a = 9223372036854775808\n", "integer out of range", "9223372036854775808"},
      {"integer below i64", "a = -9223372036854775809\n", "integer out of range", "-9223372036854775809"},
      {"hex above i64", "a = 0x8000000000000000\n", "integer out of range", "0x8000000000000000"},
      // Date-times are checked even though the spanned reader refuses them.
      {"february 30th", "a = 2024-02-30\n", "invalid date-time", "2024-02-30"},
      {"hour 24", "a = 24:00:00\n", "invalid date-time", "24:00:00"},
      {"missing seconds", "a = 1979-05-27T07:32Z\n", "invalid date-time", "1979-05-27T07:32Z"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto spanned = toml::parse_spanned(c.text);
    auto plain = toml::parse(c.text);
    // These two assertions come first because error() may be read only when there is no value.
    ASSERT_FALSE(spanned.has_value());
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(spanned.error().message, c.message);
    EXPECT_EQ(cut(c.text, spanned.error().span), c.span_text);
    EXPECT_EQ(plain.error().message, c.message);
    // The spanned reader's span was matched to the text above, so equality is enough to check the
    // plain reader's.
    EXPECT_EQ(plain.error().span, spanned.error().span);
  }
}

TEST(TomlParser, DisplayTextNamesLineAndColumn) {
  // A bare key is limited to ASCII, so the two bytes of é are refused where the key should start.
  auto doc = toml::parse_spanned("a = 1\n\xC3\xA9 = 2\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().display(), "expected a key at line 2 column 1");
  // The two keys differ in their quotes but have the same name, so the second is the duplicate.
  // Its span includes the opening quote, which stands after two spaces, hence column 3.
  auto dup = toml::parse_spanned("x = 1\n  'é' = 1\n  \"é\" = 2\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate key `é` at line 3 column 3");
}

// The spanned reader has no date-time kind: every form is refused with a
// span over the literal. The plain reader keeps each form as written.
TEST(TomlParser, DateTimes) {
  struct Case {
    std::string_view literal;
    toml::DateTimeKind kind;
  } cases[] = {
      {"1979-05-27T07:32:00Z", toml::DateTimeKind::OffsetDateTime},
      {"1979-05-27 07:32:00.999999-07:00", toml::DateTimeKind::OffsetDateTime},
      {"1979-05-27t07:32:00z", toml::DateTimeKind::OffsetDateTime},
      {"1979-05-27T07:32:00", toml::DateTimeKind::LocalDateTime},
      {"2000-02-29", toml::DateTimeKind::LocalDate},
      {"07:32:00.5", toml::DateTimeKind::LocalTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.literal));
    // Inside an array the literal has to end exactly before the bracket. The form with a space
    // between date and time must also be read as one literal, not as a date followed by stray
    // text.
    std::string text = "x = [1, " + std::string(c.literal) + "]\n";
    auto spanned = toml::parse_spanned(text);
    ASSERT_FALSE(spanned);
    EXPECT_EQ(spanned.error().message, "date-time values are not supported");
    EXPECT_EQ(cut(text, spanned.error().span), c.literal);
    auto plain = toml::parse(text);
    ASSERT_TRUE(plain) << plain.error().display();
    // Element 0 is the integer 1. The pointer leads into the parsed document, which stays alive
    // until the end of the loop body.
    const toml::DateTime* dt = (*plain->find("x")->as_array())[1].as_date_time();
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(dt->kind, c.kind);
    // The text keeps its lower-case letters, space and fraction digits; bringing spellings
    // together is left to canonical().
    EXPECT_EQ(dt->text, c.literal);
  }
}

TEST(TomlParser, DateTimeEqualityIgnoresSpelling) {
  toml::DateTime a{toml::DateTimeKind::OffsetDateTime, "1987-07-05 17:45:56.600z"};
  toml::DateTime b{toml::DateTimeKind::OffsetDateTime, "1987-07-05T17:45:56.6Z"};
  toml::DateTime c{toml::DateTimeKind::LocalDateTime, "1987-07-05T17:45:56.6"};
  // The canonical form puts T between date and time, writes Z in upper case and drops trailing
  // zeros of the fraction: .600 becomes .6, and .000 goes together with its point.
  EXPECT_EQ(a.canonical(), "1987-07-05T17:45:56.6Z");
  EXPECT_EQ(a, b);
  // The same digits without an offset are a local date-time, which is a different kind and so a
  // different value.
  EXPECT_FALSE(b == c);
  EXPECT_EQ((toml::DateTime{toml::DateTimeKind::LocalTime, "07:00:00.000"}).canonical(), "07:00:00");
}

TEST(TomlParser, IntegerBoundaries) {
  struct Case {
    std::string_view literal;
    std::int64_t value;
  } cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"0o777", 0777},
      {"0b1_0", 2},
      {"-0", 0},
      {"+1_000", 1000},
  };
  for (const Case& c : cases) {
    // There is no line feed here, so each literal also has to end properly at the end of the text.
    std::string text = "a = " + std::string(c.literal);
    auto doc = toml::parse_spanned(text);
    ASSERT_TRUE(doc) << c.literal << ": " << doc.error().display();
    EXPECT_EQ(*doc->find("a")->value.as_integer(), c.value) << c.literal;
  }
}

TEST(TomlParser, ByteOrderMarkOnlyAtTheStart) {
  // The literal is split because the letter a is a hex digit and would join the escape before it.
  auto doc = toml::parse("\xEF\xBB\xBF" "a = 1\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->find("a")->as_integer(), 1);
}

TEST(TomlParser, CrlfLineEndsAndMultiLineContent) {
  // The line end right after the opening quotes is dropped. The backslash removes its own line end
  // and the spaces before y, giving xy, while the CRLF before z stays as written. In b, four
  // quotes follow q: the first is content and the last three close the string.
  auto doc = toml::parse_spanned("a = \"\"\"\r\nx\\\r\n   y\r\nz\"\"\"\r\nb = '''\n'q'''' \r\n");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(*doc->find("a")->value.as_string(), "xy\r\nz");
  EXPECT_EQ(*doc->find("b")->value.as_string(), "'q'");
}

// With "{b=", "}", 2 and "1" this gives a = {b={b=1}}. Arrays can leave inner empty, but inline
// tables need it, because b= must have a value.
std::string nested(std::string_view open, std::string_view close, std::size_t levels, std::string_view inner = "") {
  std::string out = "a = ";
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out + "\n";
}

// Three segments with "[" and "]" and a line feed give the header [k.k.k].
std::string dotted(std::size_t segments, std::string_view prefix, std::string_view suffix) {
  std::string out(prefix);
  for (std::size_t i = 0; i < segments; ++i) out += i ? ".k" : "k";
  return out + std::string(suffix);
}

// Nesting is capped at 128 levels however it is written; one past the cap is
// an ordinary error, far past it no crash.
TEST(TomlParser, NestingCap) {
  const std::size_t cap = toml::kMaxNestingDepth;
  // The rows differ in how many levels their text makes. The last segment of a dotted key names
  // the value, so 129 segments make 128 tables. An array-of-tables header makes an array and a
  // table at its last segment, so 127 segments reach 128. In the last row, 126 header tables plus
  // an inline table and an array come to 128.
  struct Case {
    const char* name;
    std::string at_cap;
    std::string past_cap;
  } cases[] = {
      {"arrays", nested("[", "]", cap), nested("[", "]", cap + 1)},
      {"inline tables", nested("{b=", "}", cap, "1"), nested("{b=", "}", cap + 1, "1")},
      {"dotted keys", dotted(cap + 1, "", " = 1\n"), dotted(cap + 2, "", " = 1\n")},
      {"table header", dotted(cap, "[", "]\n"), dotted(cap + 1, "[", "]\n")},
      {"array-of-tables header", dotted(cap - 1, "[[", "]]\n"), dotted(cap, "[[", "]]\n")},
      {"header then inline", dotted(cap - 2, "[", "]\nk = {b=[]}\n"), dotted(cap - 1, "[", "]\nk = {b=[]}\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = toml::parse_spanned(c.at_cap);
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(ok) << ok.error().display();
    auto bad = toml::parse_spanned(c.past_cap);
    ASSERT_FALSE(bad);
    // The number is written out here while the inputs use the constant, so a change of the cap
    // also needs a change of this text.
    EXPECT_EQ(bad.error().message, "tables and arrays nest deeper than the limit of 128 levels");
    EXPECT_FALSE(toml::parse(c.past_cap));
  }
  // A recursive reader uses stack for each level, so the depth has to be refused on the way down;
  // a check after the values were built would come too late.
  EXPECT_FALSE(toml::parse_spanned(nested("[", "]", 100000)));
  EXPECT_FALSE(toml::parse(nested("{b=", "}", 100000, "1")));
}

TEST(TomlParser, PlainValueOfSpannedTree) {
  auto doc = toml::parse_spanned("b = [1, 'x', {c = 2.5}]\na = true\n");
  ASSERT_TRUE(doc);
  toml::Value plain = toml::to_plain(*doc);
  auto direct = toml::parse("b = [1, 'x', {c = 2.5}]\na = true\n");
  ASSERT_TRUE(direct);
  // Dropping the spans has to give the same tree as reading without them. The text covers an
  // array, a string, an inline table, a float and a boolean.
  EXPECT_EQ(plain, *direct);
  // Tables iterate in key order and not in the order written, so a comes first although b is
  // defined before it.
  EXPECT_EQ(plain.as_table()->begin()->first, "a");
}

TEST(TomlParser, ValueEquality) {
  using toml::Value;
  // An integer and a float differ even when the numbers agree. The explicit std::int64_t makes the
  // first value an integer.
  EXPECT_FALSE(Value(Value::Data(std::int64_t{1})) == Value(Value::Data(1.0)));
  // Floats compare as numbers, not as bits, so the two zeros are equal, and the hash has to treat
  // them alike as well.
  EXPECT_TRUE(Value(Value::Data(-0.0)) == Value(Value::Data(0.0)));
  EXPECT_TRUE(Value(Value::Data(toml::Array{Value("a")})) == Value(Value::Data(toml::Array{Value("a")})));
  EXPECT_FALSE(Value(Value::Data(toml::Table{{"a", Value("x")}})) == Value(Value::Data(toml::Table{{"a", Value("y")}})));
}

// Equal values must hash alike, or hashed lookups miss members == finds.
TEST(TomlParser, EqualValuesHashAlike) {
  // Each pair is spelled differently but equal, apart from the last, which checks the empty table:
  // the sign of zero, the form of a date-time, then key order and quote style inside a nested
  // table. A hash taken from raw bits or source text would tell them apart.
  const char* pairs[][2] = {
      {"v = -0.0", "v = 0.0"},
      {"v = 1987-07-05 17:45:56.600z", "v = 1987-07-05T17:45:56.6Z"},
      {"v = [1, {a = 07:00:00.000, b = 'x'}]", "v = [1, {b = \"x\", a = 07:00:00}]"},
      {"v = {}", "v = {}"},
  };
  for (const auto& [left, right] : pairs) {
    // find points into a document that lives only until the end of this statement, so the value is
    // copied out; a reference would dangle.
    const toml::Value a = *toml::parse(left)->find("v");
    const toml::Value b = *toml::parse(right)->find("v");
    // Equality is asserted first because only equal values are bound to share a hash.
    ASSERT_EQ(a, b) << left;
    EXPECT_EQ(toml::hash_value(a), toml::hash_value(b)) << left;
  }
  // Kinds stay apart even where the payloads coincide.
  EXPECT_NE(toml::hash_value(*toml::parse("v = []")->find("v")), toml::hash_value(*toml::parse("v = {}")->find("v")));
}

// A value holding a nan anywhere equals nothing, not even itself; nothing
// else is taken for one.
TEST(TomlParser, ValuesHoldingNanEqualNothing) {
  // The flag says whether the value equals nothing. The nested rows need a search down through
  // arrays and tables, and the quoted 'nan' is a string that must not be taken for the number.
  const std::pair<const char*, bool> cases[] = {
      {"v = nan", true},
      {"v = -nan", true},
      {"v = [1, [2, nan]]", true},
      {"v = {a = {b = nan}}", true},
      {"v = 1.0", false},
      {"v = inf", false},
      {"v = 'nan'", false},
      {"v = [1, {a = -0.0}]", false},
      {"v = 1979-05-27", false},
  };
  for (const auto& [text, none] : cases) {
    const toml::Value v = *toml::parse(text)->find("v");
    EXPECT_EQ(toml::equals_nothing(v), none) << text;
    // Both operands are the same object on purpose. If operator== returned true early for equal
    // addresses, the nan rows would fail here.
    EXPECT_EQ(v == v, !none) << text;
  }
}

}  // namespace
