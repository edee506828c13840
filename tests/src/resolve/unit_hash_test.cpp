// The stable unit hash against golden values computed outside this code
// base (64-bit FNV-1a over salt, ":" and the unit text). If one of these
// changes, every running allocation reshuffles its units.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "resolve/unit_hash.h"

namespace {

namespace json = vesnar::platform::json;
using vesnar::resolve::stable_unit_hash;

json::Value parse(std::string_view text) { return json::read(text).value(); }

TEST(StableUnitHash, GoldenValues) {
  const struct {
    const char* name;
    const char* salt;
    json::Value unit;
    std::uint64_t hash;  // FNV-1a 64 of the bytes in the comment
  } cases[] = {
      {"string unit hashes its content", "exp", json::Value("abc"), 0xccde5967bb0904a2ULL},  // exp:abc
      {"array hashes its compact text", "exp", parse(R"([ "abc" ])"), 0x1bf955876a80bc4cULL},  // exp:["abc"]
      {"object keys sorted whatever the input order", "exp", parse(R"({"b": [true, null], "a": 1})"),
       0x24ed36747a9f49ebULL},                                                   // exp:{"a":1,"b":[true,null]}
      {"negative integer", "exp", parse("-7"), 0x20bd17964f772162ULL},           // exp:-7
      {"float", "exp", parse("2.5"), 0x51a6bc6896f56ce9ULL},                     // exp:2.5
      {"integral float keeps .0", "exp", parse("1.0"), 0x6affb068a5223333ULL},   // exp:1.0
      {"unsigned integer", "exp", parse("42"), 0x20681a964f2ee67cULL},           // exp:42
      {"string with quote-like content is not re-quoted", "exp", json::Value("\"q\""),
       0xdc2d5f68e566ce4fULL},                                                   // exp:"q"
      {"non-ASCII string hashes UTF-8 bytes", "exp", json::Value("\xC3\xA9"), 0x1e8995964d98e812ULL},
      {"empty salt and empty string", "", json::Value(""), 0xaf63b74c8601adadULL},  // :
      {"salt with slash", "layer/checkout", json::Value("user-123"), 0x82265bae317db175ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stable_unit_hash(c.salt, c.unit), c.hash);
  }
}

TEST(StableUnitHash, BucketsOfGoldenUnits) {
  // What the CEL bucket function and allocations derive from it.
  EXPECT_EQ(stable_unit_hash("exp", json::Value("abc")) % 10000, 8530u);
  EXPECT_EQ(stable_unit_hash("layer/checkout", json::Value("user-123")) % 10000, 4741u);
}

TEST(StableUnitHash, IntegerAndFloatUnitsDiffer) {
  EXPECT_NE(stable_unit_hash("s", parse("1")), stable_unit_hash("s", parse("1.0")));
  // A string "1" and the number 1 share the unit text on purpose.
  EXPECT_EQ(stable_unit_hash("s", json::Value("1")), stable_unit_hash("s", parse("1")));
}

}  // namespace
