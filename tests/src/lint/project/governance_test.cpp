// Governance projection: blocks in key order, misplaced and extra keys, and
// the shapes of operation lists and policies.
#include <gtest/gtest.h>

#include "expect_field.h"
#include "fixture.h"

namespace {

using namespace vesnar::testing;
namespace nodes = vesnar::lint::index::nodes;
using vesnar::lint::source::DocumentKind;

constexpr const char* kPath = "governance.toml";

nodes::GovernanceNode project_governance(ProjectFixture& f, const std::string& text) {
  f.add(DocumentKind::governance(), kPath, text);
  auto index = f.project();
  EXPECT_TRUE(index.governance.has_value());
  return *index.governance;
}

std::vector<std::string> texts(const nodes::StringList& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value);
  return out;
}

TEST(GovernanceProjection, BlocksInKindAndIdOrder) {
  ProjectFixture f;
  const std::string text = R"(Variable = 1
zeta = "z"

[variable.b]
allowed_operations = ["update"]
note = "x"

[variable.a]
denied_operations = []

[catalog.colors]
update_policy = { allowed_entries = ["red"], denied_fields = ["/x"], other = 1 }
delete_policy = "no"

[defaults]
allowed_operations = "all"
)";
  const auto node = project_governance(f, text);
  EXPECT_EQ(node.location, f.whole(kPath));
  EXPECT_EQ(node.doc, 0u);
  ASSERT_EQ(node.blocks.size(), 4u);
  EXPECT_EQ(node.blocks[0].kind, "catalog");
  EXPECT_EQ(node.blocks[0].id, "colors");
  EXPECT_EQ(node.blocks[1].kind, "defaults");
  EXPECT_EQ(node.blocks[1].id, "");
  EXPECT_EQ(node.blocks[2].id, "a");
  EXPECT_EQ(node.blocks[3].id, "b");

  const auto& catalog = node.blocks[0];
  EXPECT_EQ(catalog.location, f.at(kPath, "[catalog.colors]"));
  EXPECT_FALSE(catalog.allowed_operations || catalog.denied_operations);
  ASSERT_TRUE(catalog.update_policy.has_value());
  const auto& update = *catalog.update_policy;
  EXPECT_EQ(update.location, f.at(kPath, "{ allowed_entries = [\"red\"], denied_fields = [\"/x\"], other = 1 }"));
  ASSERT_TRUE(update.allowed_entries && update.allowed_entries->is_present());
  EXPECT_EQ(texts(*update.allowed_entries->value()), std::vector<std::string>{"red"});
  EXPECT_EQ(update.allowed_entries->value()->front().location, f.at(kPath, "\"red\""));
  EXPECT_FALSE(update.denied_entries || update.allowed_fields);
  ASSERT_TRUE(update.denied_fields.has_value());
  ASSERT_TRUE(catalog.delete_policy.has_value());
  EXPECT_TRUE(is_invalid(catalog.delete_policy->allowed_entries, f.at(kPath, "\"no\"")));
  EXPECT_FALSE(catalog.delete_policy->denied_entries || catalog.delete_policy->allowed_fields ||
               catalog.delete_policy->denied_fields);
  EXPECT_TRUE(catalog.extra_keys.empty());

  EXPECT_TRUE(is_invalid(node.blocks[1].allowed_operations, f.at(kPath, "\"all\"")));
  ASSERT_TRUE(node.blocks[2].denied_operations && node.blocks[2].denied_operations->is_present());
  EXPECT_TRUE(node.blocks[2].denied_operations->value()->empty());
  ASSERT_EQ(node.blocks[3].extra_keys.size(), 1u);
  EXPECT_EQ(node.blocks[3].extra_keys[0].value, "note");
  EXPECT_EQ(node.blocks[3].extra_keys[0].location, f.at(kPath, "\"x\""));

  ASSERT_EQ(node.misplaced_keys.size(), 2u);
  EXPECT_EQ(node.misplaced_keys[0].value, "Variable");
  EXPECT_EQ(node.misplaced_keys[0].location, f.at(kPath, "1"));
  EXPECT_EQ(node.misplaced_keys[1].value, "zeta");
}

TEST(GovernanceProjection, ShapesWhereTablesWereExpected) {
  {
    ProjectFixture f;
    const auto node = project_governance(f, "list = 5\ndefaults = 6\n[variable]\n[layer]\nx = 7\n");
    ASSERT_EQ(node.misplaced_keys.size(), 1u);
    EXPECT_EQ(node.misplaced_keys[0].value, "list");
    EXPECT_EQ(node.misplaced_keys[0].location, f.at(kPath, "5"));
    ASSERT_EQ(node.blocks.size(), 2u);
    EXPECT_EQ(node.blocks[0].kind, "defaults");
    EXPECT_TRUE(is_invalid(node.blocks[0].allowed_operations, f.at(kPath, "6")));
    EXPECT_EQ(node.blocks[1].kind, "layer");
    EXPECT_EQ(node.blocks[1].id, "x");
    EXPECT_TRUE(is_invalid(node.blocks[1].allowed_operations, f.at(kPath, "7")));
    EXPECT_FALSE(node.blocks[1].denied_operations || node.blocks[1].update_policy ||
                 node.blocks[1].delete_policy);
    EXPECT_TRUE(node.blocks[1].extra_keys.empty());
  }
  {
    ProjectFixture f;
    const auto node = project_governance(f, "[list.a]\nallowed_operations = [\"update\", 3]\n[list.b]\n");
    ASSERT_EQ(node.blocks.size(), 2u);
    EXPECT_TRUE(is_invalid(node.blocks[0].allowed_operations, f.at(kPath, "[\"update\", 3]")));
    EXPECT_FALSE(node.blocks[1].allowed_operations.has_value());
    EXPECT_TRUE(node.blocks[1].extra_keys.empty());
  }
  {
    ProjectFixture f;
    const auto node = project_governance(f, "");
    EXPECT_TRUE(node.blocks.empty());
    EXPECT_TRUE(node.misplaced_keys.empty());
  }
}

}  // namespace
