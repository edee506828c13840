// The writer: layout, exact scalars, and write/read agreement.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "platform/toml/toml.h"

namespace toml = vesnar::platform::toml;

namespace {

std::string rewrite(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << doc.error().display();
  if (!doc) return {};
  auto out = toml::write(*doc);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : std::string();
}

TEST(TomlWriter, Layout) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view output;
  } cases[] = {
      {"keys in byte order, tables after values", "z = 1\n[b]\nx = 'y'\n[a]\n",
       "z = 1\n\n[a]\n\n[b]\nx = \"y\"\n"},
      {"array of tables", "[[r]]\nw = 'a'\n[[r]]\n[r.t]\nv = 1\n",
       "[[r]]\nw = \"a\"\n\n[[r]]\n\n[r.t]\nv = 1\n"},
      {"quoted keys", "\"a b\" = 1\n\"\" = 2\n'é' = 3\n", "\"\" = 2\n\"a b\" = 1\n\"é\" = 3\n"},
      {"string escapes", "s = \"q\\\"\\\\\\n\\t\\u0001\\u007f é\"\n", "s = \"q\\\"\\\\\\n\\t\\u0001\\u007F é\"\n"},
      {"mixed array keeps inline tables", "a = [1, {x = [2, {}]}]\n", "a = [1, { x = [2, {}] }]\n"},
      {"empty array", "a = []\n", "a = []\n"},
      {"floats", "a = [1.0, 0.1, 1e300, -0.0, inf, -inf, nan, 5e-324]\n",
       "a = [1.0, 0.1, 1e+300, -0.0, inf, -inf, nan, 5e-324]\n"},
      {"integers in decimal", "a = [0xff, -9223372036854775808]\n", "a = [255, -9223372036854775808]\n"},
      {"date-times exactly as read", "a = [1979-05-27 07:32:00z, 1979-05-27T00:32:00.999999, 07:32:00, 2000-01-01]\n",
       "a = [1979-05-27 07:32:00z, 1979-05-27T00:32:00.999999, 07:32:00, 2000-01-01]\n"},
      {"empty document", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite(c.input), c.output);
  }
}

// parse(write(v)) == v, and writing again gives the same bytes.
TEST(TomlWriter, RoundTrips) {
  const std::string_view documents[] = {
      "a.b.c = 1\n[x.y]\nz = [[1], ['a']]\n[[x.y.w]]\nq = {r = {s = true}}\n",
      "[[a]]\n[[a.b]]\nc = 1\n[[a]]\n",
      "t = {}\nu = [{}, {}]\nv = [[{a = 1}]]\n",
      "k = \"\"\"\nmulti\r\nline\"\"\"\n'key.with.dots' = 'x'\n",
      "f = [3.141592653589793, 1e-7, 123456789012345680.0]\nd = 1979-05-27T07:32:00-08:00\n",
  };
  for (std::string_view text : documents) {
    SCOPED_TRACE(std::string(text));
    auto first = toml::parse(text);
    ASSERT_TRUE(first);
    auto written = toml::write(*first);
    ASSERT_TRUE(written);
    auto second = toml::parse(*written);
    ASSERT_TRUE(second) << *written << "\n" << second.error().display();
    EXPECT_EQ(*second, *first);
    auto rewritten = toml::write(*second);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, *written);
  }
}

TEST(TomlWriter, Errors) {
  auto not_table = toml::write(toml::Value("x"));
  ASSERT_FALSE(not_table);
  EXPECT_EQ(not_table.error().message, "the root of a TOML document must be a table");

  // Values built in memory may nest deeper than any parsed document.
  auto nest_tables = [](std::size_t levels) {
    toml::Value v;
    for (std::size_t i = 0; i < levels; ++i) v = toml::Value(toml::Value::Data(toml::Table{{"k", v}}));
    return v;
  };
  EXPECT_TRUE(toml::write(nest_tables(toml::kMaxNestingDepth)));
  auto deep = toml::write(nest_tables(toml::kMaxNestingDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "tables and arrays nest deeper than the limit of 128 levels");

  toml::Value arrays = toml::Value(toml::Value::Data(std::int64_t{1}));
  for (std::size_t i = 0; i <= toml::kMaxNestingDepth; ++i) arrays = toml::Value(toml::Value::Data(toml::Array{arrays}));
  EXPECT_FALSE(toml::write(toml::Value(toml::Value::Data(toml::Table{{"a", arrays}}))));
}

// One value as it stands after "key = ".
TEST(TomlWriter, InlineValue) {
  auto doc = toml::parse("s = \"c\"\na = [1, 'x']\nt = {k = 1.5, j = true}\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(toml::write_inline_value(*doc->find("s")).value(), "\"c\"");
  EXPECT_EQ(toml::write_inline_value(*doc->find("a")).value(), "[1, \"x\"]");
  EXPECT_EQ(toml::write_inline_value(*doc->find("t")).value(), "{ j = true, k = 1.5 }");
  toml::Value deep = toml::Value(toml::Value::Data(std::int64_t{1}));
  for (std::size_t i = 0; i <= toml::kMaxNestingDepth + 1; ++i) deep = toml::Value(toml::Value::Data(toml::Array{deep}));
  EXPECT_EQ(toml::write_inline_value(deep).error().message,
            "tables and arrays nest deeper than the limit of 128 levels");
}

}  // namespace
