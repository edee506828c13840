// The catalog shape rules of the project stage: id overlaps, schemas that do
// not compile, and presentation hints, through whole lint runs over the
// catalog_shapes fixture with broken schemas added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint/builtins/schema.h"
#include "lint_run.h"
#include "platform/json/json.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
namespace schema = vesnar::lint::builtins::schema;

// A slash in the id becomes a directory, so a/b gives model/catalogs/a/b.schema.json.
std::string schema_path(const std::string& id) { return "model/catalogs/" + id + ".schema.json"; }

// id is the longer catalog id and prefix the shorter; the finding lands on the schema of the
// longer one. With catalogs a and a/b, the file data/catalogs/a/b/x.toml could be entry b/x of a
// or entry x of a/b. The target is the catalog itself, not its schema field as in on_schema.
LintDiagnostic overlap(const std::string& id, const std::string& prefix) {
  return LintDiagnostic::vesnar(VesnarRuleId::CatalogIdOverlap, LintStage::Project, SemanticEntity::catalog(id),
                                whole(schema_path(id)),
                                "catalog id " + id + " is a path prefix collision: catalog " + prefix +
                                    " shares its                  data directory, so entry files under data/catalogs/" +
                                    id + "/ are ambiguous");
}

// A finding about the schema of catalog `id`, at the whole schema document.
LintDiagnostic on_schema(VesnarRuleId rule, const std::string& id, std::string message) {
  return LintDiagnostic::vesnar(rule, LintStage::Project,
                                SemanticTarget(SemanticEntity::catalog(id), SemanticField::Kind::SchemaJson),
                                whole(schema_path(id)), std::move(message));
}

// Serves bad hint shapes, unknown or ill-typed parameters, and missing bounds or choices, which
// share one rule id.
LintDiagnostic params(std::string message) {
  return on_schema(VesnarRuleId::SchemaUiWidgetParams, "hints", std::move(message));
}
// Expected when none of the declared types of a property is one the widget supports.
LintDiagnostic mismatch(std::string message) {
  return on_schema(VesnarRuleId::SchemaUiWidgetTypeMismatch, "hints", std::move(message));
}
// The list of known widgets is spelled out in alphabetical order. A change of the vocabulary must
// be made here, in the schema case below that does not compile, and in WidgetVocabulary.
LintDiagnostic unknown_widget(std::string widget, std::string path) {
  return on_schema(VesnarRuleId::SchemaUiUnknownWidget, "hints",
                   "unknown ui widget " + widget + " at " + path +
                       "; known widgets: checkbox, code, color, date, datetime, email, markdown, multiselect, "
                       "number, percent, radio, slider, tags, textarea, time, toggle, url");
}

// The schema of catalog "hints": one property x.
std::vector<PackageFile> hint_on(const std::string& property) {
  // The two braces close properties and the root, so property must be one complete JSON value. A
  // hint at its top is then reported at #/properties/x.
  return {{schema_path("hints"), R"({"type": "object", "properties": {"x": )" + property + "}}"}};
}

// With no schema added the run must be empty, so that findings in the cases below come from the
// added files.
TEST(CatalogShapes, FixtureIsClean) {
  PackageDir pkg;
  copy_fixture(pkg, "catalog_shapes");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// Ids overlap only where the shorter one ends at a slash of the longer: a with a/b, but not pay
// with payments or a with a_b. The id a/b/c has the two prefixes a and a/b and is reported once
// for each.
TEST(CatalogShapes, IdOverlapsAndSchemas) {
  // A type of 12 stops compilation but not the walks, so broken gives three findings; its spec
  // path starts with $ and its hint path with #. The unread schema has 17 characters, so parsing
  // ends at column 17 counted from one, which is the range 16 to 17 counted from zero, and neither
  // its hint nor its entry adds a finding.
  expect_broken_packages("catalog_shapes", {
      {"a prefix id overlaps the longer one, once per prefix",
       {{schema_path("a"), "{}"}, {schema_path("a/b"), "{}"}, {schema_path("a/b/c"), "{}"}},
       // The file a/b.schema.json sorts before the directory a/b/.
       {overlap("a/b", "a"), overlap("a/b/c", "a"), overlap("a/b/c", "a/b")}},
      {"shared leading characters are no overlap",
       {{schema_path("pay"), "{}"}, {schema_path("payments"), "{}"}, {schema_path("a"), "{}"}, {schema_path("a_b"), "{}"}},
       {}},
      {"a catalog nested under an existing one",
       {{schema_path("themes/night"), "{}"}},
       {overlap("themes/night", "themes")}},
      {"a schema that does not compile is still walked for hints and specs",
       {{schema_path("broken"),
         R"({"type": 12, "properties": {"x": {"x-vesnar-ui": {"widget": "dial"}, "x-vesnar-ref": "catalog=nope"}}})"}},
       {on_schema(VesnarRuleId::CatalogSchemaInvalid, "broken",
                  "catalog schema is invalid: invalid schema at vesnar://catalogs/broken.schema.json#: \"type\" must "
                  "be a type name or an array of type names"),
        on_schema(VesnarRuleId::CatalogSchemaInvalid, "broken",
                  "x-vesnar-ref references unknown catalog nope at $/properties/x"),
        on_schema(VesnarRuleId::SchemaUiUnknownWidget, "broken",
                  "unknown ui widget dial at #/properties/x; known widgets: checkbox, code, color, date, datetime, "
                  "email, markdown, multiselect, number, percent, radio, slider, tags, textarea, time, toggle, url")}},
      {"a schema that is no JSON is left to the parse stage, its entries too",
       {{schema_path("unread"), R"({"x-vesnar-ui": 1)"}, {"data/catalogs/unread/one.toml", "a = 1\n"}},
       {LintDiagnostic::vesnar(VesnarRuleId::CatalogParseFailed, LintStage::Parse, SemanticEntity::catalog("unread"),
                               vesnar::testing::builtins::at(schema_path("unread"), 0, 16, 17),
                               "failed to parse model/catalogs/unread.schema.json: EOF while parsing an object at "
                               "line 1 column 17")}},
  });
}

// A hint that is no object, has no widget string or names an unknown widget gives that single
// finding, and its other keys go unchecked: size beside dial is not mentioned. For a known widget
// the findings add up, so one slider can lack bounds and also have a min of the wrong type.
TEST(CatalogShapes, UiHints) {
  // A value that is present is not replaced by its fallback even when it is useless: the hint min
  // "0" hides the schema minimum 0, and an empty enum on the property hides the items' enum.
  // Integer parameters go by how the number is written, so 5.0 fails and 5 passes. Parameter names
  // are case-sensitive, which makes Widget unknown. The type check needs one common type: ["null",
  // "string"] suits url, while ["string", "boolean"] does not suit slider. Hint paths keep / and ~
  // as they are, unlike spec paths.
  expect_broken_packages("catalog_shapes", {
      {"slider without bounds", hint_on(R"({"type": "integer", "x-vesnar-ui": {"widget": "slider"}})"),
       {params("slider widget at #/properties/x needs bounds: set x-vesnar-ui min and max or schema minimum and "
               "maximum")}},
      {"slider with schema bounds",
       hint_on(R"({"type": "integer", "minimum": 1, "maximum": 5, "x-vesnar-ui": {"widget": "slider"}})"), {}},
      {"a hint min that is no number is not replaced by the schema minimum",
       hint_on(R"({"type": "number", "minimum": 0, "x-vesnar-ui": {"widget": "slider", "min": "0", "max": 1}})"),
       {params("slider widget at #/properties/x needs bounds: set x-vesnar-ui min and max or schema minimum and "
               "maximum"),
        params("x-vesnar-ui parameter min for widget slider must be a number at #/properties/x")}},
      {"unknown widget reports nothing else for the hint",
       hint_on(R"({"type": "integer", "x-vesnar-ui": {"widget": "dial", "size": 1}})"),
       {unknown_widget("dial", "#/properties/x")}},
      {"string widget on an integer", hint_on(R"({"type": "integer", "x-vesnar-ui": {"widget": "color"}})"),
       {mismatch("ui widget color supports string, but the property at #/properties/x is declared as integer")}},
      {"two declared types, two supported",
       hint_on(R"({"type": ["string", "boolean"], "x-vesnar-ui": {"widget": "slider", "min": 0, "max": 9}})"),
       {mismatch("ui widget slider supports integer, number, but the property at #/properties/x is declared as "
                 "boolean or string")}},
      {"three declared types", hint_on(R"({"type": ["string", "number", "integer"], "x-vesnar-ui": {"widget": "toggle"}})"),
       {mismatch("ui widget toggle supports boolean, but the property at #/properties/x is declared as integer, "
                 "number, or string")}},
      {"one fitting declared type is enough", hint_on(R"({"type": ["null", "string"], "x-vesnar-ui": {"widget": "url"}})"),
       {}},
      {"no type check without a usable type",
       // Under "examples", where the validator does not refuse such types.
       hint_on(R"({"examples": [{"type": [], "x-vesnar-ui": {"widget": "date"}}, {"type": ["string", 1], "x-vesnar-ui": {"widget": "checkbox"}}, {"type": {}, "x-vesnar-ui": {"widget": "time"}}, {"type": "text", "x-vesnar-ui": {"widget": "tags"}}, {"type": ["boolean", "text"], "x-vesnar-ui": {"widget": "url"}}, {"x-vesnar-ui": {"widget": "number"}}]})"),
       {}},
      {"integer parameter: 5.5 and 5.0 are no integers",
       hint_on(R"({"anyOf": [{"type": "string", "x-vesnar-ui": {"widget": "textarea", "rows": 5.5}}, {"type": "string", "x-vesnar-ui": {"widget": "markdown", "rows": 5.0}}, {"type": "string", "x-vesnar-ui": {"widget": "textarea", "rows": 5}}]})"),
       {params("x-vesnar-ui parameter rows for widget markdown must be a integer at #/properties/x/anyOf/1"),
        params("x-vesnar-ui parameter rows for widget textarea must be a integer at #/properties/x/anyOf/0")}},
      {"number and string parameters",
       hint_on(R"({"type": "number", "x-vesnar-ui": {"widget": "percent", "step": "1", "max": true, "min": -2.5e3}})"),
       {params("x-vesnar-ui parameter max for widget percent must be a number at #/properties/x"),
        params("x-vesnar-ui parameter step for widget percent must be a number at #/properties/x")}},
      {"a widget without parameters takes none",
       hint_on(R"({"type": "string", "x-vesnar-ui": {"widget": "color", "alpha": true, "Widget": "x"}})"),
       {params("unknown x-vesnar-ui parameter Widget for widget color at #/properties/x"),
        params("unknown x-vesnar-ui parameter alpha for widget color at #/properties/x")}},
      {"choices from the items' enum",
       hint_on(R"({"type": "string", "items": {"enum": ["a"]}, "x-vesnar-ui": {"widget": "radio"}})"), {}},
      {"empty or missing choices",
       hint_on(R"({"type": "object", "properties": {"r": {"type": "string", "enum": [], "items": {"enum": ["a"]}, "x-vesnar-ui": {"widget": "radio"}}, "m": {"type": "array", "items": {"type": "string"}, "x-vesnar-ui": {"widget": "multiselect"}}, "s": {"type": "array", "items": true, "x-vesnar-ui": {"widget": "multiselect"}}}})"),
       {params("multiselect widget at #/properties/x/properties/m requires a JSON Schema enum on the property or its "
               "items"),
        params("multiselect widget at #/properties/x/properties/s requires a JSON Schema enum on the property or its "
               "items"),
        params("radio widget at #/properties/x/properties/r requires a JSON Schema enum on the property or its "
               "items")}},
      {"a hint that is no object", hint_on(R"({"type": "integer", "x-vesnar-ui": "slider"})"),
       {params("x-vesnar-ui must be an object at #/properties/x")}},
      {"a hint without a widget string",
       hint_on(R"({"properties": {"a": {"x-vesnar-ui": {}}, "b": {"x-vesnar-ui": {"widget": 3, "rows": "x"}}}})"),
       {params("x-vesnar-ui must declare a widget string at #/properties/x/properties/a"),
        params("x-vesnar-ui must declare a widget string at #/properties/x/properties/b")}},
      {"hints under default and enum are collected, hints inside a hint are not",
       hint_on(R"({"type": "string", "default": {"x-vesnar-ui": {"widget": "dial"}}, "enum": [1, [{"x-vesnar-ui": null}]], "x-vesnar-ui": {"widget": "color", "nested": {"x-vesnar-ui": {"widget": "dial"}}}})"),
       {unknown_widget("dial", "#/properties/x/default"),
        params("unknown x-vesnar-ui parameter nested for widget color at #/properties/x"),
        params("x-vesnar-ui must be an object at #/properties/x/enum/1/0")}},
      {"keys are not escaped in hint paths",
       {{schema_path("hints"),
         R"({"x-vesnar-ui": {"widget": "slider"}, "type": "object", "$defs": {"a/b~c": {"type": "boolean", "x-vesnar-ui": {"widget": "radio"}}}})"}},
       {params("radio widget at #/$defs/a/b~c requires a JSON Schema enum on the property or its items"),
        params("slider widget at # needs bounds: set x-vesnar-ui min and max or schema minimum and maximum"),
        mismatch("ui widget radio supports string, but the property at #/$defs/a/b~c is declared as boolean"),
        mismatch("ui widget slider supports integer, number, but the property at # is declared as object")}},
  });
}

TEST(CatalogShapes, SchemaAtTheReaderNestingCapLints) {
  // As many nested containers as the reader accepts (two per level, and the
  // hint's array at the bottom); every walk over it (hints, specs, the
  // anchor search of the entry walk) ends without trouble.
  constexpr std::size_t kLevels = (vesnar::platform::json::kMaxNestingDepth - 2) / 2;
  // Each level opens two containers, the schema object and its properties; the bottom adds its own
  // object and the empty array. If the cap were 10, kLevels would be 4 and the depth 4 * 2 + 2 =
  // 10. An odd cap would leave the text one short of it, and the second ASSERT below would fail.
  std::string nested;
  // The root's "$ref" sends the entry walk's anchor search to the bottom.
  nested += R"({"$ref": "#deep", "properties": {"p": )";
  // Starts at 1 because the root above is already the first level.
  for (std::size_t i = 1; i < kLevels; ++i) nested += R"({"properties": {"p": )";
  // The empty array is both the deepest container and a hint that is no object. The anchor sits
  // beside it, so the search for #deep has to come all the way down.
  nested += R"({"$anchor": "deep", "x-vesnar-ui": [], "x-vesnar-ref": "catalog=nope"})";
  // The bottom object is already closed above, so only the two braces of each level remain.
  for (std::size_t i = 0; i < kLevels; ++i) nested += "}}";
  // Together these two fix the depth: the reader accepts the text and refuses it with one more
  // array around it. Without both, the lint run below would not prove anything about the cap.
  ASSERT_TRUE(vesnar::platform::json::read(nested).has_value());
  ASSERT_FALSE(vesnar::platform::json::read("[" + nested + "]").has_value());
  std::string path = "#";
  std::string spec_path = "$";
  // One step per level, so both paths name the bottom object; hints count from # and specs from $.
  for (std::size_t i = 0; i < kLevels; ++i) {
    path += "/properties/p";
    spec_path += "/properties/p";
  }
  PackageDir pkg;
  copy_fixture(pkg, "catalog_shapes");
  pkg.write(schema_path("hints"), nested);
  // The catalog needs an entry, since the entry walk has to have a value to start from. The entry
  // itself must give no finding.
  pkg.write("data/catalogs/hints/one.toml", "p = {}\n");
  const auto found = lint_to_policy(pkg.root);
  EXPECT_EQ(lines_of(found), lines_of({on_schema(VesnarRuleId::CatalogSchemaInvalid, "hints",
                                                 "x-vesnar-ref references unknown catalog nope at " + spec_path),
                                       params("x-vesnar-ui must be an object at " + path)}));
}

TEST(CatalogShapes, WidgetVocabulary) {
  const auto& vocabulary = schema::ui_widget_vocabulary();
  // Compares addresses, not contents: both calls must return the same object.
  EXPECT_EQ(&vocabulary, &schema::ui_widget_vocabulary()) << "parsed once";
  const auto& widgets = vocabulary.at("widgets");
  std::vector<std::string> names;
  for (const auto& [name, _] : widgets.items()) names.push_back(name);
  // These are the names in the message of unknown_widget, in the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"checkbox", "code", "color", "date", "datetime", "email", "markdown",
                                             "multiselect", "number", "percent", "radio", "slider", "tags", "textarea",
                                             "time", "toggle", "url"}));
  // Samples of the settings behind the UiHints cases: slider needs bounds, radio needs choices,
  // and a rows parameter must be an integer.
  EXPECT_EQ(widgets.at("slider").at("requires_bounds"), true);
  EXPECT_EQ(widgets.at("radio").at("requires_enum"), true);
  EXPECT_EQ(widgets.at("code").at("params").at("rows"), "integer");
}

TEST(CatalogShapes, TypeLabels) {
  using T = schema::JsonSchemaSimpleType;
  // No types gives unknown, two are joined by or, and three or more take commas with an or before
  // the last. The order is fixed and not that of the call: {String, Null} reads null or string.
  EXPECT_EQ(schema::schema_types_label({}), "unknown");
  EXPECT_EQ(schema::schema_types_label({T::Object}), "object");
  EXPECT_EQ(schema::schema_types_label({T::String, T::Null}), "null or string");
  EXPECT_EQ(schema::schema_types_label({T::String, T::Integer, T::Number}), "integer, number, or string");
  EXPECT_EQ(schema::schema_types_label({T::Object, T::Array, T::String, T::Boolean}),
            "boolean, string, array, or object");
  EXPECT_EQ(schema::parse_schema_type("integer"), T::Integer);
  // Type names match exactly: another case or a short form gives no value.
  EXPECT_EQ(schema::parse_schema_type("Integer"), std::nullopt);
  EXPECT_EQ(schema::parse_schema_type("int"), std::nullopt);
}

}  // namespace
