// CEL <-> JSON conversion.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/cel/cel.h"

namespace cel = vesnar::platform::cel;
using Json = vesnar::platform::json::Value;

namespace {

TEST(CelJson, FromJsonNumbersKeepTheirRange) {
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {Json(30), "30u"},  // non-negative integers become uint
      {Json(-5), "-5"},
      {Json(18446744073709551615ULL), "18446744073709551615u"},
      {Json(static_cast<std::int64_t>(INT64_MIN)), "-9223372036854775808"},
      {Json(1.5), "1.5"},
      {Json(nullptr), "null"},
      {Json("x"), "\"x\""},
      {Json::parse(R"({"b": [1, {"c": null}], "a": true})"), "{\"a\": true, \"b\": [1u, {\"c\": null}]}"},
  };
  for (const auto& c : cases) {
    auto v = cel::from_json(c.in);
    ASSERT_TRUE(v.has_value()) << c.in.dump();
    EXPECT_EQ(cel::debug_string(*v), c.out) << c.in.dump();
  }
}

TEST(CelJson, ToJson) {
  auto eval = [](std::string_view text) {
    auto ast = cel::parse(text);
    EXPECT_TRUE(ast.has_value()) << text;
    return cel::plan(**ast, cel::Environment::standard()).evaluate({});
  };
  struct Case {
    const char* expr;
    const char* json;
  } cases[] = {
      {"{'k': [1, 2u, 2.5, 'x', null, true]}", R"({"k":[1,2,2.5,"x",null,true]})"},
      {"{1: 'a', true: 'b'}", R"({"1":"a","true":"b"})"},
      {"b'\\x00\\xffab'", R"("AP9hYg==")"},
      {"timestamp('2024-01-01T00:00:00.250Z')", R"("2024-01-01T00:00:00.25Z")"},
      {"duration('90s')", R"("90s")"},
      {"type(1)", R"("int")"},
  };
  for (const auto& c : cases) {
    auto j = cel::to_json(eval(c.expr));
    ASSERT_TRUE(j.has_value()) << c.expr << ": " << j.error();
    EXPECT_EQ(j->dump(), c.json) << c.expr;
  }
  // Integer kinds survive the round trip (1 and 1.0 stay apart).
  auto back = cel::to_json(*cel::from_json(Json::parse("[1, -1, 1.0]")));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)[0].is_number_unsigned());
  EXPECT_TRUE((*back)[1].is_number_integer());
  EXPECT_TRUE((*back)[2].is_number_float());
}

TEST(CelJson, ConversionFailures) {
  EXPECT_EQ(cel::to_json(cel::Value::dbl(NAN)).error(), "double value nan has no JSON form");
  EXPECT_EQ(cel::to_json(cel::Value::dbl(INFINITY)).error(), "double value inf has no JSON form");
  auto ast = cel::parse("{1: 'a', '1': 'b'}");
  auto dup = cel::plan(**ast, cel::Environment::standard()).evaluate({});
  EXPECT_EQ(cel::to_json(dup).error(), "duplicate member name: 1");
  EXPECT_EQ(cel::to_json(cel::Value::error(cel::ErrorCode::DivideByZero, "divide by zero")).error(),
            "divide by zero");
  EXPECT_FALSE(cel::from_json(Json::binary({1, 2})).has_value());
}

TEST(CelJson, DepthIsCappedBothWays) {
  Json deep = 1;
  for (std::size_t i = 0; i < cel::kMaxConversionDepth + 5; ++i) deep = Json::array({deep});
  auto v = cel::from_json(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "value nested deeper than the limit of 512 levels");

  cel::Value nested = cel::Value::integer(1);
  for (std::size_t i = 0; i < cel::kMaxConversionDepth + 5; ++i) nested = cel::Value::list(cel::List{nested});
  auto j = cel::to_json(nested);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), "value nested deeper than the limit of 512 levels");

  Json ok = 1;
  for (std::size_t i = 0; i < 100; ++i) ok = Json::array({ok});
  EXPECT_TRUE(cel::from_json(ok).has_value());
}

// A CEL list shares an element it repeats; its JSON form copies it, so the
// size of that form is capped, not only its depth.
TEST(CelJson, RepeatedSharedValuesAreCappedInSize) {
  cel::List row(4096, cel::Value::integer(1));
  const cel::Value shared = cel::Value::list(std::move(row));
  auto fits = cel::to_json(cel::Value::list(cel::List(16, shared)));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 16U);
  // 4096 x 4096 values: a quarter of a billion bytes of JSON values.
  auto square = cel::to_json(cel::Value::list(cel::List(4096, shared)));
  ASSERT_FALSE(square.has_value());
  EXPECT_EQ(square.error(), "value too large for JSON: its form exceeds the limit of 64 MiB");
  // Texts count by their bytes.
  const cel::Value text = cel::Value::string(std::string(1 << 20, 'x'));
  EXPECT_TRUE(cel::to_json(cel::Value::list(cel::List(32, text))).has_value());
  EXPECT_EQ(cel::to_json(cel::Value::list(cel::List(128, text))).error(),
            "value too large for JSON: its form exceeds the limit of 64 MiB");
}

// check_json_form fails exactly where to_json would for what a value is,
// with the same message for the first problem in the same order, but it
// builds nothing, so depth and size are no problem.
TEST(CelJson, CheckJsonFormAgreesWithToJsonWithoutItsLimits) {
  auto eval = [](const char* text) {
    auto ast = cel::parse(text);
    return cel::plan(**ast, cel::Environment::standard()).evaluate({});
  };
  const char* const texts[] = {
      "[1, 'a', {'b': [true, null]}]",
      "[1.0 / 0.0]",
      "{'a': [0.0 / 0.0], 'b': 1}",
      "{1: 'a', '1': 'b'}",
      "[{'x': 1.0 / 0.0, 1: 'a', '1': 'b'}]",
      "[{true: 1, 'true': 2}, 1.0 / 0.0]",
      "[{1: -1.0 / 0.0, '1': 2}]",
      "{'a': {2: [b'x', duration('1s')]}}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const cel::Value value = eval(text);
    const auto built = cel::to_json(value);
    const auto checked = cel::check_json_form(value);
    EXPECT_EQ(checked.has_value(), built.has_value());
    if (!built) {
      EXPECT_EQ(checked.error(), built.error());
    }
  }
  EXPECT_EQ(cel::check_json_form(cel::Value::error(cel::ErrorCode::DivideByZero, "divide by zero")).error(),
            "divide by zero");

  cel::Value nested = cel::Value::integer(1);
  for (std::size_t i = 0; i < 4 * cel::kMaxConversionDepth; ++i) nested = cel::Value::list(cel::List{nested});
  EXPECT_TRUE(cel::check_json_form(nested).has_value());
  const cel::Value shared = cel::Value::list(cel::List(4096, cel::Value::integer(1)));
  const cel::Value square = cel::Value::list(cel::List(4096, shared));
  EXPECT_EQ(cel::to_json(square).error(), "value too large for JSON: its form exceeds the limit of 64 MiB");
  EXPECT_TRUE(cel::check_json_form(square).has_value());
}

// What from_json makes is marked as having a JSON form, and copies keep
// the mark; a marked value is taken at its word.
TEST(CelJson, JsonFormMark) {
  const auto converted = cel::from_json(vesnar::platform::json::read(R"({"a":[1,{"b":2}]})").value());
  ASSERT_TRUE(converted.has_value());
  EXPECT_TRUE(converted->json_form_marked());
  EXPECT_TRUE(converted->from_json_marked());
  EXPECT_TRUE(converted->as_map().find("a")->json_form_marked());
  EXPECT_TRUE(converted->as_map().find("a")->from_json_marked());
  cel::Value copy = *converted;
  EXPECT_TRUE(copy.json_form_marked());
  EXPECT_TRUE(copy.from_json_marked());
  cel::Value moved = std::move(copy);
  EXPECT_TRUE(moved.json_form_marked());
  EXPECT_TRUE(moved.from_json_marked());
  EXPECT_FALSE(copy.json_form_marked());  // NOLINT(bugprone-use-after-move): a moved-from value is null
  EXPECT_FALSE(copy.from_json_marked());  // NOLINT(bugprone-use-after-move)
  moved = cel::Value::integer(1);
  EXPECT_FALSE(moved.json_form_marked());
  EXPECT_FALSE(moved.from_json_marked());
  EXPECT_FALSE(cel::Value::integer(1).mark_json_form().json_form_marked());
  EXPECT_FALSE(cel::Value::integer(1).mark_from_json().from_json_marked());
  EXPECT_FALSE(cel::Value::list(cel::List{}).mark_json_form().from_json_marked());

  cel::Value vouched = cel::Value::list(cel::List{cel::Value::dbl(NAN)});
  EXPECT_FALSE(cel::check_json_form(vouched).has_value());
  vouched.mark_json_form();
  EXPECT_TRUE(cel::check_json_form(vouched).has_value());
}

// What read_back gives is what converting to JSON and back gives: a value
// made from JSON is returned as it is (the same container), unless its
// conversion fails, with the same message; a value made otherwise, or
// marked while holding what from_json never makes, is converted.
TEST(CelJson, ReadBackIsTheRoundTrip) {
  const auto made = [](const char* text) { return cel::from_json(vesnar::platform::json::read(text).value()).value(); };
  const auto marked = [](cel::List items) { return std::move(cel::Value::list(std::move(items)).mark_from_json()); };
  // Nested lists made from JSON, `levels` deep below the outermost.
  const auto nested = [&](int levels) {
    cel::Value out = marked({});
    for (int i = 0; i < levels; ++i) out = marked({out});
    return out;
  };
  const cel::Value text = cel::Value::string(std::string(16 << 20, 'x'));
  Json nan_member = Json::object();
  nan_member["a"] = NAN;
  std::vector<std::pair<cel::Value, cel::Value>> one;
  one.emplace_back(cel::Value::string("a"), cel::Value::integer(1));
  struct Case {
    const char* name;
    cel::Value value;
    bool as_is;
  } cases[] = {
      {"made from JSON", made(R"({"a":[1,-2,1.5,"x",null,true],"b":{"c":{}}})"), true},
      {"an expression's", cel::Value::map(*cel::Map::from_entries(one, nullptr)), false},
      {"marked, holding an int 1", marked({cel::Value::integer(1), cel::Value::integer(-1)}), false},
      {"marked, holding bytes", marked({cel::Value::bytes("ab")}), false},
      {"marked, holding an unmarked list", marked({cel::Value::list(cel::List{cel::Value::uinteger(1)})}), false},
      {"NaN", cel::from_json(nan_member).value(), false},
      {"infinity, deep inside", marked({marked({cel::Value::dbl(-INFINITY)})}), false},
      {"as deep as conversions go", nested(512), true},
      {"deeper", nested(513), false},
      {"larger than a form may be", marked({text, text, text, text, text}), false},
      {"a scalar", cel::Value::integer(7), false},
  };
  for (const Case& c : cases) {
    const auto json = cel::to_json(c.value);
    const std::string want = json ? cel::debug_string(cel::from_json(*json).value()) : "fails: " + json.error();
    const auto got = cel::read_back(c.value);
    EXPECT_EQ(got ? cel::debug_string(*got) : "fails: " + got.error(), want) << c.name;
    EXPECT_EQ(got && got->same_container(c.value), c.as_is) << c.name;
  }
}

}  // namespace
