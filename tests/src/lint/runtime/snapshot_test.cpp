// A package linted end to end compiles from its snapshot, and each method
// of the compiled model resolves.
#include <gtest/gtest.h>

#include "../engine/package_dir.h"
#include "lint/runtime/runtime.h"
#include "model/model.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "runtime_fixture.h"

namespace {

using namespace vesnar::testing;
using Json = vesnar::platform::json::Value;

TEST(RuntimeCompile, LintedSnapshotCompilesAndResolves) {
  PackageDir dir;
  // The package goes to a real directory because linting starts from a root path; the compile
  // further down then takes only the snapshot that linting returned.
  for (const auto& [path, text] : runtime_base_files()) dir.write(path, text);
  const auto snapshot = lint_dir(dir.root);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_FALSE(snapshot->lint.has_errors()) << diagnostics_json(snapshot->lint.diagnostics);

  const auto model = vesnar::lint::runtime::compile_runtime_package_from_snapshot(*snapshot);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  const Json context = vesnar::platform::json::read(R"({"user":"u-1","tier":"gold","age":40})").value();
  ASSERT_TRUE(model->validate_context_for_variable("theme", context).has_value());
  // With tier gold and age 40, theme's rule gives dark and plan's rule (40 > 30) gives pro. For
  // top, the filter rank > 1 keeps pro (3) and team (2), and descending order with limit 1 leaves
  // pro. Query results carry the entry's id; a plain catalog value does not.
  const std::pair<const char*, const char*> expected[] = {
      {"theme", R"("dark")"},
      {"plan", R"({"name":"Pro","rank":3})"},
      {"top", R"({"id":"pro","name":"Pro","rank":3})"},
  };
  for (const auto& [variable, value] : expected) {
    const auto resolved = vesnar::resolve::resolve_variable_unchecked(*model, variable, context);
    ASSERT_TRUE(resolved.has_value()) << variable << ": " << resolved.error().message;
    EXPECT_EQ(vesnar::platform::json::write_compact(resolved->value.json()), value) << variable;
  }
  const auto exp = vesnar::resolve::resolve_variable_unchecked(*model, "exp", context);
  ASSERT_TRUE(exp.has_value()) << exp.error().message;
  // Either arm is accepted, since the bucket depends on how u-1 is assigned; the default "off"
  // would mean that no arm was chosen.
  EXPECT_TRUE(exp->value.json() == "a" || exp->value.json() == "b");
}

}  // namespace
