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
    return cel::plan(*ast, cel::Environment::standard()).evaluate({});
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
  auto dup = cel::plan(*ast, cel::Environment::standard()).evaluate({});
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
  EXPECT_EQ(v.error(), "value nested too deeply");

  cel::Value nested = cel::Value::integer(1);
  for (std::size_t i = 0; i < cel::kMaxConversionDepth + 5; ++i) nested = cel::Value::list(cel::List{nested});
  auto j = cel::to_json(nested);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), "value nested too deeply");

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
  EXPECT_EQ(square.error(), "value too large for JSON");
  // Texts count by their bytes.
  const cel::Value text = cel::Value::string(std::string(1 << 20, 'x'));
  EXPECT_TRUE(cel::to_json(cel::Value::list(cel::List(32, text))).has_value());
  EXPECT_EQ(cel::to_json(cel::Value::list(cel::List(128, text))).error(), "value too large for JSON");
}

}  // namespace
