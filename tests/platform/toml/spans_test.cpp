// Where the spanned parser puts the span of every kind of value and key.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/toml/toml.h"

namespace toml = vesnar::platform::toml;

namespace {

// Follows a path of table keys and array indexes ("a", "b", "0") from the
// root. Returns nullptr when a step is missing.
const toml::SpannedValue* at(const toml::SpannedValue& root, std::initializer_list<std::string_view> path,
                             const toml::SpannedMember** member = nullptr) {
  const toml::SpannedValue* v = &root;
  for (std::string_view step : path) {
    if (const toml::SpannedArray* items = v->as_array()) {
      std::size_t i = std::stoul(std::string(step));
      if (i >= items->size()) return nullptr;
      v = &(*items)[i];
      continue;
    }
    const toml::SpannedMember* m = v->find(step);
    if (m == nullptr) return nullptr;
    if (member) *member = m;
    v = &m->value;
  }
  return v;
}

std::string_view cut(std::string_view text, toml::Span span) {
  return text.substr(span.start, span.end - span.start);
}

struct SpanCase {
  const char* name;
  std::string_view text;
  std::initializer_list<std::string_view> path;
  std::string_view value_text;  // what the value's span covers
  std::string_view key_text;    // what the last key's span covers ("" to skip)
};

TEST(TomlSpans, ValueAndKeySpans) {
  const SpanCase cases[] = {
      // Strings cover their characters only, escapes as written.
      {"basic string", "a = \"xy\"\n", {"a"}, "xy", "a"},
      {"escaped string", "a = \"x\\ty\"\n", {"a"}, "x\\ty", "a"},
      {"literal string", "a = 'xy'\n", {"a"}, "xy", "a"},
      {"multi-line after trimmed newline", "a = \"\"\"\nxy\"\"\"\n", {"a"}, "xy", "a"},
      {"multi-line after trimmed CRLF", "a = '''\r\nxy'''\r\n", {"a"}, "xy", "a"},
      {"multi-line without newline", "a = \"\"\"xy\"\"\"\n", {"a"}, "xy", "a"},
      {"multi-line ending in quotes", "a = \"\"\"x\"\"\"\"\"\n", {"a"}, "x\"\"", "a"},
      {"line-ending backslash kept in span", "a = \"\"\"x\\\n  y\"\"\"", {"a"}, "x\\\n  y", "a"},
      // Scalars cover the literal, sign included.
      {"negative integer", "a = -5\n", {"a"}, "-5", "a"},
      {"hex integer", "a = 0xff\n", {"a"}, "0xff", "a"},
      {"float", "a = +1_0.5e3\n", {"a"}, "+1_0.5e3", "a"},
      {"boolean", "a = false # no\n", {"a"}, "false", "a"},
      // Containers cover their brackets.
      {"array", "a = [ 1, [2] ]\n", {"a"}, "[ 1, [2] ]", "a"},
      {"array element", "a = [ 1, [2] ]\n", {"a", "1", "0"}, "2", ""},
      {"inline table", "a = { b = 1 }\n", {"a"}, "{ b = 1 }", "a"},
      {"inline table member", "a = { b.c = 'x' }\n", {"a", "b", "c"}, "x", "c"},
      // Keys: bare keys their characters, quoted keys with their quotes.
      {"quoted key", "\"a b\" = 1\n", {"a b"}, "1", "\"a b\""},
      {"literal key", "'a.b' = 1\n", {"a.b"}, "1", "'a.b'"},
      {"empty quoted key", "\"\" = 1\n", {""}, "1", "\"\""},
      {"dotted key segment", "x . \"y\" . z = 1\n", {"x", "y", "z"}, "1", "z"},
      // Tables made by dotted keys take the segment that first named them.
      {"dotted table", "a.b = 1\na.c = 2\n", {"a"}, "a", "a"},
      {"dotted table second segment", "x.y.z = 1\n", {"x", "y"}, "y", "y"},
      // Header tables cover their header, even when empty.
      {"standard table", "[resolve]\n", {"resolve"}, "[resolve]", "resolve"},
      {"standard table with members", "[t]\na = 1\n", {"t"}, "[t]", "t"},
      {"header with white space", "[ a . b ]\n", {"a", "b"}, "[ a . b ]", "b"},
      {"implicit table from header", "[a.b]\n", {"a"}, "a", "a"},
      {"implicit table defined later", "[a.b]\n[ a ]\n", {"a"}, "[ a ]", "a"},
      {"array of tables element", "[[trace]]\n[[trace]]\nx = 1\n", {"trace", "1"}, "[[trace]]", ""},
      {"array of tables", "[[trace]]\na=1\n[[trace]]\n", {"trace"}, "[[trace]]", "trace"},
      {"table under array element", "[[r]]\n[r.when]\n", {"r", "0", "when"}, "[r.when]", "when"},
      // Offsets count the byte-order mark.
      {"after byte-order mark", "\xEF\xBB\xBF" "a = 'x'\n", {"a"}, "x", "a"},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = toml::parse_spanned(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    const toml::SpannedMember* member = nullptr;
    const toml::SpannedValue* v = at(*doc, c.path, &member);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(cut(c.text, v->span()), c.value_text);
    if (!c.key_text.empty()) {
      ASSERT_NE(member, nullptr);
      EXPECT_EQ(cut(c.text, member->key_span), c.key_text);
    }
  }
}

TEST(TomlSpans, EmptyStringSpanSitsBetweenItsQuotes) {
  auto doc = toml::parse_spanned("a = \"\"\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("a")->value.span(), (toml::Span{5, 5}));
}

TEST(TomlSpans, RootCoversTheWholeText) {
  const std::string_view cases[] = {"", "a = 1\n", "\xEF\xBB\xBF", "\n\n[t]\n"};
  for (std::string_view text : cases) {
    auto doc = toml::parse_spanned(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->span(), (toml::Span{0, text.size()}));
    EXPECT_TRUE(doc->is_table());
  }
}

TEST(TomlSpans, TablesIterateByKeyBytes) {
  auto doc = toml::parse_spanned("b = 1\n\"\xC3\xA9\" = 2\nB = 3\na = 4\n\"a b\" = 5\n");
  ASSERT_TRUE(doc);
  std::string order;
  for (const auto& [name, member] : *doc->as_table()) order += name + "|";
  EXPECT_EQ(order, "B|a|a b|b|\xC3\xA9|");
}

TEST(TomlSpans, ValuesKeepTheirKinds) {
  auto doc = toml::parse_spanned("s = 'x'\ni = 1\nf = 1.5\nb = true\na = []\nt = {}\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("s")->value.kind(), toml::Kind::String);
  EXPECT_EQ(*doc->find("i")->value.as_integer(), 1);
  EXPECT_EQ(*doc->find("f")->value.as_float(), 1.5);
  EXPECT_EQ(*doc->find("b")->value.as_boolean(), true);
  EXPECT_TRUE(doc->find("a")->value.is_array());
  EXPECT_TRUE(doc->find("t")->value.is_table());
  EXPECT_EQ(doc->find("i")->value.as_string(), nullptr);
  EXPECT_EQ(toml::kind_name(doc->find("f")->value.kind()), "float");
}

TEST(TomlSpans, LineColumnCountsCodePointsAndOnlyLineFeeds) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  } cases[] = {
      {"", 0, 1, 1},
      {"ab\ncd", 4, 2, 2},
      {"x\r\ny", 1, 1, 2},        // the carriage return is a column of line 1
      {"\xC3\xA9x", 2, 1, 2},     // é is one column
      {"ab", 99, 1, 3},           // past the end: the end
  };
  for (const Case& c : cases) {
    toml::LineColumn lc = toml::line_column(c.text, c.offset);
    EXPECT_EQ(lc.line, c.line) << c.text;
    EXPECT_EQ(lc.column, c.column) << c.text;
  }
}

}  // namespace
