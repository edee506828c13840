// Context validation against the evaluation contexts compatible with a
// variable.
#include <gtest/gtest.h>

#include <string>

#include "lint/runtime/runtime.h"
#include "platform/json/json.h"
#include "runtime_fixture.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::lint::runtime;
using Json = vesnar::platform::json::Value;

Json json(const char* text) { return vesnar::platform::json::read(text).value(); }

constexpr const char* kNoMatch = "evaluation context does not match any compatible evaluation context";

// Contexts a (requires user), b (requires tier), c (declares only other, so
// it serves no variable reading user; it would accept anything).
constexpr const char* kSchemaA =
    R"({"type":"object","required":["user"],"properties":{"user":{"type":"string"},"tier":{"type":"string"}}})";
constexpr const char* kSchemaB =
    R"({"type":"object","required":["tier"],"properties":{"user":{"type":"string","maxLength":3},"tier":{"type":"string"}}})";
// Violates two keywords of each schema.
constexpr const char* kTwoViolations = R"({"user":"long name","tier":5})";

// The validator's own wording of the first violation it finds.
std::string first_violation(const char* schema, const char* instance) {
  const auto validator = vesnar::platform::json_schema::Validator::build(json(schema)).value();
  return validator->first_error(json(instance))->message;
}

PackageFiles validation_files() {
  return {
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/context/a.schema.json", kSchemaA},
      {"model/context/b.schema.json", kSchemaB},
      {"model/context/c.schema.json", R"({"type":"object","properties":{"other":{"type":"string"}}})"},
      {"variables/reads_user.toml",
       variable_doc("int", "default = 1\n[[resolve.rule]]\nwhen = \"context.user == 'x'\"\nvalue = 2\n")},
      {"variables/reads_other_as_number.toml",
       variable_doc("int", "default = 1\n[[resolve.rule]]\nwhen = \"context.other > 2\"\nvalue = 2\n")},
      {"variables/plain.toml", variable_doc("int", "default = 1\n")},
  };
}

RuntimePackage compiled(const PackageFiles& files) {
  auto package = compile_files(files);
  EXPECT_TRUE(package.has_value()) << package.error().message;
  return std::move(*package);
}

struct ValidationCase {
  const char* name;
  const char* variable;
  const char* context;
  std::string message;  // empty: passes
};

TEST(ContextValidation, Table) {
  const RuntimePackage package = compiled(validation_files());
  const ValidationCase cases[] = {
      {"unconstrained passes anything", "plain", "{}", ""},
      {"accepted by the first", "reads_user", R"({"user":"ann"})", ""},
      {"rejected by a, accepted by b", "reads_user", R"({"tier":"t"})", ""},
      {"rejected by both, a first", "reads_user", "{}",
       std::string(kNoMatch) + ": a: missing required property \"user\"; b: missing required property \"tier\""},
      {"one part per context: its first violation", "reads_user", kTwoViolations,
       std::string(kNoMatch) + ": a: " + first_violation(kSchemaA, kTwoViolations) + "; b: " +
           first_violation(kSchemaB, kTwoViolations)},
      // c would accept {}, but it is not compatible with the variable, so it
      // is never run; the variable's own set is empty.
      {"empty compatible set", "reads_other_as_number", "{}", kNoMatch},
      {"unknown variable", "nope", "{}", "variable not found: variable://nope"},
  };
  for (const auto& c : cases) {
    const auto result = package.validate_context_for_variable(c.variable, json(c.context));
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST(ContextValidation, PackageWithoutContextsPassesConstrainedVariables) {
  auto files = validation_files();
  for (const char* context : {"a", "b", "c"}) files.erase(std::string("model/context/") + context + ".schema.json");
  const RuntimePackage package = compiled(files);
  EXPECT_NE(package.variables.at("reads_user").compatible_contexts, nullptr);
  EXPECT_TRUE(package.validate_context_for_variable("reads_user", json("{}")).has_value());
  EXPECT_TRUE(package.validate_context_against(json("{}"), {}).has_value());
}

TEST(ContextValidation, AgainstASetNamingNoContextOfTheModel) {
  const RuntimePackage package = compiled(validation_files());
  EXPECT_EQ(package.validate_context_against(json("{}"), {"zz"}).error().message, kNoMatch);
  EXPECT_TRUE(package.validate_context_against(json("{}"), {"zz", "c"}).has_value());
}

// A context schema's "pattern" search is charged to its validation's step
// limit before it runs: a 1 MiB text is searched and passes, a wide window
// over 100 KB runs on its positions and is answered, a pattern past any
// automaton over 100 KB fails with the limit instead of running.
TEST(ContextValidation, PatternSearchesSpendTheStepLimit) {
  const RuntimePackage package = compiled({
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/context/a.schema.json",
       R"({"type":"object","properties":{"body":{"type":"string","pattern":"\\S"},)"
       R"("window":{"type":"string","pattern":"^u-|a\\p{L}{20}#"},)"
       R"("note":{"type":"string","pattern":"^u-|a[ab]{1000}[ab]{100}#"}}})"},
      {"variables/reads_body.toml",
       variable_doc("int", "default = 1\n[[resolve.rule]]\nwhen = \"context.body == 'x'\"\nvalue = 2\n")},
  });
  Json honest = Json::object();
  honest["body"] = std::string(1 << 20, ' ') + "x";
  honest["note"] = "u-turn";
  const auto passed = package.validate_context_for_variable("reads_body", honest);
  EXPECT_TRUE(passed.has_value()) << passed.error().message;

  std::string note(100'000, 'a');
  for (std::size_t i = 0; i < note.size(); i += 3) note[i] = 'b';
  Json window = Json::object();
  window["window"] = note;
  const auto answered = package.validate_context_for_variable("reads_body", window);
  ASSERT_FALSE(answered.has_value());
  EXPECT_NE(answered.error().message.find("does not match the pattern"), std::string::npos) << answered.error().message;
  Json hostile = Json::object();
  hostile["note"] = note;
  const auto refused = package.validate_context_for_variable("reads_body", hostile);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            std::string(kNoMatch) +
                ": a: validation takes more than the limit of 20,000,000 steps (schema branches that multiply)");
}

}  // namespace
