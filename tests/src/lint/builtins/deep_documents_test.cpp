// Documents nested as deep as the readers allow are linted by every rule
// family that walks them (schema compilation, UI hints, reference specs,
// entry and sample validation, the reference walks) without a finding or a
// crash; one level more fails to parse, naming the limit.
#include <gtest/gtest.h>

#include <string>

#include "lint_run.h"
#include "platform/json/json.h"
#include "platform/json_schema/json_schema.h"
#include "platform/toml/parser.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
using vesnar::testing::PackageDir;

// A schema of `levels` nested schemas, each "properties" with one member
// "a" (two JSON levels each), around `innermost`.
std::string nested_schema(std::size_t levels,
                          std::string innermost = R"({"type": "string", "x-vesnar-ui": {"widget": "textarea"}})") {
  for (std::size_t i = 0; i < levels; ++i) innermost = R"({"properties": {"a": )" + innermost + "}}";
  return innermost;
}

// {"a": {"a": ... 1}}, `levels` objects deep.
std::string nested_value(std::size_t levels) {
  std::string value = "1";
  for (std::size_t i = 0; i < levels; ++i) value = R"({"a": )" + value + "}";
  return value;
}

TEST(DeepDocuments, LintToTheReadersLimits) {
  // Schemas of 255 levels take 511 JSON levels, within the reader's 512;
  // 256 levels take 513.
  constexpr std::size_t kDeepest = (vesnar::platform::json::kMaxNestingDepth - 1) / 2;
  static_assert(kDeepest < vesnar::platform::json_schema::kMaxSchemaDepth);
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  pkg.write("model/catalogs/deep.schema.json", nested_schema(kDeepest));
  // An entry as deep as TOML allows: 127 tables under the root, then a value.
  std::string keys = "a";
  for (std::size_t i = 1; i < vesnar::platform::toml::kMaxNestingDepth - 1; ++i) keys += ".a";
  pkg.write("data/catalogs/deep/e.toml", keys + " = 1\n");
  pkg.write("model/context/deep.schema.json", nested_schema(kDeepest, "{}"));
  pkg.write("model/context/deep-samples/s.json", nested_value(vesnar::platform::json::kMaxNestingDepth - 1));
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");

  pkg.write("model/catalogs/deeper.schema.json", nested_schema(kDeepest + 1));
  const auto found = lint_to_policy(pkg.root);
  ASSERT_EQ(found.size(), 1u) << lines_of(found);
  EXPECT_EQ(found[0].rule.as_string(), "vesnar/catalog-parse-failed");
  EXPECT_EQ(found[0].message,
            "failed to parse model/catalogs/deeper.schema.json: arrays and objects nest deeper than the limit of 512 "
            "levels at line 1 column " +
                std::to_string(nested_schema(kDeepest + 1).rfind(R"({"type")") + 1));
}

}  // namespace
