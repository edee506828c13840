// JSON forms of the result records: absent members left out, the list
// description always present, values kept with their number kinds.
#include <gtest/gtest.h>

#include "model/model.h"
#include "platform/json/json.h"

namespace {

using namespace vesnar::model;
namespace json = vesnar::platform::json;

// The tests compare whole compact texts, so a changed member order, a different number spelling or
// an extra null member fails them just as a wrong value does.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Members come out sorted by name, so "catalog" stands before "kind", while array values keep the
// order given: {"b", "a"} stays ["b","a"]. An empty catalog array still writes its "values" as [].
TEST(ModelJson, Sources) {
  const struct {
    VariableResolutionSource source;
    const char* json;
  } cases[] = {
      {VariableResolutionSource::literal(), R"({"kind":"literal"})"},
      {VariableResolutionSource::catalog("themes", "dark"), R"({"catalog":"themes","kind":"catalog","value":"dark"})"},
      {VariableResolutionSource::catalog_array("themes", {"b", "a"}),
       R"({"catalog":"themes","kind":"catalog_array","values":["b","a"]})"},
      {VariableResolutionSource::catalog_array("themes", {}), R"({"catalog":"themes","kind":"catalog_array","values":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(to_json(c.source)), c.json);
  }
}

// The value keeps its number kinds through reading and writing: 1.0 stays a float and is written
// "1.0", not "1", and 2 stays an integer. Its keys are sorted too, so "m" comes before "n"
// although the input has them the other way round.
TEST(ModelJson, ResolutionKeepsTheValueItself) {
  const VariableResolution r{"checkout/theme", json::read(R"({"n":1.0,"m":2})").value(),
                             VariableResolutionSource::literal()};
  EXPECT_EQ(compact(to_json(r)), R"({"id":"checkout/theme","source":{"kind":"literal"},"value":{"m":2,"n":1.0}})");
}

TEST(ModelJson, AllocationTraceOptionalMembers) {
  // The positional fields are layer, allocation, enrolled, bucket and arm; the last two are
  // optional and leave no member when unset.
  VariableAllocationTrace bare{"exp", "a1", false, std::nullopt, std::nullopt};
  EXPECT_EQ(compact(to_json(bare)), R"({"allocation":"a1","enrolled":false,"layer":"exp"})");
  VariableAllocationTrace full{"exp", "a1", true, 4999u, "control"};
  EXPECT_EQ(compact(to_json(full)), R"({"allocation":"a1","arm":"control","bucket":4999,"enrolled":true,"layer":"exp"})");
  // Bucket 0 is a real bucket, so presence must be decided by whether the optional is set, not by
  // its number. The arm is independently absent here.
  VariableAllocationTrace bucket_only{"exp", "a1", true, 0u, std::nullopt};
  EXPECT_EQ(compact(to_json(bucket_only)), R"({"allocation":"a1","bucket":0,"enrolled":true,"layer":"exp"})");
}

// Unset provenance and allocation leave no member, yet an empty rule list is still written as []
// and a value of false still appears.
TEST(ModelJson, TraceWithoutOptionalsHasNoNullMembers) {
  VariableResolutionTrace trace;
  trace.resolution = {"v", json::Value(false), VariableResolutionSource::literal()};
  trace.default_value = json::Value(false);
  trace.default_source = VariableResolutionSource::literal();
  EXPECT_EQ(compact(to_json(trace)),
            R"({"default_source":{"kind":"literal"},"default_value":false,)"
            R"("resolution":{"id":"v","source":{"kind":"literal"},"value":false},"rules":[]})");
}

TEST(ModelJson, TraceWithRulesProvenanceAndAllocation) {
  VariableResolutionTrace trace;
  trace.resolution = {"v", json::Value("dark"), VariableResolutionSource::catalog("themes", "dark")};
  trace.default_value = json::Value("light");
  trace.default_source = VariableResolutionSource::catalog("themes", "light");
  // The positional fields are index, condition, value, source and matched.
  trace.rules.push_back({0, "context.beta == true", json::Value("dark"), VariableResolutionSource::catalog("themes", "dark"),
                         true});
  trace.provenance = "layer=base";
  // The nested record drops its own unset members too: "allocation" appears in the trace without
  // "bucket" or "arm".
  trace.allocation = VariableAllocationTrace{"exp", "a1", false, std::nullopt, std::nullopt};
  EXPECT_EQ(compact(to_json(trace)),
            R"({"allocation":{"allocation":"a1","enrolled":false,"layer":"exp"},)"
            R"("default_source":{"catalog":"themes","kind":"catalog","value":"light"},"default_value":"light",)"
            R"("provenance":"layer=base",)"
            R"("resolution":{"id":"v","source":{"catalog":"themes","kind":"catalog","value":"dark"},"value":"dark"},)"
            R"("rules":[{"condition":"context.beta == true","index":0,"matched":true,)"
            R"("source":{"catalog":"themes","kind":"catalog","value":"dark"},"value":"dark"}]})");
}

// Unlike the optional members of the traces, a missing description is written as null, so the
// member is there in each case.
TEST(ModelJson, ListConfig) {
  ListConfig bare{"beta_users", std::nullopt, "string", {json::Value("a"), json::Value("b")}};
  EXPECT_EQ(compact(bare.to_json()), R"({"description":null,"id":"beta_users","memberType":"string","members":["a","b"]})");
  ListConfig described{"ids", "Some ids", "int", {json::Value(1), json::Value(-2)}};
  EXPECT_EQ(compact(described.to_json()), R"({"description":"Some ids","id":"ids","memberType":"int","members":[1,-2]})");
  ListConfig empty{"e", std::nullopt, "number", {}};
  EXPECT_EQ(compact(empty.to_json()), R"({"description":null,"id":"e","memberType":"number","members":[]})");
}

}  // namespace
