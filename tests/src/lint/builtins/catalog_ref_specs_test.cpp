// Reference specs ("x-vesnar-ref") in catalog schemas, checked in the
// project stage: through whole lint runs over the catalog_ref_specs fixture
// with a schema of broken specs added, and the spec parser itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint/builtins/catalog.h"
#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
namespace catalog = vesnar::lint::builtins::catalog;

// The file name gives the catalog its id, so it must stay in step with the id specs used in
// invalid().
const std::string kSpecs = "model/catalogs/specs.schema.json";

LintDiagnostic invalid(std::string message) {
  return LintDiagnostic::vesnar(VesnarRuleId::CatalogSchemaInvalid, LintStage::Project,
                                SemanticTarget(SemanticEntity::catalog("specs"), SemanticField::Kind::SchemaJson),
                                whole(kSpecs), std::move(message));
}

// The message of a spec error at the property p.
LintDiagnostic at_p(const std::string& message) { return invalid(message + " at $/properties/p"); }

const std::string kMustBe =
    "x-vesnar-ref must be a catalog=<id> or list=<id> string, a catalog=<id> array, or true";
const std::string kMustName = "x-vesnar-ref must name its target kind: catalog=<id> or list=<id>";

struct Case {
  const char* name;
  // Spliced into the schema as it stands, so a string spec carries its own quotes while true and
  // [] go without.
  std::string spec;  // the JSON value of "x-vesnar-ref" on property p
  std::vector<LintDiagnostic> expected;
};

// The specs schema is added only by the other tests. Without it the fixture must give no findings,
// so theirs all stem from the schema they add.
TEST(CatalogRefSpecs, FixtureIsClean) {
  PackageDir pkg;
  copy_fixture(pkg, "catalog_ref_specs");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// For a malformed array the first bad element decides; a well-formed one gives a finding for each
// unknown id. The old colon form gets its own hint only when a known class word and an id surround
// the colon, so variable:x is told of the new binder, while catalog: and colour:red get the
// general message.
TEST(CatalogRefSpecs, OneSpec) {
  const std::vector<Case> cases{
      {"unknown catalog", R"("catalog=nope")", {at_p("x-vesnar-ref references unknown catalog nope")}},
      {"a declared catalog without entries", R"("catalog=empty")", {}},
      {"unknown list", R"("list=nope")", {at_p("x-vesnar-ref references unknown list nope")}},
      {"declared list", R"("list=regions")", {}},
      {"any catalog", "true", {}},
      {"old binder", R"("catalog:colors")", {at_p("x-vesnar-ref binder is `=` now: write catalog=colors")}},
      {"old binder of another class", R"("variable:x")", {at_p("x-vesnar-ref binder is `=` now: write variable=x")}},
      {"old binder without id", R"("catalog:")", {at_p(kMustName)}},
      {"old binder of no class", R"("colour:red")", {at_p(kMustName)}},
      {"no class", R"("colors")", {at_p(kMustName)}},
      {"another class", R"("variable=colors")", {at_p(kMustName)}},
      {"class words are case-sensitive", R"("Catalog=colors")", {at_p(kMustName)}},
      {"empty catalog id", R"("catalog=")", {at_p("x-vesnar-ref catalog id must not be empty")}},
      {"empty list id", R"("list=")", {at_p("x-vesnar-ref list id must not be empty")}},
      {"ids are taken as written", R"("catalog=colors=x")",
       {at_p("x-vesnar-ref references unknown catalog colors=x")}},
      {"empty array", "[]", {at_p("x-vesnar-ref target array must not be empty")}},
      {"array with a list", R"(["catalog=colors", "list=regions"])",
       {at_p("x-vesnar-ref target array must contain only catalog=<id> targets")}},
      {"array with a number", R"(["catalog=colors", 3, "list=x"])",
       {at_p("x-vesnar-ref target array must contain only strings")}},
      {"the first bad element decides", R"(["catalog=", 3])", {at_p("x-vesnar-ref catalog id must not be empty")}},
      {"each unknown catalog of an array", R"(["catalog=b", "catalog=colors", "catalog=a"])",
       {at_p("x-vesnar-ref references unknown catalog a"), at_p("x-vesnar-ref references unknown catalog b")}},
      {"false", "false", {at_p(kMustBe)}},
      {"number", "1", {at_p(kMustBe)}},
      {"null", "null", {at_p(kMustBe)}},
      {"object", R"({"catalog": "colors"})", {at_p(kMustBe)}},
  };
  for (const auto& item : cases) {
    // A new package for each case, so that no schema of an earlier case remains.
    PackageDir pkg;
    copy_fixture(pkg, "catalog_ref_specs");
    // The text opens three objects before the spec: the root, properties and p. The three braces
    // after it close them.
    pkg.write(kSpecs, R"({"properties": {"p": {"x-vesnar-ref": )" + item.spec + "}}}");
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

// The walk visits some schema keywords and passes over others. Specs naming skipped sit under not,
// additionalProperties, patternProperties, if, then and contains, and none may be reported, even
// when a visited keyword such as items leads to a not. A bad spec does not stop the walk: bad
// holds 7, and the spec of its property inner is still checked.
TEST(CatalogRefSpecs, PlacesInTheSchema) {
  PackageDir pkg;
  copy_fixture(pkg, "catalog_ref_specs");
  // Places are JSON Pointers after a $, so the key a/b shows as a~1b and t~ as t~0, while the root
  // is a bare $.
  pkg.write(kSpecs, R"({
    "x-vesnar-ref": "root",
    "properties": {
      "tags": {"items": {"x-vesnar-ref": "catalog=t"}},
      "a/b": {"x-vesnar-ref": "catalog=slash"},
      "t~": {"x-vesnar-ref": "catalog=tilde"},
      "loose": {"items": true},
      "bad": {"x-vesnar-ref": 7, "properties": {"inner": {"x-vesnar-ref": "catalog=inner"}}}
    },
    "$defs": {"d": {"x-vesnar-ref": "catalog=d"}},
    "definitions": {"e": {"x-vesnar-ref": "catalog=e"}},
    "dependentSchemas": {"f": {"x-vesnar-ref": "catalog=f"}},
    "allOf": [{"x-vesnar-ref": "catalog=g"}],
    "anyOf": [true, {"x-vesnar-ref": "catalog=h"}],
    "oneOf": [{"x-vesnar-ref": "catalog=i"}],
    "prefixItems": [{}, {"x-vesnar-ref": "catalog=j"}],
    "not": {"x-vesnar-ref": "catalog=skipped"},
    "additionalProperties": {"x-vesnar-ref": "catalog=skipped"},
    "patternProperties": {"^x": {"x-vesnar-ref": "catalog=skipped"}},
    "if": {"x-vesnar-ref": "catalog=skipped"},
    "then": {"x-vesnar-ref": "catalog=skipped"},
    "contains": {"x-vesnar-ref": "catalog=skipped"},
    "items": {"not": {"x-vesnar-ref": "catalog=skipped"}}
  })");
  // Every finding sits at the schema document, so the list is by message.
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)),
            lines_of({
                invalid(kMustBe + " at $/properties/bad"),
                invalid(kMustName + " at $"),
                invalid("x-vesnar-ref references unknown catalog d at $/$defs/d"),
                invalid("x-vesnar-ref references unknown catalog e at $/definitions/e"),
                invalid("x-vesnar-ref references unknown catalog f at $/dependentSchemas/f"),
                invalid("x-vesnar-ref references unknown catalog g at $/allOf/0"),
                invalid("x-vesnar-ref references unknown catalog h at $/anyOf/1"),
                invalid("x-vesnar-ref references unknown catalog i at $/oneOf/0"),
                invalid("x-vesnar-ref references unknown catalog inner at $/properties/bad/properties/inner"),
                invalid("x-vesnar-ref references unknown catalog j at $/prefixItems/1"),
                invalid("x-vesnar-ref references unknown catalog slash at $/properties/a~1b"),
                invalid("x-vesnar-ref references unknown catalog t at $/properties/tags/items"),
                invalid("x-vesnar-ref references unknown catalog tilde at $/properties/t~0"),
            }));
}

// Checks the parser without a lint run, so ids are not compared with the catalogs that exist. Each
// ASSERT comes before the result is used, since a result without a value must not be dereferenced.
TEST(CatalogRefSpecs, Parser) {
  using Spec = catalog::CatalogRefSpec;
  // read() gives an optional that is dereferenced unchecked, so the text must be valid JSON.
  const auto parse = [](const char* text) { return catalog::catalog_ref_spec(*vesnar::platform::json::read(text)); };

  // A lone string and an array end in the same alternative, here with a single id; std::get throws
  // if another alternative is held.
  const auto one = parse(R"("catalog=colors")");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(std::get<Spec::Catalogs>(one->value).ids, std::vector<std::string>{"colors"});

  // Order and repeats are kept as written; the parser neither sorts nor merges ids.
  const auto several = parse(R"(["catalog=b", "catalog=a", "catalog=b"])");
  ASSERT_TRUE(several.has_value());
  EXPECT_EQ(std::get<Spec::Catalogs>(several->value).ids, (std::vector<std::string>{"b", "a", "b"}));

  const auto list = parse(R"("list=regions")");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::get<Spec::List>(list->value).id, "regions");

  const auto any = parse("true");
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(std::holds_alternative<Spec::AnyCatalog>(any->value));

  // The split is at the first =, and the rest is the id, even when it holds another =.
  const auto target = catalog::parse_ref_target("list=a=b");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->kind, catalog::RefTargetKind::List);
  EXPECT_EQ(target->id, "a=b");
}

}  // namespace
