// Evaluation-context schemas and their samples, through whole lint runs over
// the fixture package tests/fixtures/lint/contexts, and the sample walk's
// limits on contexts built in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint/builtins/evaluation_context.h"
#include "lint_run.h"
#include "platform/json_schema/json_schema.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
namespace json = vesnar::platform::json;
namespace nodes = vesnar::lint::index::nodes;

// Builds the finding expected for a schema file from the context id: "other" gives the path
// model/context/other.schema.json. The location is the whole file, so the place of a faulty
// keyword shows only in the message, as a pointer such as $/properties/a.
LintDiagnostic schema_invalid(const std::string& context, std::string message) {
  return LintDiagnostic::vesnar(
      VesnarRuleId::EvaluationContextSchemaInvalid, LintStage::Project,
      SemanticTarget(SemanticEntity::evaluation_context(context), SemanticField::Kind::SchemaJson),
      whole("model/context/" + context + ".schema.json"), std::move(message));
}

// Shared base of shape and sample_mismatch. Context and key together name the file, so "web" and
// "bad" give model/context/web-samples/bad.json. The stage is Value here, whereas schema findings
// carry Project.
LintDiagnostic sample(VesnarRuleId rule, const std::string& context, const std::string& key, std::string message) {
  return LintDiagnostic::vesnar(rule, LintStage::Value,
                                SemanticTarget(SemanticEntity::evaluation_context_sample(context, key),
                                               SemanticField::Kind::EvaluationContextSample),
                                whole("model/context/" + context + "-samples/" + key + ".json"), std::move(message));
}

// Covers samples that fail before their content is compared with anything: those that are no JSON
// object and those whose context does not exist.
LintDiagnostic shape(const std::string& context, const std::string& key, std::string message) {
  return sample(VesnarRuleId::EvaluationContextSampleShape, context, key, std::move(message));
}

// One rule id serves both the validator's error and a value missing from its list, so tests tell
// the two apart by message alone.
LintDiagnostic sample_mismatch(const std::string& context, const std::string& key, std::string message) {
  return sample(VesnarRuleId::EvaluationContextSampleSchemaMismatch, context, key, std::move(message));
}

// The value is passed as the JSON text that ends the message, so a string brings its own quotes:
// "\"mars\"" for mars, but 5 or 1.0 bare. The field is a path from the sample's root, such as
// $.tags[1].
std::string not_member(const std::string& key, const std::string& field, const std::string& list,
                       const std::string& value) {
  return "evaluation context sample " + key + " field " + field + " is not a member of list " + list + ": " + value;
}

// Ends in "at " so that a test can append the pointer directly; the root schema's pointer is just
// "$".
const std::string kMustTarget = "x-vesnar-ref in evaluation context schemas must target list=<id> at ";

// Runs the fixture with no file added and no finding expected. The larger tables below start from
// the same fixture, so their findings can be put down to the files each case writes.
TEST(EvaluationContextRules, FixtureLintsClean) { expect_broken_packages("contexts", {{"the valid base", {}, {}}}); }

// Each case gives a title, the files written over the fixture and the complete list of findings. A
// keyword left out of that list is thereby expected to pass: "known" in the second case names an
// existing list, and the one inside the tuple in the first case is not reached.
TEST(EvaluationContextRules, SchemaListReferences) {
  // The cases share this path, and none adds a sample for the context "other", so what they expect
  // comes from the schema alone.
  const std::string other = "model/context/other.schema.json";
  // Expected findings for a file stand in message order, which is why the list id with a leading
  // blank comes before ghost. Pointers are written unescaped: the property "a/b" appears as
  // $/properties/a/b, not as a~1b. In the last case $defs/hidden is itself walked, but its keyword
  // sits under dependentSchemas, which the walk does not enter, so nothing is reported.
  expect_broken_packages(
      "contexts",
      {
          {"a schema that does not compile is still walked; a tuple of items is not entered",
           {{other,
             R"({"properties": {"tuple": {"items": [{"x-vesnar-ref": "list=ghost"}]},
                                "a": {"x-vesnar-ref": "list=ghost"}}})"}},
           {schema_invalid("other",
                           "evaluation context schema is invalid: invalid schema at #/properties/tuple: \"items\" "
                           "must be a schema (an object or a boolean)"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/properties/a")}},
          {"every keyword form, at its unescaped pointer",
           {{other, R"({
  "x-vesnar-ref": true,
  "properties": {
    "plan": {"x-vesnar-ref": "catalog=plans"},
    "upper": {"x-vesnar-ref": "List=regions"},
    "short": {"x-vesnar-ref": "lis"},
    "number": {"x-vesnar-ref": 3},
    "array": {"x-vesnar-ref": ["list=regions"]},
    "empty": {"x-vesnar-ref": "list="},
    "blank": {"x-vesnar-ref": "list= regions"},
    "a/b": {"x-vesnar-ref": "list=ghost"},
    "known": {"x-vesnar-ref": "list=regions"},
    "tags": {"type": "array", "items": {"x-vesnar-ref": "list=ghost"}},
    "user": {"anyOf": [{}, {"x-vesnar-ref": "list=ghost"}]},
    "nested": {"x-vesnar-ref": "list=ghost", "properties": {"inner": {"x-vesnar-ref": "list=ghost"}}}
  },
  "$defs": {"region": {"x-vesnar-ref": "list=ghost"}},
  "definitions": {"old": {"x-vesnar-ref": "list=ghost"}},
  "allOf": [{"x-vesnar-ref": "list=ghost"}],
  "oneOf": [true, {"properties": {"deep": {"x-vesnar-ref": "list=ghost"}}}]
})"}},
           {schema_invalid("other", kMustTarget + "$"), schema_invalid("other", kMustTarget + "$/properties/array"),
            schema_invalid("other", kMustTarget + "$/properties/number"),
            schema_invalid("other", kMustTarget + "$/properties/plan"),
            schema_invalid("other", kMustTarget + "$/properties/short"),
            schema_invalid("other", kMustTarget + "$/properties/upper"),
            schema_invalid("other", "x-vesnar-ref list id must not be empty at $/properties/empty"),
            // The blank after "=" belongs to the id.
            schema_invalid("other", "x-vesnar-ref references unknown list  regions at $/properties/blank"),
            // Definitions are walked whether or not anything refers to them.
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/$defs/region"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/allOf/0"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/definitions/old"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/oneOf/1/properties/deep"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/properties/a/b"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/properties/nested"),
            schema_invalid("other",
                           "x-vesnar-ref references unknown list ghost at $/properties/nested/properties/inner"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/properties/tags/items"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/properties/user/anyOf/1")}},
          {"keywords reached only through other keywords are never looked at",
           {{other, R"({
  "properties": {
    "refd": {"$ref": "#/$defs/hidden"},
    "pre": {"prefixItems": [{"x-vesnar-ref": "list=ghost"}]},
    "extra": {"additionalProperties": {"x-vesnar-ref": "list=ghost"}},
    "pattern": {"patternProperties": {"^a": {"x-vesnar-ref": "list=ghost"}}},
    "negated": {"not": {"x-vesnar-ref": "list=ghost"}},
    "branch": {"if": {"x-vesnar-ref": "list=ghost"}, "then": {"x-vesnar-ref": "list=ghost"}}
  },
  "$defs": {"hidden": {"dependentSchemas": {"a": {"x-vesnar-ref": "list=ghost"}}}}
})"}},
           {}},
      });
}

// Follows a sample through its checks in turn: it must be an object, then the validator
// contributes at most one error, then values tied to a list are looked up in it. The last two
// checks are independent, so the region 5 yields both a type error and a membership finding.
TEST(EvaluationContextRules, Samples) {
  // The first four cases put samples under the fixture's own "web" context. The last two write an
  // "other" context with its samples, because they need a schema or a list that is itself faulty.
  const std::string dir = "model/context/web-samples/";
  // Findings are ordered by file path, then by message; other-samples/t.json precedes
  // other.schema.json because "-" sorts before ".". In the case about field paths the level 1.0
  // draws no validator error, yet it is no member of levels, since membership tells 1.0 from 1. Of
  // the tags only index 1 is reported, as "eu" is in the list.
  expect_broken_packages(
      "contexts",
      {
          {"a sample that is no object is examined no further",
           {{dir + "list.json", R"(["eu"])"}, {dir + "text.json", R"("mars")"}},
           {shape("web", "list", "evaluation context sample list must be a JSON object"),
            shape("web", "text", "evaluation context sample text must be a JSON object")}},
          {"one schema error per sample: the first the validator finds",
           {{dir + "bad.json", R"({"user": {}})"}},
           {sample_mismatch("web", "bad",
                            "evaluation context sample bad does not match web schema: #/user: required: missing "
                            "required property \"tier\"")}},
          {"members by field path, through a local $ref; objects are not compared; 1.0 is not 1",
           {{dir + "bad.json",
             R"({"region": "mars", "home": "mars", "tags": ["eu", "xx"], "level": 1.0,
                 "anything": {"a": 1}, "address": {"country": "fr"}})"}},
           {sample_mismatch("web", "bad", not_member("bad", "$.address.country", "regions", "\"fr\"")),
            sample_mismatch("web", "bad", not_member("bad", "$.home", "regions", "\"mars\"")),
            sample_mismatch("web", "bad", not_member("bad", "$.level", "levels", "1.0")),
            sample_mismatch("web", "bad", not_member("bad", "$.region", "regions", "\"mars\"")),
            sample_mismatch("web", "bad", not_member("bad", "$.tags[1]", "regions", "\"xx\""))}},
          {"a sample that fails validation is still checked for members",
           {{dir + "bad.json", R"({"region": 5})"}},
           {sample_mismatch("web", "bad",
                            "evaluation context sample bad does not match web schema: #/region: type: value of type "
                            "integer is not of type string"),
            sample_mismatch("web", "bad", not_member("bad", "$.region", "regions", "5"))}},
          {"a context whose schema does not compile leaves its samples to the shape checks",
           {{"model/context/other.schema.json",
             R"({"type": 5, "properties": {"region": {"x-vesnar-ref": "list=regions"}}})"},
            {"model/context/other-samples/s.json", R"({"region": "mars"})"},
            {"model/context/other-samples/t.json", "[]"}},
           {shape("other", "t", "evaluation context sample t must be a JSON object"),
            schema_invalid("other",
                           "evaluation context schema is invalid: invalid schema at #: \"type\" must be a type name or "
                           "an array of type names")}},
          {"an unknown list, an empty list id and malformed members leave the sample unchecked",
           {{"model/context/other.schema.json",
             R"({"properties": {"a": {"x-vesnar-ref": "list=ghost"}, "b": {"x-vesnar-ref": "list="},
                                "c": {"x-vesnar-ref": "list=loose"}}})"},
            {"lists/loose.toml", "schema_version = 1\ntype = \"string\"\nmembers = \"x\"\n"},
            {"model/context/other-samples/s.json", R"({"a": "x", "b": "x", "c": "x"})"}},
           {LintDiagnostic::vesnar(VesnarRuleId::ListShape, LintStage::Project, SemanticEntity::list("loose"),
                                   vesnar::testing::builtins::at("lists/loose.toml", 2, 10, 13),
                                   "list must declare members as an array"),
            schema_invalid("other", "x-vesnar-ref list id must not be empty at $/properties/b"),
            schema_invalid("other", "x-vesnar-ref references unknown list ghost at $/properties/a")}},
      });
}

// A lint context filled in memory: samples checked against a schema whose
// walk is the point, with a validator that accepts everything.
class MemoryPackage {
 public:
  // The root names no real package and the input holds no files: the sample walk is fed through
  // context.index, which the methods below fill, and leaves its findings in context.diagnostics.
  vesnar::lint::engine::LintContext context{vesnar::lint::input::LintInput{"/nonexistent", {}}};

  // Gives each package the one list these tests use, regions, with the members eu and us. The
  // value "mars" in the samples is outside it, so a finding shows that the walk reached the list
  // keyword, and silence shows that it did not.
  MemoryPackage() {
    nodes::ListNode regions;
    regions.id = "regions";
    std::vector<nodes::Spanned<json::Value>> members;
    for (const char* member : {"eu", "us"}) members.push_back({json::Value(member), whole("lists/regions.toml")});
    regions.members = nodes::ProjectField<std::vector<nodes::Spanned<json::Value>>>::present(
        std::move(members), whole("lists/regions.toml"));
    // The key has to equal the id in "list=regions", since that is how the schemas below name the
    // list.
    context.index.lists.emplace("regions", std::move(regions));
  }

  // Stores the schema for the walk to follow. The sample's validation is kept out of the picture,
  // so each finding in these tests comes from the shape, owner or membership checks.
  void add_context(const std::string& id, json::Value schema) {
    nodes::EvaluationContextNode node;
    node.id = id;
    node.location = whole("model/context/" + id + ".schema.json");
    node.schema = std::move(schema);
    // Built from an empty schema, not from the one given. The result is dereferenced unchecked,
    // which holds because {} is a valid schema.
    node.validator = *vesnar::platform::json_schema::Validator::build(json::Value::object());
    context.index.evaluation_contexts.emplace(id, std::move(node));
  }

  // Does not require add_context to have been called for the id; SamplesWithoutTheirContext relies
  // on that.
  void add_sample(const std::string& context_id, const std::string& key, json::Value value) {
    nodes::EvaluationContextSampleNode node;
    node.evaluation_context = context_id;
    node.key = key;
    node.location = whole("model/context/" + context_id + "-samples/" + key + ".json");
    node.value = std::move(value);
    // Indexing creates the group of samples for this context on first use, so several samples can
    // be added under one id.
    context.index.evaluation_context_samples[context_id].emplace(key, std::move(node));
  }

  // Runs the sample lint alone, without the lint of the schemas, and returns the findings as text
  // to compare with lines_of of the expected ones. Findings gather in the context, so each test
  // calls this once on a fresh package.
  std::string lint() {
    vesnar::lint::builtins::evaluation_context::lint_evaluation_context_samples(context);
    return lines_of(context.diagnostics);
  }
};

// The text must be valid JSON, because the result of the read is dereferenced without a check.
json::Value parse(std::string_view text) { return *json::read(text); }

// The array gets only the shape message although its context is missing too: the object check
// comes first and ends the examination of that sample.
TEST(EvaluationContextSampleWalk, SamplesWithoutTheirContext) {
  MemoryPackage pkg;
  pkg.add_sample("ghost", "lost", parse(R"({"region": "mars"})"));
  pkg.add_sample("ghost", "list", parse("[1]"));
  EXPECT_EQ(
      pkg.lint(),
      lines_of({shape("ghost", "list", "evaluation context sample list must be a JSON object"),
                shape("ghost", "lost", "evaluation context sample lost has no owning evaluation context: ghost")}));
}

// Covers a root that refers to itself, a property that refers to itself directly, and one that
// does so through allOf while its anyOf leads back to the root. The walk must stop in each, and
// must report each bad value once however often its schema comes round again.
TEST(EvaluationContextSampleWalk, ReferenceLoopsEnd) {
  MemoryPackage pkg;
  pkg.add_context("web", parse(R"({"$ref": "#", "properties": {
      "r": {"$ref": "#/properties/r", "x-vesnar-ref": "list=regions"},
      "s": {"allOf": [{"$ref": "#/properties/s"}], "anyOf": [{"$ref": "#"}], "x-vesnar-ref": "list=regions"}}})"));
  pkg.add_sample("web", "loop", parse(R"({"r": "mars", "s": "mars"})"));
  EXPECT_EQ(pkg.lint(), lines_of({sample_mismatch("web", "loop", not_member("loop", "$.r", "regions", "\"mars\"")),
                                  sample_mismatch("web", "loop", not_member("loop", "$.s", "regions", "\"mars\""))}));
}

TEST(EvaluationContextSampleWalk, SharedDefinitionsAreAppliedOncePerPlace) {
  // Each definition refers twice to the next: 2^40 applications if every
  // reference were followed anew.
  json::Value schema = parse(R"({"properties": {"x": {"$ref": "#/$defs/d0"}}})");
  // The loop writes d0 to d39, each pointing twice at its successor, so the number of paths
  // doubles at every step. A path from x to d40 takes 41 nested references, which stays under the
  // cap of 64; a longer chain would test the cap instead of the sharing.
  for (int i = 0; i < 40; ++i) {
    const std::string next = "#/$defs/d" + std::to_string(i + 1);
    schema["$defs"]["d" + std::to_string(i)]["allOf"] = {{{"$ref", next}}, {{"$ref", next}}};
  }
  // d40 is the last name the loop refers to, so this index and the loop bound must change
  // together.
  schema["$defs"]["d40"]["x-vesnar-ref"] = "list=regions";
  MemoryPackage pkg;
  pkg.add_context("web", std::move(schema));
  pkg.add_sample("web", "s", parse(R"({"x": "mars"})"));
  // One finding, not one per path: a definition already applied to $.x is not applied to it again.
  EXPECT_EQ(pkg.lint(), lines_of({sample_mismatch("web", "s", not_member("s", "$.x", "regions", "\"mars\""))}));
}

// Pins the boundary from both sides. Past the cap the walk gives up silently, with no finding
// about the depth, so 65 expects an empty result. The chain of 10000 shows that a far longer one
// ends the same way.
TEST(EvaluationContextSampleWalk, FollowsAtMost64NestedReferences) {
  // A chain of n definitions, each referring to the next, the last tied to
  // the list: reaching it takes n nested references.
  auto chain = [](int n) {
    json::Value schema = parse(R"({"properties": {"deep": {"$ref": "#/$defs/d1"}}})");
    // Links d1 to d(n-1) to their successors and leaves the last without a reference. With n = 64
    // the property's own reference is the first and the one from d63 to d64 is the 64th.
    for (int i = 1; i < n; ++i) schema["$defs"]["d" + std::to_string(i)]["$ref"] = "#/$defs/d" + std::to_string(i + 1);
    schema["$defs"]["d" + std::to_string(n)]["x-vesnar-ref"] = "list=regions";
    return schema;
  };
  const auto finding = lines_of({sample_mismatch("web", "s", not_member("s", "$.deep", "regions", "\"mars\""))});
  for (const auto& [n, expected] : std::vector<std::pair<int, std::string>>{{64, finding}, {65, ""}, {10000, ""}}) {
    // A new package for each length, so that neither the context "web" nor earlier findings carry
    // over.
    MemoryPackage pkg;
    pkg.add_context("web", chain(n));
    pkg.add_sample("web", "s", parse(R"({"deep": "mars"})"));
    EXPECT_EQ(pkg.lint(), expected) << n;
  }
}

// Guards the meeting of two rules: applying a definition once per place, and the cap on nesting.
// If n were marked as done when first met at the cap, the second branch would skip it and the
// finding would be lost. The long branch stands first in allOf so that n is met at the cap first.
TEST(EvaluationContextSampleWalk, TheCapHidesNothingAShorterPathReaches) {
  // x: allOf [d1 -> ... -> d63 -> n, n]; n refers to c, which ties x to the
  // list. Down the long path n comes after 64 references and may follow no
  // more; down the short one after one, so c is applied all the same.
  json::Value schema = parse(R"({"properties": {"x": {"allOf": [{"$ref": "#/$defs/d1"}, {"$ref": "#/$defs/n"}]}}})");
  // Links d1 to d62 to their successors; d63 is set apart below because it leads to n. Counting
  // from x, d1 is reference 1, d63 is 63 and n is 64, so c would be the 65th.
  for (int i = 1; i < 63; ++i) schema["$defs"]["d" + std::to_string(i)]["$ref"] = "#/$defs/d" + std::to_string(i + 1);
  schema["$defs"]["d63"]["$ref"] = "#/$defs/n";
  schema["$defs"]["n"]["$ref"] = "#/$defs/c";
  schema["$defs"]["c"]["x-vesnar-ref"] = "list=regions";
  MemoryPackage pkg;
  pkg.add_context("web", std::move(schema));
  pkg.add_sample("web", "s", parse(R"({"x": "mars"})"));
  // The finding can come only through the short branch, where n is reference 1 and c is reference
  // 2.
  EXPECT_EQ(pkg.lint(), lines_of({sample_mismatch("web", "s", not_member("s", "$.x", "regions", "\"mars\""))}));
}

}  // namespace
