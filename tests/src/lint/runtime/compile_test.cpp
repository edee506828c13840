// The runtime compiler: what a linted package compiles to, and the first
// problem met in a package that would not pass lint.
#include <gtest/gtest.h>

#include <string>

#include "lint/runtime/compiler.h"
#include "lint/runtime/runtime.h"
#include "platform/json/json.h"
#include "runtime_fixture.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::lint::runtime;
using Json = vesnar::platform::json::Value;
namespace nodes = vesnar::lint::index::nodes;

// Unwraps the parse result without testing it, so the text must be valid JSON. The expected texts
// that reach it through expect_json are literals written in the tests.
Json json(const char* text) { return vesnar::platform::json::read(text).value(); }

// Compares parsed values, not text, so spacing in the expected literal does not matter. Both sides
// are printed on a mismatch, and since the check is an EXPECT the test carries on after it.
void expect_json(const Json& actual, const char* expected) {
  EXPECT_TRUE(vesnar::platform::json::equal(actual, json(expected)))
      << vesnar::platform::json::write_compact(actual) << " != " << expected;
}

// Compiles the fixture package with a few odd but acceptable files added, then walks the resulting
// model part by part: contexts, catalogs, lists, one variable for each resolution method, and
// trace policies.
TEST(RuntimeCompile, LintedPackageModel) {
  auto files = runtime_base_files();
  files["model/catalogs/empty.schema.json"] = "{\"type\":\"object\"}";
  // A lone brace is not valid JSON. For a catalog schema that does not stop compilation, whereas
  // the same text as a context schema ends it, as the "context schema not JSON" case in
  // FirstProblemWins shows. The entry added next proves that the data outlives its schema.
  files["model/catalogs/broken.schema.json"] = "{";
  files["data/catalogs/broken/only.toml"] = "x = 1\n";
  // Neither a member type nor members are given, so this list exercises what the compiler fills in
  // for absent keys.
  files["lists/bare.toml"] = "schema_version = 1\ndescription = \"Bare\"\n";
  // Assigning replaces the whole manifest text. Two policies with different conditions are needed
  // for the order check at the end of the test.
  files["vesnar-package.toml"] = "schema_version = 1\n\n[[trace]]\nwhen = \"true\"\n\n[[trace]]\nwhen = \"false\"\n";
  const auto compiled = compile_files(files);
  // Must stop the test on failure, because the result is dereferenced next. The model is a
  // reference into it, as are the pointers taken further down.
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const RuntimePackage& model = *compiled;

  ASSERT_EQ(model.evaluation_contexts.size(), 1u);
  EXPECT_NE(model.evaluation_contexts.at("web").validator, nullptr);
  // The set is held through a pointer that can be null: the "fixed" variable in
  // RepeatedPartsAreHeldOnce, which has a default and no condition, gets none. The theme rule
  // reads context.tier, so here a set naming the web context is required before it is
  // dereferenced.
  ASSERT_NE(model.variables.at("theme").compatible_contexts, nullptr);
  EXPECT_EQ(*model.variables.at("theme").compatible_contexts, (vesnar::lint::evaluation_context::ContextIdSet{"web"}));

  // A schema that did not parse is left out; its entries are kept. A catalog
  // without entries has no entry map.
  EXPECT_EQ(model.catalog_schemas.size(), 2u);
  EXPECT_TRUE(model.catalog_schemas.contains("empty"));
  EXPECT_FALSE(model.catalog_schemas.contains("broken"));
  expect_json(model.catalog_entries.at("broken").at("only"), R"({"x":1})");
  EXPECT_FALSE(model.catalog_entries.contains("empty"));
  expect_json(model.catalog_entries.at("plans").at("pro"), R"({"name":"Pro","rank":3})");

  const auto& countries = model.lists.at("countries");
  EXPECT_EQ(countries.description, std::nullopt);
  EXPECT_EQ(countries.member_type, "string");
  ASSERT_EQ(countries.members.size(), 2u);
  expect_json(countries.members[1], R"("fr")");
  // Absent keys come out differently: a missing description is an empty optional, as with
  // countries above, while a missing member type is an empty string and missing members are an
  // empty vector.
  const auto& bare = model.lists.at("bare");
  EXPECT_EQ(bare.description, "Bare");
  EXPECT_EQ(bare.member_type, "");
  EXPECT_TRUE(bare.members.empty());

  const auto* theme = model.variables.at("theme").resolution.rules();
  ASSERT_NE(theme, nullptr);
  expect_json(theme->default_value.value(), R"("light")");
  ASSERT_EQ(theme->rules.size(), 1u);
  EXPECT_EQ(theme->rules[0].when.source, "context.tier == 'gold'");
  // Rules carry their position counted from zero, so the first and only rule has index 0.
  EXPECT_EQ(theme->rules[0].index, 0u);

  // A catalog-typed value is bound to its entry (no "id" added).
  const auto* plan = model.variables.at("plan").resolution.rules();
  ASSERT_NE(plan, nullptr);
  const auto* bound = plan->rules[0].value.catalog();
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->entry->catalog, "plans");
  EXPECT_EQ(bound->entry->key, "pro");
  // The declared value is just the key "pro". Reading it through value() gives the whole entry
  // object, while the catalog and key stay available on the bound entry checked above.
  expect_json(plan->rules[0].value.value(), R"({"name":"Pro","rank":3})");

  const auto* top = model.variables.at("top").resolution.query();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->from, "plans");
  EXPECT_EQ(top->filter->source, "entry.rank > 1");
  EXPECT_EQ(top->sort->source, "entry.rank");
  EXPECT_EQ(top->limit, 1u);
  // This flag is false for the array<catalog=plans> form of the same variable in the next test, so
  // it tells a query for one entry from a query for a list. The descending flag likewise turns
  // false there with order = "asc".
  EXPECT_TRUE(top->single);
  EXPECT_TRUE(top->descending);
  ASSERT_TRUE(top->default_value.has_value());
  // The default of a query is bound like any other catalog value: it reads as the full entry, not
  // as its key.
  expect_json(top->default_value->value(), R"({"name":"Basic","rank":1})");

  // An allocation variable is put together from two files: the layer gives the unit, bucket count
  // and arm ranges, and the variable's assign tables and default give the values.
  const auto* exp = model.variables.at("exp").resolution.allocation();
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(exp->layer, "checkout");
  EXPECT_EQ(exp->allocation, "exp");
  EXPECT_EQ(exp->unit.source, "context.user");
  EXPECT_FALSE(exp->eligibility.has_value());
  EXPECT_EQ(exp->buckets, 100u);
  EXPECT_TRUE(exp->running);
  ASSERT_EQ(exp->arms.size(), 2u);
  EXPECT_EQ(exp->arms[1].name, "treatment");
  EXPECT_EQ(exp->arms[1].start, 50u);
  // The end bucket is part of the arm. With 100 buckets numbered from 0, the range 50 to 99 covers
  // 50 of them, which is half of the units.
  EXPECT_EQ(exp->arms[1].end, 99u);
  expect_json(exp->arms[1].value.value(), R"("b")");
  expect_json(exp->default_value.value(), R"("off")");

  // Policies keep their order in the manifest, so the second one holds the condition "false".
  ASSERT_EQ(model.trace_policies.size(), 2u);
  EXPECT_EQ(model.trace_policies[1].when.source, "false");
}

// Covers what may be left out or written loosely without stopping compilation. In the changes, a
// text sets or replaces the file at that path and nullopt removes it.
TEST(RuntimeCompile, OptionalPartsAndLenientForms) {
  const auto compiled = compile_files(with_changes(
      runtime_base_files(),
      {{"model/context/web.schema.json", std::nullopt},
       // No method key: rules. Literal values are not checked against the type.
       {"variables/theme.toml", "schema_version = 1\ntype = \"string\"\n\n[resolve]\ndefault = 7\nallocation = \"x\"\n"},
       {"variables/top.toml", variable_doc("array<catalog=plans>",
                                           "method = \"query\"\nfrom = \"plans\"\norder = \"asc\"\n")},
       {"variables/many.toml", variable_doc("array<catalog=plans>", "default = [\"pro\", \"basic\", \"pro\"]\n")},
       {"variables/none.toml", variable_doc("array<catalog=plans>", "default = []\n")},
       {"variables/nested.toml", variable_doc("array<array<catalog=plans>>", "default = [[\"nope\"]]\n")},
       {"layers/checkout.toml",
        "schema_version = 1\nunit = \"context.user\"\nbuckets = 4294967295\n\n[[allocation]]\nid = \"exp\"\n"
        "status = \"draft\"\neligibility = \"context.age > 3\"\n\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"7\"\n"
        "\n[[allocation.arm]]\nname = \"treatment\"\nbuckets = \" 8 - 9 \"\n"}}));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // With the sole context schema removed the model simply has no contexts. Conditions that read
  // context values still compile.
  EXPECT_TRUE(compiled->evaluation_contexts.empty());
  // The number survives under a variable of type string. The stray allocation key neither selects
  // the allocation method nor is refused, unlike a query key such as limit, which is an error when
  // the method is not query.
  expect_json(compiled->variables.at("theme").resolution.rules()->default_value.value(), "7");

  const auto* top = compiled->variables.at("top").resolution.query();
  EXPECT_FALSE(top->single);
  EXPECT_FALSE(top->descending);
  EXPECT_FALSE(top->default_value.has_value());
  EXPECT_FALSE(top->limit.has_value());

  // Bound by reference because catalog_array() returns a pointer that is used over the following
  // lines, as is the value itself.
  const auto& many_value = compiled->variables.at("many").resolution.rules()->default_value;
  const auto* many = many_value.catalog_array();
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->catalog, "plans");
  ASSERT_EQ(many->entries.size(), 3u);
  // The values naming one entry share it.
  EXPECT_EQ(many->entries[0], many->entries[2]);
  EXPECT_EQ(many->entries[1]->key, "basic");
  // Order and duplicates are kept: the keys pro, basic, pro give three objects in that order,
  // although the first and third are one shared entry.
  expect_json(many_value.value(), R"([{"name":"Pro","rank":3},{"name":"Basic","rank":1},{"name":"Pro","rank":3}])");
  const auto& none_value = compiled->variables.at("none").resolution.rules()->default_value;
  // An empty list is still held in the catalog array form, with no entries, and does not fall back
  // to a plain literal. Code that asks for the array must therefore expect a non-null pointer to
  // nothing.
  ASSERT_NE(none_value.catalog_array(), nullptr);
  EXPECT_TRUE(none_value.catalog_array()->entries.empty());
  expect_json(none_value.value(), "[]");
  // Binding stops at one level of array. Below a second level the keys are not looked up, so
  // "nope", which plans does not have, passes as a literal. The catalog name itself is still
  // checked at that depth, as "unknown catalog under arrays" shows.
  EXPECT_TRUE(std::holds_alternative<RuntimeSelectedValue::Literal>(
      compiled->variables.at("nested").resolution.rules()->default_value.selected));

  const auto* exp = compiled->variables.at("exp").resolution.allocation();
  EXPECT_FALSE(exp->running);
  // 4294967295 is the largest value 32 unsigned bits can hold and is accepted. One more is refused
  // in the "layer buckets past 32 bits" case, so the two together pin the limit.
  EXPECT_EQ(exp->buckets, 4294967295u);
  EXPECT_EQ(exp->eligibility->source, "context.age > 3");
  // A single number stands for a range of one bucket: "7" gives start 7 and end 7.
  EXPECT_EQ(exp->arms[0].start, 7u);
  EXPECT_EQ(exp->arms[0].end, 7u);
  // Blanks around the numbers and the dash are ignored, so " 8 - 9 " starts at 8. The two arms
  // cover just buckets 7 to 9, which shows that arms need not fill the layer.
  EXPECT_EQ(exp->arms[1].start, 8u);
}

// What many variables repeat is held once per model: a condition text, a set
// of compatible contexts, a catalog entry named by declared values.
TEST(RuntimeCompile, RepeatedPartsAreHeldOnce) {
  // The added variables are chosen in pairs. The condition of twin has the same text as that of
  // theme, other differs from it in one literal, plan2 repeats the condition and entries of plan,
  // and fixed has no condition at all.
  const auto compiled = compile_files(with_changes(
      runtime_base_files(),
      {{"variables/twin.toml", variable_doc("string", "default = \"y\"\n\n[[resolve.rule]]\n"
                                                      "when = \"context.tier == 'gold'\"\nvalue = \"x\"\n")},
       {"variables/other.toml", variable_doc("string", "default = \"y\"\n\n[[resolve.rule]]\n"
                                                       "when = \"context.tier == 'silver'\"\nvalue = \"x\"\n")},
       {"variables/plan2.toml", variable_doc("catalog=plans", "default = \"basic\"\n\n[[resolve.rule]]\n"
                                                              "when = \"context.age > 30\"\nvalue = \"pro\"\n")},
       {"variables/fixed.toml", variable_doc("string", "default = \"y\"\n")}}));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // Hands out a pointer into the compiled model, so the references taken from it below stay valid
  // as long as the result lives.
  auto rules = [&](const char* id) { return compiled->variables.at(id).resolution.rules(); };
  const auto& gold = rules("theme")->rules[0].when;
  const auto& twin = rules("twin")->rules[0].when;
  const auto& silver = rules("other")->rules[0].when;
  // What matters here is identity, not equal content: two variables with the same condition text
  // must point at one compiled program and one reference set.
  EXPECT_EQ(gold.program.eval, twin.program.eval);
  EXPECT_EQ(gold.references, twin.references);
  EXPECT_NE(gold.program.eval, silver.program.eval);
  // Both conditions read context.tier, yet they keep separate reference objects, because sharing
  // follows the whole expression text and not just what it reads.
  EXPECT_NE(gold.references, silver.references);
  EXPECT_EQ(rules("plan")->rules[0].when.program.eval, rules("plan2")->rules[0].when.program.eval);

  // The same entry behind every value naming it, the query default's too.
  const auto& basic = rules("plan")->default_value.catalog()->entry;
  EXPECT_EQ(rules("plan2")->default_value.catalog()->entry, basic);
  EXPECT_EQ(compiled->variables.at("top").resolution.query()->default_value->catalog()->entry, basic);
  EXPECT_EQ(rules("plan2")->rules[0].value.catalog()->entry, rules("plan")->rules[0].value.catalog()->entry);
  // Guards against sharing too much: two different keys of one catalog must remain two entries.
  EXPECT_NE(rules("plan")->rules[0].value.catalog()->entry, basic);

  const auto& web = compiled->variables.at("theme").compatible_contexts;
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(compiled->variables.at("twin").compatible_contexts, web);
  // The conditions of plan and theme read different paths, but both are compatible with the same
  // contexts. Context sets are therefore shared by their content, not by the expression they came
  // from.
  EXPECT_EQ(compiled->variables.at("plan").compatible_contexts, web);
  // Without any condition there is nothing to restrict, and the pointer is null instead of
  // pointing at an empty set. Readers have to test it before use.
  EXPECT_EQ(compiled->variables.at("fixed").compatible_contexts, nullptr);
}

// An expression assembled with other references than its text gives is not
// taken for another with the same text.
TEST(RuntimeCompile, SameTextWithOtherReferencesIsKeptApart) {
  // No package text could yield this state, so the test builds the index, edits one rule in it and
  // compiles the index directly. The text of the condition is the one theme already uses.
  auto files = runtime_base_files();
  files["variables/twin.toml"] =
      variable_doc("string", "default = \"y\"\n\n[[resolve.rule]]\nwhen = \"context.tier == 'gold'\"\nvalue = \"x\"\n");
  auto index = index_of(files);
  // Each std::get throws if the node holds another state, so these lines rely on twin having a
  // resolve table, a rule and a valid condition, as the document above gives it.
  auto& table = std::get<nodes::ResolveNode::Present>(index.variables.at("twin").resolve.value);
  auto& rule = std::get<nodes::RuleCollection::Rules>(table.rules.value).rules.front();
  auto& when = std::get<nodes::Spanned<vesnar::expression::Expression>>(rule.when->state).value;
  // The references are copied before the change and put back as a new shared object. Inserting
  // into the existing one would be refused by its const type, and other holders of it must not see
  // the added path.
  auto references = *when.references;
  references.context_paths.insert("elsewhere");
  when.references = std::make_shared<const vesnar::expression::ExpressionReferences>(std::move(references));
  const auto compiled = compile_runtime_package(index);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // A lookup by text alone would have returned the references of theme and lost the added path.
  // Checking both that the path is present and that the pointers differ rules out that result.
  const auto& kept = compiled->variables.at("twin").resolution.rules()->rules[0].when;
  EXPECT_TRUE(kept.references->context_paths.contains("elsewhere"));
  EXPECT_NE(compiled->variables.at("theme").resolution.rules()->rules[0].when.references, kept.references);
}

// ---------------------------------------------------------------------------
// The first problem met ends compilation with its message.

struct BrokenCase {
  // Printed when the case fails, since many cases share one loop and the line number alone would
  // not tell them apart.
  const char* name;
  // Changes laid over the fixture package, by path: a text adds or replaces a file, nullopt
  // removes it.
  std::map<std::string, std::optional<std::string>> changes;
  // The complete error message, compared for equality and not as a fragment.
  std::string message;
};

// Builds the allocation variable of the fixture anew. The plain keys come first because in TOML a
// key after a table header belongs to that table; extra and assigns may both open tables, so they
// follow.
std::string exp_variable(const std::string& assigns, const std::string& extra = "") {
  return variable_doc("string", "method = \"allocation\"\nallocation = \"exp\"\ndefault = \"off\"\n" + extra + assigns);
}
// Gives a value to both arms that layer_doc declares by default. It begins with a line break so
// that it can be appended to other text.
const std::string kAssignBoth =
    "\n[[resolve.assign]]\narm = \"control\"\nvalue = \"a\"\n\n[[resolve.assign]]\narm = \"treatment\"\nvalue = \"b\"\n";

// Builds the checkout layer in TOML order: head holds the keys of the layer and must precede the
// allocation header, allocation_extra adds keys to the allocation before its arms open, and arms
// replaces the arm tables. By default the arms take buckets 0-49 and 50-99, an even split of the
// 100 in kUnitAndBuckets.
std::string layer_doc(const std::string& head, const std::string& allocation_extra = "",
                      const std::string& arms = "\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"0-49\"\n\n"
                                                "[[allocation.arm]]\nname = \"treatment\"\nbuckets = \"50-99\"\n") {
  return "schema_version = 1\n" + head + "\n[[allocation]]\nid = \"exp\"\n" + allocation_extra + arms;
}
// A valid head for layer_doc, for cases whose problem lies further down in the allocation or its
// arms.
const std::string kUnitAndBuckets = "unit = \"context.user\"\nbuckets = 100\n";

// Pins both the wording of the errors and the order in which they are found. Where a case holds
// two problems, the expected message shows which check comes first: with the manifest missing and
// a context schema unreadable, the manifest is reported. Moving a check in the compiler can thus
// break a case even when its message is unchanged.
TEST(RuntimeCompile, FirstProblemWins) {
  // Ends in a line break so that a case can append further keys or a table to it.
  const std::string query_head = "method = \"query\"\nfrom = \"plans\"\n";
  const BrokenCase cases[] = {
      // Order between the parts: manifest, contexts, variables by id, trace policies.
      {"manifest first", {{"vesnar-package.toml", std::nullopt}, {"model/context/web.schema.json", "{"}},
       "package manifest is missing"},
      {"context schema not JSON", {{"model/context/web.schema.json", "{"}, {"variables/theme.toml", "x = 1\n"}},
       "evaluation context schema file could not be parsed: model/context/web.schema.json"},
      {"variables in id order", {{"variables/b.toml", "x = 1\n"}, {"variables/a.toml", "schema_version = 2\n"}},
       "variable must declare schema_version = 1: a"},
      {"variables before trace policies",
       {{"vesnar-package.toml", "schema_version = 1\n[[trace]]\n"}, {"variables/z.toml", "schema_version = 1\n"}},
       "variable must declare type: z"},
      {"trace policy without when", {{"vesnar-package.toml", "schema_version = 1\n[[trace]]\nwhen = \"true\"\n[[trace]]\n"}},
       "trace policy 1 must declare when"},
      {"trace policy when invalid", {{"vesnar-package.toml", "schema_version = 1\n[[trace]]\nwhen = \"((\"\n"}},
       "trace policy 0 when expression is invalid"},

      // Variable heads.
      {"schema version missing", {{"variables/v.toml", "type = \"string\"\n[resolve]\ndefault = 1\n"}},
       "variable must declare schema_version = 1: v"},
      {"type missing", {{"variables/v.toml", "schema_version = 1\n[resolve]\ndefault = 1\n"}},
       "variable must declare type: v"},
      {"unknown catalog under arrays", {{"variables/v.toml", variable_doc("array<array<catalog=nope>>", "default = 1\n")}},
       "variable references unknown catalog: nope"},
      {"unknown list", {{"variables/v.toml", variable_doc("list=nope", "default = 1\n")}},
       "variable references unknown list: nope"},
      {"unknown primitive", {{"variables/v.toml", variable_doc("float", "default = 1\n")}},
       "variable declares unknown type: float"},
      {"no resolve", {{"variables/v.toml", "schema_version = 1\ntype = \"int\"\n"}}, "variable must contain [resolve]: v"},
      {"resolve not a table", {{"variables/v.toml", "schema_version = 1\ntype = \"int\"\nresolve = 3\n"}},
       "variable must contain [resolve]: v"},
      {"unknown method", {{"variables/v.toml", variable_doc("int", "method = \"magic\"\ndefault = 1\n")}},
       "unknown resolution method: magic; supported methods are rules, query, and allocation"},

      // Rules and values.
      {"query keys on rules", {{"variables/v.toml", variable_doc("int", "default = 1\nlimit = 2\n")}},
       "query parameters (from, filter, sort, order, limit) are only valid with method = \"query\""},
      {"rules default missing", {{"variables/v.toml", variable_doc("int", "method = \"rules\"\n")}},
       "resolve must declare a default value"},
      {"rule key not an array", {{"variables/v.toml", variable_doc("int", "default = 1\nrule = 3\n")}},
       "rule must use [[resolve.rule]] tables"},
      {"rule not a table", {{"variables/v.toml", variable_doc("int", "default = 1\nrule = [1]\n")}}, "rule must be a table"},
      {"rule without when", {{"variables/v.toml", variable_doc("int", "default = 1\n[[resolve.rule]]\nvalue = 2\n")}},
       "rule must declare when"},
      {"rule when invalid", {{"variables/v.toml", variable_doc("int", "default = 1\n[[resolve.rule]]\nwhen = 3\n")}},
       "rule when expression is invalid"},
      {"rule without value", {{"variables/v.toml", variable_doc("int", "default = 1\n[[resolve.rule]]\nwhen = \"true\"\n")}},
       "rule must declare a value"},
      {"catalog value not a string", {{"variables/v.toml", variable_doc("catalog=plans", "default = 1\n")}},
       "catalog-backed variable value must be a string: v"},
      {"catalog without entries", {{"model/catalogs/empty.schema.json", "{}"},
                                   {"variables/v.toml", variable_doc("catalog=empty", "default = \"x\"\n")}},
       "catalog has no values: empty"},
      {"unknown catalog value", {{"variables/v.toml", variable_doc("catalog=plans", "default = \"gold\"\n")}},
       "variable references unknown catalog value: gold"},
      {"rule value checked after the default",
       {{"variables/v.toml",
         variable_doc("catalog=plans", "default = \"basic\"\n[[resolve.rule]]\nwhen = \"true\"\nvalue = \"gold\"\n")}},
       "variable references unknown catalog value: gold"},
      {"catalog array not an array", {{"variables/v.toml", variable_doc("array<catalog=plans>", "default = \"pro\"\n")}},
       "array<catalog> variable value must be an array: v"},
      {"catalog array elements in order",
       {{"variables/v.toml", variable_doc("array<catalog=plans>", "default = [\"gold\", 3]\n")}},
       "variable references unknown catalog value: gold"},
      {"catalog array element not a string",
       {{"variables/v.toml", variable_doc("array<catalog=plans>", "default = [\"pro\", 3]\n")}},
       "array<catalog> variable entries must be strings: v"},

      // Queries.
      {"query with rules", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "[[resolve.rule]]\n")}},
       "method = \"query\" must not declare [[resolve.rule]] tables"},
      {"query with invalid rule key", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "rule = 1\n")}},
       "method = \"query\" must not declare [[resolve.rule]] tables"},
      {"query type", {{"variables/top.toml", variable_doc("array<array<catalog=plans>>", query_head)}},
       "method = \"query\" requires a catalog=<id> or array<catalog=<id>> type"},
      {"query without from", {{"variables/top.toml", variable_doc("catalog=plans", "method = \"query\"\nlimit = 1\n")}},
       "method = \"query\" must declare from = \"<catalog-id>\""},
      {"query without query keys", {{"variables/top.toml", variable_doc("catalog=plans", "method = \"query\"\n")}},
       "method = \"query\" must declare from = \"<catalog-id>\""},
      {"query from another catalog",
       {{"model/catalogs/other.schema.json", "{}"},
        {"variables/top.toml", variable_doc("catalog=plans", "method = \"query\"\nfrom = \"other\"\n")}},
       "query from other must match the variable's catalog type (plans)"},
      {"query filter invalid", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "filter = \"(\"\n")}},
       "query filter expression is invalid"},
      {"query sort invalid", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "sort = 2\n")}},
       "query sort expression is invalid"},
      {"query order not a string", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "order = 1\n")}},
       "query order must be a string"},
      {"query desc without sort", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "order = \"desc\"\n")}},
       "query order requires a sort expression"},
      {"query order other",
       {{"variables/top.toml", variable_doc("catalog=plans", query_head + "sort = \"1\"\norder = \"up\"\n")}},
       "query order must be asc or desc, not up"},
      {"query limit zero", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "limit = 0\n")}},
       "query limit must be a positive integer"},
      {"query limit not an integer", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "limit = 1.5\n")}},
       "query limit must be a positive integer"},
      {"query default value", {{"variables/top.toml", variable_doc("catalog=plans", query_head + "default = \"gold\"\n")}},
       "variable references unknown catalog value: gold"},

      // Allocations.
      {"allocation with rules", {{"variables/exp.toml", exp_variable(kAssignBoth, "[[resolve.rule]]\n")}},
       "method = \"allocation\" must not declare [[resolve.rule]] tables"},
      {"allocation id missing", {{"variables/exp.toml", variable_doc("string", "method = \"allocation\"\ndefault = 1\n")}},
       "method = \"allocation\" must declare allocation = \"<allocation-id>\""},
      {"allocation id not a string",
       {{"variables/exp.toml", variable_doc("string", "method = \"allocation\"\nallocation = 1\n")}},
       "method = \"allocation\" must declare allocation = \"<allocation-id>\""},
      {"unknown allocation", {{"layers/checkout.toml", std::nullopt}}, "variable references unknown allocation: exp"},
      {"layer unit missing", {{"layers/checkout.toml", layer_doc("buckets = 100\n")}}, "layer must declare unit: checkout"},
      {"layer buckets zero", {{"layers/checkout.toml", layer_doc("unit = \"context.user\"\nbuckets = 0\n")}},
       "layer must declare buckets as a positive integer: checkout"},
      {"layer buckets missing", {{"layers/checkout.toml", layer_doc("unit = \"context.user\"\n")}},
       "layer must declare buckets as a positive integer: checkout"},
      {"layer buckets past 32 bits", {{"layers/checkout.toml", layer_doc("unit = \"context.user\"\nbuckets = 4294967296\n")}},
       "layer buckets must not exceed 4294967295: checkout"},
      {"allocation status not a string", {{"layers/checkout.toml", layer_doc(kUnitAndBuckets, "status = 1\n")}},
       "allocation status must be draft, running, or concluded"},
      {"allocation eligibility invalid", {{"layers/checkout.toml", layer_doc(kUnitAndBuckets, "eligibility = \")\"\n")}},
       "allocation eligibility must be a CEL expression string"},
      {"assign not a table", {{"variables/exp.toml", exp_variable("assign = [1]\n")}}, "assign must be a table"},
      {"assign without arm", {{"variables/exp.toml", exp_variable("\n[[resolve.assign]]\nvalue = 1\n")}},
       "assign must declare arm"},
      {"assign without value", {{"variables/exp.toml", exp_variable("\n[[resolve.assign]]\narm = \"control\"\n")}},
       "assign must declare a value"},
      {"arm assigned twice", {{"variables/exp.toml", exp_variable(kAssignBoth + "\n[[resolve.assign]]\narm = \"control\"\nvalue = 3\n")}},
       "arm is assigned more than once: control"},
      {"arm without name", {{"layers/checkout.toml", layer_doc(kUnitAndBuckets, "", "\n[[allocation.arm]]\nbuckets = \"1\"\n")}},
       "arm must declare name"},
      {"arm without buckets",
       {{"layers/checkout.toml", layer_doc(kUnitAndBuckets, "", "\n[[allocation.arm]]\nname = \"control\"\n")}},
       "arm must declare buckets"},
      {"arm buckets reversed",
       {{"layers/checkout.toml", layer_doc(kUnitAndBuckets, "", "\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"9-3\"\n")}},
       "arm buckets must be \"<start>-<end>\" or \"<bucket>\": 9-3"},
      {"arm declared twice",
       {{"layers/checkout.toml", layer_doc(kUnitAndBuckets, "",
                                           "\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"1\"\n"
                                           "\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"2\"\n")}},
       "assign is missing for arm: control"},
      {"undeclared arms name the smallest",
       {{"variables/exp.toml", exp_variable(kAssignBoth + "\n[[resolve.assign]]\narm = \"b\"\nvalue = 1\n"
                                                          "\n[[resolve.assign]]\narm = \"a\"\nvalue = 1\n")}},
       "assign names an arm the allocation does not declare: a"},
      {"allocation default missing",
       {{"variables/exp.toml", variable_doc("string", "method = \"allocation\"\nallocation = \"exp\"\n" + kAssignBoth)}},
       "method = \"allocation\" must declare a default for units in no arm"},

      // A package's names and texts are quoted escaped.
      {"hostile context schema path", {{"model/context/w\n\x1b[31m.schema.json", "{"}},
       "evaluation context schema file could not be parsed: model/context/w\\u{a}\\u{1b}[31m.schema.json"},
      {"hostile variable id", {{"variables/v\n\x1b[31m.toml", "schema_version = 1\n"}},
       "variable must declare type: v\\u{a}\\u{1b}[31m"},
      {"hostile method", {{"variables/v.toml", variable_doc("int", "method = \"m\\n\\u001b[31m\"\ndefault = 1\n")}},
       "unknown resolution method: m\\u{a}\\u{1b}[31m; supported methods are rules, query, and allocation"},
      {"hostile catalog value", {{"variables/v.toml", variable_doc("catalog=plans", "default = \"g\\n\\u001b[31m\"\n")}},
       "variable references unknown catalog value: g\\u{a}\\u{1b}[31m"},
      {"hostile arm buckets",
       {{"layers/checkout.toml",
         layer_doc(kUnitAndBuckets, "", "\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"9\\n\\u001b[31m\"\n")}},
       "arm buckets must be \"<start>-<end>\" or \"<bucket>\": 9\\u{a}\\u{1b}[31m"},
  };
  for (const auto& c : cases) {
    const auto compiled = compile_files(with_changes(runtime_base_files(), c.changes));
    // The error is read next, so a case that compiles ends the whole test here and the cases after
    // it do not run. A wrong message is only recorded, and the loop goes on.
    ASSERT_FALSE(compiled.has_value()) << c.name;
    EXPECT_EQ(compiled.error().message, c.message) << c.name;
  }
}

// Here the schema is readable JSON but not a valid schema, since minimum must be a number. That is
// reported differently from a file that cannot be parsed.
TEST(RuntimeCompile, ContextSchemaThatDidNotCompile) {
  const auto compiled = compile_files(
      with_changes(runtime_base_files(), {{"model/context/web.schema.json", R"({"type":"object","minimum":"x"})"}}));
  ASSERT_FALSE(compiled.has_value());
  EXPECT_TRUE(compiled.error().message.starts_with("evaluation context schema is invalid: ")) << compiled.error().message;
  // Only the prefix is fixed; the size check makes sure that some reason follows it, without tying
  // the test to its wording.
  EXPECT_GT(compiled.error().message.size(), std::string("evaluation context schema is invalid: ").size());

  // Without a recorded error text the index still holds no validator.
  auto index = index_of(runtime_base_files());
  // Both fields are cleared to reach the fallback: no validator marks the context as invalid, and
  // no error text leaves the compiler to supply "schema did not compile" itself.
  index.evaluation_contexts.at("web").validator = nullptr;
  index.evaluation_contexts.at("web").schema_error.reset();
  EXPECT_EQ(compile_runtime_package(index).error().message, "evaluation context schema is invalid: schema did not compile");
}

TEST(RuntimeCompile, AllocationFoundInFirstLayerByIdSkippingUnnamed) {
  auto files = runtime_base_files();
  // The id a_first sorts before checkout, and both layers declare exp. Its first allocation has no
  // id and must be passed over without an error, so that the search reaches the second. That one
  // also omits status, which compiles, although a status of the wrong type is refused.
  files["layers/a_first.toml"] =
      "schema_version = 1\nunit = \"context.tier\"\nbuckets = 10\n\n[[allocation]]\nstatus = \"running\"\n\n"
      "[[allocation]]\nid = \"exp\"\n\n[[allocation.arm]]\nname = \"control\"\nbuckets = \"0\"\n\n"
      "[[allocation.arm]]\nname = \"treatment\"\nbuckets = \"1-9\"\n";
  const auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const auto* exp = compiled->variables.at("exp").resolution.allocation();
  // The bucket count and unit are checked along with the layer name, to show that they come from
  // the same layer: 10 buckets here against the 100 of an ordinary checkout layer.
  EXPECT_EQ(exp->layer, "a_first");
  EXPECT_EQ(exp->buckets, 10u);
  EXPECT_EQ(exp->unit.source, "context.tier");
}

// The caller passes one message that serves both failing states, invalid and missing. When a value
// is present the message is not used.
TEST(PresentJson, MessageForInvalidAndMissing) {
  EXPECT_EQ(present_json(nodes::ProjectField<Json>::present(Json(3), {}), "m").value(), Json(3));
  EXPECT_EQ(present_json(nodes::ProjectField<Json>::invalid({}), "bad value").error().message, "bad value");
  EXPECT_EQ(present_json(nodes::ProjectField<Json>::missing({}), "no value").error().message, "no value");
}

}  // namespace
