// The reference index: declarations, edges in their order, the variable
// graph and the rule that reports unresolved edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../project/fixture.h"
#include "lint/builtins/variable.h"
#include "lint/engine.h"
#include "lint/references.h"

namespace {

using vesnar::lint::references::ReferenceIndex;
using vesnar::lint::references::ReferenceSource;
using vesnar::lint::references::ReferenceTarget;
using vesnar::lint::source::DocumentKind;
using vesnar::testing::ProjectFixture;

const char* source_name(ReferenceSource::Kind kind) {
  static const char* names[] = {"TypeCatalog", "TypeList",     "ResolveDefault", "RuleWhenVariable",
                                "RuleWhenContext", "RuleWhenList", "RuleValue",   "QueryVariable",
                                "QueryContext",    "QueryList",    "ResolveAllocation"};
  return names[static_cast<int>(kind)];
}

// "source(variable[#rule]) -> target first[/second] resolved|unresolved"
std::vector<std::string> edge_lines(const ReferenceIndex& index) {
  std::vector<std::string> lines;
  for (const auto& edge : index.edges) {
    std::string line = std::string(source_name(edge.source.kind)) + "(" + edge.source.variable;
    if (edge.source.has_rule_index()) line += "#" + std::to_string(edge.source.rule_index);
    line += ") -> " + std::to_string(static_cast<int>(edge.target.kind)) + ":" + edge.target.first;
    if (!edge.target.second.empty()) line += "/" + edge.target.second;
    line += edge.target_location ? " resolved" : " unresolved";
    lines.push_back(line);
  }
  return lines;
}

struct Built {
  ProjectFixture fixture;
  vesnar::lint::index::SemanticIndex semantic;
  ReferenceIndex index;
};

void build(Built& b) {
  b.semantic = b.fixture.project();
  b.index = ReferenceIndex::build(b.semantic, b.fixture.store, {});
}

TEST(ReferenceIndex, EdgesFollowTheirFixedOrder) {
  Built b;
  auto& f = b.fixture;
  f.add(DocumentKind::variable("a"), "variables/a.toml", R"(type = "catalog=shop"
[resolve]
default = "e1"
filter = "variables.b == variables.zz && context.x in lists.l"
sort = "variables.b"
allocation = "alloc"
[[resolve.rule]]
when = "variables.b && variables.b && context.z.y && context.a && lists.l.size() > 0 && lists.k.size() > 0"
value = "missing"
[[resolve.rule]]
value = "e1"
)");
  f.add(DocumentKind::variable("b"), "variables/b.toml", R"(type = "array<array<list=l>>"
[resolve]
default = 1
[[resolve.rule]]
when = "variables.a"
value = "x"
)");
  f.add(DocumentKind::variable("c"), "variables/c.toml", R"(type = "array<catalog=shop>"
resolve = 3
)");
  f.add(DocumentKind::list("l"), "lists/l.toml", "type = \"string\"\n");
  f.add(DocumentKind::layer("x"), "layers/x.toml", "[[allocation]]\nid = \"alloc\"\n");
  f.add(DocumentKind::catalog_schema("shop"), "model/catalogs/shop.schema.json", "{}");
  f.add(DocumentKind::catalog_entry("shop", "e1"), "data/catalogs/shop/e1.toml", "");
  build(b);
  EXPECT_EQ(edge_lines(b.index), (std::vector<std::string>{
                                     "TypeCatalog(a) -> 2:shop resolved",
                                     "QueryVariable(a) -> 1:b resolved",
                                     "QueryVariable(a) -> 1:zz unresolved",
                                     "QueryContext(a) -> 0:x unresolved",
                                     "QueryList(a) -> 4:l resolved",
                                     "QueryVariable(a) -> 1:b resolved",
                                     "ResolveAllocation(a) -> 5:alloc resolved",
                                     "ResolveDefault(a) -> 3:shop/e1 resolved",
                                     "RuleWhenVariable(a#0) -> 1:b resolved",
                                     "RuleWhenContext(a#0) -> 0:a unresolved",
                                     "RuleWhenContext(a#0) -> 0:z.y unresolved",
                                     "RuleWhenList(a#0) -> 4:k unresolved",
                                     "RuleWhenList(a#0) -> 4:l resolved",
                                     "RuleValue(a#0) -> 3:shop/missing unresolved",
                                     "RuleValue(a#1) -> 3:shop/e1 resolved",
                                     "TypeList(b) -> 4:l resolved",
                                     "RuleWhenVariable(b#0) -> 1:a resolved",
                                     "TypeCatalog(c) -> 2:shop resolved",
                                 }));
  // The sort's edge carries its own field.
  EXPECT_EQ(b.index.edges[5].referrer.field->kind, vesnar::diagnostics::SemanticField::Kind::VariableQuerySort);
  EXPECT_EQ(b.index.edges[5].location, f.at("variables/a.toml", "\"variables.b\""));

  const auto graph = b.index.variable_reference_graph();
  ASSERT_EQ(graph.size(), 3u);
  ASSERT_EQ(graph.at("a").size(), 3u);  // b from the filter, the sort and the rule
  EXPECT_EQ(graph.at("a")[2].to, "b");
  ASSERT_EQ(graph.at("b").size(), 1u);
  EXPECT_EQ(graph.at("b")[0].from, "b");
  EXPECT_EQ(graph.at("b")[0].to, "a");
  EXPECT_TRUE(graph.at("c").empty());
}

TEST(ReferenceIndex, DeclarationsWithoutVariables) {
  Built b;
  auto& f = b.fixture;
  f.add(DocumentKind::layer("m"), "layers/m.toml", "[[allocation]]\nid = \"dup\"\n[[allocation]]\nid = \"dup\"\n");
  f.add(DocumentKind::layer("n"), "layers/n.toml", "[[allocation]]\nid = \"dup\"\n[[allocation]]\nid = 4\n");
  f.add(DocumentKind::catalog_schema("shop"), "model/catalogs/shop.schema.json", "{}");
  f.add(DocumentKind::catalog_entry("shop", "e1"), "data/catalogs/shop/e1.toml", "");
  f.add(DocumentKind::list("l"), "lists/l.toml", "");
  build(b);
  EXPECT_TRUE(b.index.edges.empty());
  std::vector<std::string> declared;
  for (const auto& [target, location] : b.index.declared) {
    declared.push_back(std::to_string(static_cast<int>(target.kind)) + ":" + target.first + "/" + target.second);
  }
  EXPECT_EQ(declared, (std::vector<std::string>{"2:shop/", "3:shop/e1", "4:l/", "5:dup/"}));
  // The allocation met last (layer n, first element) keeps its location.
  const auto& dup = b.index.declared.at(ReferenceTarget::allocation("dup"));
  EXPECT_EQ(dup.path, "layers/n.toml");
  EXPECT_EQ(dup, b.semantic.layers.at("n").allocations[0].location);
}

TEST(VariableReferencesRule, ReportsUnresolvedEdges) {
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{"/nonexistent", {}});
  ProjectFixture f;
  f.add(DocumentKind::variable("a"), "variables/a.toml", R"(type = "catalog=shop"
[resolve]
default = "nope"
filter = "variables.ghost"
[[resolve.rule]]
when = "variables.phantom"
value = "gone"
)");
  f.add(DocumentKind::variable("b"), "variables/b.toml", R"(type = "catalog=absent"
[resolve]
default = "x"
)");
  f.add(DocumentKind::catalog_schema("shop"), "model/catalogs/shop.schema.json", "{}");
  context.index = f.project();
  context.references = ReferenceIndex::build(context.index, f.store, {});
  vesnar::lint::builtins::variable::lint_variable_references(context);
  std::vector<std::string> found;
  for (const auto& d : context.diagnostics) {
    EXPECT_EQ(d.stage, vesnar::diagnostics::LintStage::Reference);
    found.push_back(d.rule.as_string() + " " + std::string(d.target.entity.kind()) + " " + d.message);
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "vesnar/variable-rule-unknown-variable variable query references unknown variable: ghost",
                       "vesnar/variable-unknown-value variable resolve default references unknown catalog value: nope",
                       "vesnar/variable-rule-unknown-variable rule rule references unknown variable: phantom",
                       "vesnar/variable-unknown-value rule rule references unknown catalog value: gone",
                       "vesnar/variable-unknown-catalog variable variable references unknown catalog: absent",
                   }));
  EXPECT_EQ(context.diagnostics[1].location, f.at("variables/a.toml", "\"nope\""));
}

}  // namespace
