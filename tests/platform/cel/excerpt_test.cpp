// Values as messages quote them: the compact JSON form, escaped, cut after
// a few hundred bytes with a marker, and written only as far as shown.
#include "platform/cel/excerpt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/cel/cel.h"
#include "platform/json/json.h"

namespace cel = vesnar::platform::cel;
namespace text = vesnar::platform::text;

namespace {

cel::Value eval(std::string_view source) {
  auto ast = cel::parse(source);
  EXPECT_TRUE(ast.has_value()) << source;
  return cel::plan(**ast, cel::Environment::standard()).evaluate({});
}

// The excerpt of the whole form, written by the JSON writer.
std::string of_whole_form(const cel::Value& value) {
  return text::value_excerpt(vesnar::platform::json::write_compact(cel::to_json(value).value()));
}

cel::Value ints(int n) {
  cel::List items;
  for (int i = 0; i < n; ++i) items.push_back(cel::Value::integer(i));
  return cel::Value::list(std::move(items));
}

// Short values: exactly their compact JSON form (members by name, keys
// written as names), with only what a one-line message cannot hold escaped.
TEST(CelExcerpt, ShortValuesAreTheirForm) {
  struct Case {
    const char* source;
    const char* out;
  } cases[] = {
      {"null", "null"},
      {"[true, false]", "[true,false]"},
      {"-3", "-3"},
      {"3u", "3"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {R"('a"b\\c')", R"("a\"b\\c")"},
      {"b'\\x00\\xff'", R"("AP8=")"},
      {"timestamp('2024-01-02T03:04:05.5Z')", R"("2024-01-02T03:04:05.5Z")"},
      {"duration('90s')", R"("90s")"},
      {"int", R"("int")"},
      {"{'b': 1, 'a': {2: 'x', true: null, 'c': []}}", R"({"a":{"2":"x","c":[],"true":null},"b":1})"},
      // The writer escapes what JSON must; the message what reorders or
      // breaks a line besides.
      {"'tab\\there\\nthere'", R"("tab\there\nthere")"},
      {"'a\\u202eb'", R"("a\u{202e}b")"},
      // What JSON writes as it stands: DEL, the C1 controls, the line
      // separators and every bidirectional formatting character.
      {"'a\\u007fb\\u0080c\\u009fd'", R"("a\u{7f}b\u{80}c\u{9f}d")"},
      {"'\\u2028\\u2029\\ufeff'", R"("\u{2028}\u{2029}\u{feff}")"},
      {"'\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d'",
       R"("\u{61c}\u{200e}\u{200f}\u{202a}\u{202b}\u{202c}\u{202d}")"},
      {"'\\u2066\\u2067\\u2068\\u2069'", R"("\u{2066}\u{2067}\u{2068}\u{2069}")"},
      // In a key, and in a list, as in a text.
      {"{'k\\u0085': ['\\u2067']}", R"({"k\u{85}":["\u{2067}"]})"},
      {"'\\u001b[31m'", R"("\u001b[31m")"},
  };
  for (const auto& c : cases) {
    const cel::Value value = eval(c.source);
    EXPECT_EQ(cel::json_excerpt(value), c.out) << c.source;
    EXPECT_EQ(cel::json_excerpt(value), of_whole_form(value)) << c.source;
  }
}

// Long values: the first 256 bytes of the form, cut back to a character's
// start, and the marker; the same whatever is cut, a text, a list or a map.
TEST(CelExcerpt, LongValuesAreCutWithTheMarker) {
  std::vector<std::pair<cel::Value, cel::Value>> members;
  for (int i = 9999; i >= 0; --i) {
    members.emplace_back(cel::Value::string(fmt::format("k{:04}", i)), cel::Value::integer(i));
  }
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  struct Case {
    const char* name;
    cel::Value value;
    std::string out;  // empty: only as the whole form's excerpt
  } cases[] = {
      {"text", cel::Value::string(std::string(1000, 'x')), "\"" + std::string(255, 'x') + "..."},
      {"a character is not cut", cel::Value::string(accented), "\"" + accented.substr(0, 254) + "..."},
      {"escapes count as written", cel::Value::string(std::string(300, '\n')), ""},
      {"bytes", cel::Value::bytes(std::string(1000, 'x')), ""},
      {"list", ints(1000), ""},
      {"map members by name", cel::Value::map(cel::Map::from_distinct_entries(std::move(members))),
       R"({"k0000":0,"k0001":1,"k0002":2,)"},
      {"nested", eval("[{'a': [1, 2, 3]}, {'b': '" + std::string(300, 'y') + "'}]"), ""},
      {"just past the limit", cel::Value::string(std::string(255, 'z')), "\"" + std::string(255, 'z') + "..."},
      {"at the limit", cel::Value::string(std::string(254, 'z')), "\"" + std::string(254, 'z') + "\""},
  };
  for (const auto& c : cases) {
    const std::string excerpt = cel::json_excerpt(c.value);
    EXPECT_EQ(excerpt, of_whole_form(c.value)) << c.name;
    if (!c.out.empty()) {
      EXPECT_TRUE(excerpt.starts_with(c.out)) << c.name << ": " << excerpt;
    }
    EXPECT_LE(excerpt.size(), 6 * text::kExcerptBytes + text::kExcerptCut.size()) << c.name;
  }
}

// A chain of deferred maps, each holding the next (a hydrated entry read
// down a chain of references), counting the maps it builds.
class Link final : public cel::MapSource {
 public:
  Link(int left, int* built) : left_(left), built_(built) {}
  cel::Map build_map() override {
    ++*built_;
    std::vector<std::pair<cel::Value, cel::Value>> members;
    if (left_ > 0) {
      members.emplace_back(cel::Value::string("next"), cel::Value::deferred_map(std::make_unique<Link>(left_ - 1, built_)));
    }
    return *cel::Map::from_entries(std::move(members), nullptr);
  }

 private:
  int left_;
  int* built_;
};

// Forms too large to write whole: a chain 200,000 maps deep, and a list
// that holds its inner list twice at each of 64 levels (2^64 values in
// JSON). The excerpt is their first bytes, and only the maps it shows are
// read.
TEST(CelExcerpt, DeepAndSharedValues) {
  int built = 0;
  const cel::Value deep = cel::Value::deferred_map(std::make_unique<Link>(200'000, &built));
  std::string chain;
  while (chain.size() < 256) chain += R"({"next":)";
  EXPECT_EQ(cel::json_excerpt(deep), chain.substr(0, 256) + "...");
  EXPECT_EQ(built, 33);

  cel::Value shared = ints(2);
  for (int i = 0; i < 64; ++i) shared = cel::Value::list(cel::List{shared, shared});
  const std::string excerpt = cel::json_excerpt(shared);
  EXPECT_TRUE(excerpt.starts_with(std::string(65, '[') + "0,1],[0,1]]")) << excerpt;
  EXPECT_TRUE(excerpt.ends_with("...")) << excerpt;
  EXPECT_EQ(excerpt.size(), text::kExcerptBytes + 3);
}

// Writing is charged as converting is, by what is written and by the names
// of each map opened; a budget spent midway stops it and says so.
TEST(CelExcerpt, ChargedToTheBudget) {
  const cel::Value wide = eval("[" + std::string("{'a': 1, 'b': 2}, ") + "{'c': 3}]");
  cel::EvalBudget plenty;
  const std::uint64_t before = plenty.steps_left;
  EXPECT_EQ(cel::json_excerpt(wide, &plenty), R"([{"a":1,"b":2},{"c":3}])");
  EXPECT_GT(before - plenty.steps_left, 5 * cel::kConversionSteps);
  EXPECT_TRUE(plenty.exhausted.empty());

  cel::EvalBudget little({.max_steps = 3 * cel::kConversionSteps});
  const std::string cut = cel::json_excerpt(wide, &little);
  EXPECT_EQ(little.exhausted, "evaluation step limit of 18 steps per evaluation reached");
  EXPECT_TRUE(std::string(R"([{"a":1,"b":2},{"c":3}])").starts_with(cut)) << cut;
}

// Keys named by a message: texts cut and escaped, other keys as they write.
TEST(CelExcerpt, Keys) {
  EXPECT_EQ(cel::key_excerpt(cel::Value::string("a\nb")), "a\\u{a}b");
  EXPECT_EQ(cel::key_excerpt(cel::Value::string(std::string(300, 'k'))), std::string(256, 'k') + "...");
  EXPECT_EQ(cel::key_excerpt(cel::Value::uinteger(7)), "7");
  EXPECT_EQ(cel::key_excerpt(cel::Value::boolean(true)), "true");
  EXPECT_EQ(cel::key_excerpt(eval("[1]")), "[1]");
}

}  // namespace
