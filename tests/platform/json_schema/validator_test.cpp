// The validator as the catalog and evaluation-context code uses it: build
// options, the registry that never retrieves, schema-shape errors, error
// reports, JSON Schema number equality, limits, drafts and sharing between
// threads. The public test suite covers keyword semantics at large; these
// cases pin what it does not.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/regex.h"
#include "platform/hash/keyed_hash.h"

namespace js = vesnar::platform::json_schema;
using js::Value;

namespace {

// Builds validators from schema text and compares validity, the first error or the whole error
// list with expected answers, often down to the exact message. Most tests parse a schema, build it
// with Options that may carry a base URI, resources or a shared registry, and then feed it
// instances. Small helpers do the parsing and building, and failed builds are compared by their
// displayed error. Later tests generate large or deeply nested values to reach the depth, step and
// length limits, and the last one shares a single validator between threads. Changing the wording
// of an error therefore breaks tests here even when the decision stays the same.
Value parse(const char* text) { return Value::parse(text); }

// Returns null after recording the failure, because EXPECT_TRUE does not leave the function.
// Callers that go on to use the validator therefore put ASSERT_TRUE on it first. The conditional
// in the message asks for error() only when the build failed.
std::shared_ptr<const js::Validator> build(const char* schema, const js::Options& options = {}) {
  auto v = js::Validator::build(parse(schema), options);
  EXPECT_TRUE(v.has_value()) << schema << ": " << (v ? "" : v.error().display());
  return v ? *v : nullptr;
}

// A successful build gives the marker "<built>", which no expected error text equals, so a schema
// that wrongly builds shows up as a plain text mismatch. Tests also compare with the marker when a
// build has to succeed.
std::string build_error(const char* schema, const js::Options& options = {}) {
  auto v = js::Validator::build(parse(schema), options);
  return v ? std::string("<built>") : v.error().display();
}

// Unwraps without a check, so the text must be a document Resource::make accepts. An unknown
// "$schema" at its root is refused there, while one inside a nested "$id" schema gets through and
// matters only in a later build.
js::Resource resource(const char* text) { return js::Resource::make(parse(text)).value(); }

// ---- drafts -----------------------------------------------------------------

TEST(Drafts, DetectedFromSchemaUri) {
  struct Case {
    const char* uri;
    // Empty means the URI names no supported draft, which differs from a schema with no "$schema"
    // at all: that one is read as 2020-12.
    std::optional<js::Draft> draft;
  };
  // The scheme may be http or https and a bare trailing "#" makes no difference, for old and new
  // drafts alike. Any other scheme, or none, gives no draft even when the rest of the text
  // matches.
  const Case cases[] = {
      {"https://json-schema.org/draft/2020-12/schema", js::Draft::k2020_12},
      {"http://json-schema.org/draft/2020-12/schema#", js::Draft::k2020_12},
      {"https://json-schema.org/draft/2019-09/schema", js::Draft::k2019_09},
      {"http://json-schema.org/draft-07/schema#", js::Draft::k7},
      {"https://json-schema.org/draft-07/schema", js::Draft::k7},
      {"http://json-schema.org/draft-06/schema#", js::Draft::k6},
      {"http://json-schema.org/draft-04/schema#", js::Draft::k4},
      {"http://json-schema.org/draft-03/schema#", std::nullopt},
      {"https://json-schema.org/v1", std::nullopt},
      {"json-schema.org/draft-07/schema", std::nullopt},
      {"ftp://json-schema.org/draft-07/schema", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(js::draft_from_uri(c.uri), c.draft) << c.uri;
}

TEST(Drafts, UnknownSchemaFailsBuildAndResource) {
  const char* schema = R"({"$schema": "http://example.com/my-meta", "type": "string"})";
  // The same unknown URI is tried through a build and through Resource::make, since either can be
  // the first to read a document. Both must give the same text, without a location in front.
  EXPECT_EQ(build_error(schema),
            "unknown \"$schema\" \"http://example.com/my-meta\": not a supported JSON Schema draft");
  auto r = js::Resource::make(parse(schema));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "unknown \"$schema\" \"http://example.com/my-meta\": not a supported JSON Schema draft");
  // A "$schema" of the wrong type has its own message, so it is not reported as an unknown draft.
  EXPECT_EQ(build_error(R"({"$schema": 7})"), "\"$schema\" must be a string");
}

TEST(Drafts, KeywordsFollowTheDraft) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // Rows often come in pairs that differ only in draft. In the first pair "ab" is a string of two
  // characters: 2020-12 applies "minLength": 3 beside "$ref" and refuses it, while draft 7 drops
  // the sibling and accepts it.
  const Case cases[] = {
      // No "$schema": 2020-12, where "$ref" sits beside other keywords.
      {R"({"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "minLength": 3})", R"("ab")", false},
      // Draft 7: "$ref" replaces its siblings.
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "definitions": {"s": {"type": "string"}},
          "$ref": "#/definitions/s", "minLength": 3})",
       R"("ab")", true},
      // Draft 4: a boolean exclusiveMaximum modifies maximum.
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 3, "exclusiveMaximum": true})", "3", false},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 3, "exclusiveMaximum": false})", "3", true},
      // Draft 6 has no if/then: ignored as unknown keywords.
      {R"({"$schema": "http://json-schema.org/draft-06/schema#", "if": true, "then": false})", "1", true},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "if": true, "then": false})", "1", false},
      // Draft 7 "dependencies", both forms.
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "dependencies": {"a": ["b"]}})", R"({"a": 1})",
       false},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "dependencies": {"a": {"required": ["c"]}}})",
       R"({"a": 1, "c": 2})", true},
      // 2019-09: items as an array with additionalItems.
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema", "items": [{"type": "integer"}],
          "additionalItems": false})",
       "[1, 2]", false},
      // 2020-12: prefixItems; additionalItems is no keyword any more.
      {R"({"prefixItems": [{"type": "integer"}], "additionalItems": false})", "[1, 2]", true},
      {R"({"prefixItems": [{"type": "integer"}], "items": false})", "[1, 2]", false},
      // Unknown keywords are ignored, whatever their value.
      {R"({"x-vesnar-ui": {"widget": "slider"}, "x-vesnar-ref": "list=regions", "type": "integer"})", "4", true},
  };
  for (const auto& c : cases) {
    auto v = build(c.schema);
    ASSERT_TRUE(v) << c.schema;
    EXPECT_EQ(v->is_valid(parse(c.instance)), c.valid) << c.schema << " with " << c.instance;
  }
}

TEST(Drafts, RecursiveRefFollowsTheOutermostRecursiveAnchor) {
  js::Options options;
  // On its own this schema lets a node have members of any name, as it has no
  // "additionalProperties". A refusal of an odd name in a nested node can therefore come only from
  // the schema that wraps it.
  options.add_resource("http://example.com/tree", resource(R"({
      "$schema": "https://json-schema.org/draft/2019-09/schema",
      "$id": "http://example.com/tree", "$recursiveAnchor": true,
      "type": "object", "properties": {"kids": {"type": "array", "items": {"$recursiveRef": "#"}}}})"));
  auto strict = build(R"({
      "$schema": "https://json-schema.org/draft/2019-09/schema",
      "$id": "http://example.com/strict", "$recursiveAnchor": true,
      "$ref": "tree", "unevaluatedProperties": false})",
                      options);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->is_valid(parse(R"({"kids": [{"kids": []}]})")));
  // The nested node is checked by the strict schema too.
  EXPECT_FALSE(strict->is_valid(parse(R"({"kids": [{"kidz": []}]})")));
}

// ---- references and the registry -------------------------------------------------

TEST(Registry, RelativeReferencesResolveAgainstTheBaseUri) {
  js::Options options;
  options.set_base_uri("vesnar://catalogs/pay/card.schema.json");
  options.add_resource("vesnar://catalogs/pay/currency.schema.json", resource(R"({"enum": ["EUR", "USD"]})"));
  auto v = build(R"({"properties": {"currency": {"$ref": "currency.schema.json"}}})", options);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"({"currency": "EUR"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"currency": "GBP"})")));
}

TEST(Registry, ResourcesAreReachableByTheirIdAndFragments) {
  js::Options options;
  options.set_base_uri("vesnar://catalogs/a.schema.json");
  options.add_resource("vesnar://catalogs/colors.schema.json", resource(R"({
      "$id": "vesnar://shared/colors.json#",
      "$defs": {"rgb": {"$anchor": "rgb", "type": "string", "pattern": "^#[0-9a-f]{6}$"}},
      "enum": ["red", "green"]})"));
  // Members "a" and "c" go through the "$id", "b", "d" and "e" through the registered name, with
  // relative references resolved against the base URI. Between them they cover the whole document,
  // an anchor and a JSON pointer.
  auto v = build(R"({"type": "object", "properties": {
      "a": {"$ref": "vesnar://shared/colors.json"},
      "b": {"$ref": "colors.schema.json"},
      "c": {"$ref": "vesnar://shared/colors.json#rgb"},
      "d": {"$ref": "vesnar://catalogs/colors.schema.json#/$defs/rgb"},
      "e": {"$ref": "colors.schema.json#rgb"}}})",
                 options);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"({"a": "red", "b": "green", "c": "#00ff00", "d": "#000000", "e": "#0000ff"})")));
  // The anchor of a resource whose "$id" differs from the name it is
  // registered under is reached through both.
  EXPECT_FALSE(v->is_valid(parse(R"({"e": "red"})")));
  // Each refusal changes a single member, so a reference that resolved to nothing restrictive
  // would show up under its own name.
  EXPECT_FALSE(v->is_valid(parse(R"({"a": "blue"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"b": "blue"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"c": "red"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"d": "#GGGGGG"})")));
}

TEST(Registry, LaterRegistrationReplacesEarlier) {
  js::Options options;
  options.add_resource("vesnar://x.json", resource(R"({"type": "string"})"));
  // The trailing "#" is an empty fragment, so this is the same URI as the line above and takes its
  // place instead of adding a second entry.
  options.add_resource("vesnar://x.json#", resource(R"({"type": "integer"})"));
  auto v = build(R"({"$ref": "vesnar://x.json"})", options);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse("3")));
  EXPECT_FALSE(v->is_valid(parse(R"("s")")));
}

TEST(Registry, RootSchemaReachesItselfThroughItsBaseUri) {
  js::Options options;
  // The schema has no "$id" and is not registered, so the base URI is the only thing that lets the
  // absolute reference below reach the root.
  options.set_base_uri("vesnar://catalogs/node.schema.json");
  auto v = build(R"({"type": "object",
      "properties": {"next": {"$ref": "vesnar://catalogs/node.schema.json"}}, "additionalProperties": false})",
                 options);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"({"next": {"next": {}}})")));
  // The outer object is fine and only the nested one has an unknown member. The refusal shows that
  // the reference applies the whole root again, "additionalProperties" included.
  EXPECT_FALSE(v->is_valid(parse(R"({"next": {"other": 1}})")));
}

TEST(Registry, NothingIsRetrieved) {
  struct Case {
    const char* schema;
    const char* message;
  };
  const Case cases[] = {
      {R"({"$ref": "https://example.com/schema.json"})",
       "unresolved reference \"https://example.com/schema.json\" (resolved to \"https://example.com/schema.json\") in "
       "\"$ref\" at vesnar://catalogs/a.schema.json#: no such resource is registered and nothing is retrieved"},
      {R"({"properties": {"p": {"$ref": "file:///etc/schema.json"}}})",
       "unresolved reference \"file:///etc/schema.json\" (resolved to \"file:///etc/schema.json\") in \"$ref\" at "
       "vesnar://catalogs/a.schema.json#/properties/p: no such resource is registered and nothing is retrieved"},
      {R"({"$ref": "b.schema.json"})",
       "unresolved reference \"b.schema.json\" (resolved to \"vesnar://catalogs/b.schema.json\") in \"$ref\" at "
       "vesnar://catalogs/a.schema.json#: no such resource is registered and nothing is retrieved"},
      {R"({"$ref": "#/$defs/missing"})",
       "unresolved reference \"#/$defs/missing\" (resolved to \"vesnar://catalogs/a.schema.json#/$defs/missing\") in "
       "\"$ref\" at vesnar://catalogs/a.schema.json#: the JSON pointer names nothing in the resource"},
      {R"({"$ref": "#nowhere"})",
       "unresolved reference \"#nowhere\" (resolved to \"vesnar://catalogs/a.schema.json#nowhere\") in \"$ref\" at "
       "vesnar://catalogs/a.schema.json#: no such anchor in the resource"},
  };
  js::Options options;
  options.set_base_uri("vesnar://catalogs/a.schema.json");
  for (const auto& c : cases) EXPECT_EQ(build_error(c.schema, options), c.message) << c.schema;
}

TEST(Registry, ErrorsInsideRegisteredResourcesNameThem) {
  js::Options options;
  // The bound is a string, which is a fault in the keyword's shape. It surfaces when a build
  // reaches the schema, not when the resource is made or added.
  options.add_resource("vesnar://catalogs/b.schema.json", resource(R"({"properties": {"n": {"minimum": "1"}}})"));
  Value deep = Value::object();
  Value* cur = &deep;
  // The assignment returns a reference to the new member, so each turn moves one level down and
  // the chain grows in place. It ends one "not" past the limit, with the root on top.
  for (std::size_t i = 0; i < js::kMaxSchemaDepth + 1; ++i) cur = &((*cur)["not"] = Value::object());
  options.add_resource("vesnar://catalogs/deep.schema.json", js::Resource::make(std::move(deep)).value());
  // The location starts with the URI the resource was registered under, then the pointer inside
  // it. A fault in the root schema starts with a bare "#" when no base URI is set.
  EXPECT_EQ(build_error(R"({"$ref": "vesnar://catalogs/b.schema.json"})", options),
            "invalid schema at vesnar://catalogs/b.schema.json#/properties/n: \"minimum\" must be a number");
  // The base URI is set within this call because "deep.schema.json" needs it to resolve to the
  // registered name. It stays set on the same Options for the check after this one.
  EXPECT_EQ(build_error(R"({"$ref": "deep.schema.json"})", options.set_base_uri("vesnar://catalogs/a.schema.json")),
            "reference \"deep.schema.json\" in \"$ref\" at vesnar://catalogs/a.schema.json# reaches a broken resource: "
            "invalid schema at vesnar://catalogs/deep.schema.json#" + [] {
              // The expected location is the schema at which the walk gave up, one "/not" for each
              // level added by the loop above, so it is built from the same constant.
              std::string path;
              for (std::size_t i = 0; i < js::kMaxSchemaDepth + 1; ++i) path += "/not";
              return path;
            }() + ": schema nests deeper than the limit of 256 levels");
  // Broken resources nobody refers to do not break the build.
  EXPECT_EQ(build_error(R"({"type": "string"})", options), "<built>");
}

// A registry indexed once must build exactly what the same resources
// registered in each build's Options build, and stay untouched by builds.
TEST(Registry, SharedRegistryBuildsWhatRegisteredResourcesBuild) {
  struct Case {
    const char* name;
    // A vector keeps the registration order, which decides the winner when two entries share a
    // URI. A map would also have merged or reordered such entries.
    std::vector<std::pair<const char*, const char*>> resources;  // URI, document
    const char* base;
    const char* schema;
    std::vector<const char*> instances;
  };
  // The cases mix builds that succeed with ones that must fail. A case without instances compares
  // only the build's error, while the others compare every error on each instance, so a registry
  // that merely accepts and refuses alike is not enough.
  const Case cases[] = {
      {"ids, anchors through the registered name, pointers",
       {{"vesnar://catalogs/colors.schema.json",
         R"({"$id": "vesnar://shared/colors.json#", "enum": ["red", "green"],
             "$defs": {"rgb": {"$anchor": "rgb", "type": "string", "pattern": "^#[0-9a-f]{6}$"}}})"}},
       "vesnar://catalogs/a.schema.json",
       R"({"properties": {"a": {"$ref": "vesnar://shared/colors.json"}, "b": {"$ref": "colors.schema.json"},
           "c": {"$ref": "colors.schema.json#rgb"}, "d": {"$ref": "colors.schema.json#/$defs/rgb"}}})",
       {R"({"a": "red", "b": "green", "c": "#00ff00", "d": "#000000"})", R"({"a": "blue"})", R"({"c": "red"})"}},
      {"later registration wins, the root wins its own URI",
       {{"vesnar://x.json", R"({"type": "string"})"},
        {"vesnar://x.json#", R"({"type": "integer"})"},
        {"vesnar://catalogs/a.schema.json", R"({"type": "null"})"}},
       "vesnar://catalogs/a.schema.json",
       R"({"properties": {"x": {"$ref": "vesnar://x.json"}, "self": {"$ref": "#"}}})",
       {R"({"x": 3})", R"({"x": "s"})", R"({"self": {"self": {}}})", R"({"self": null})"}},
      {"missing resource", {{"vesnar://catalogs/b.schema.json", "{}"}}, "vesnar://catalogs/a.schema.json",
       R"({"$ref": "c.schema.json"})", {}},
      {"broken resource reached",
       {{"vesnar://catalogs/b.schema.json", R"({"$defs": {"e": {"$id": "e.json", "$schema": "urn:none"}}})"}},
       "vesnar://catalogs/a.schema.json", R"({"$ref": "b.schema.json"})", {}},
      {"broken resource not reached",
       {{"vesnar://catalogs/b.schema.json", R"({"$defs": {"e": {"$id": "e.json", "$schema": "urn:none"}}})"}},
       "vesnar://catalogs/a.schema.json", R"({"type": "string"})", {"\"s\"", "1"}},
      {"bad keyword in a registered resource",
       {{"vesnar://catalogs/b.schema.json", R"({"properties": {"n": {"minimum": "1"}}})"}},
       "vesnar://catalogs/a.schema.json", R"({"$ref": "b.schema.json"})", {}},
      {"embedded resource of a registered document",
       {{"vesnar://catalogs/b.schema.json", R"({"$defs": {"e": {"$id": "vesnar://embedded", "type": "boolean"}}})"}},
       "", R"({"$ref": "vesnar://embedded"})", {"true", "1"}},
      {"dynamic anchors across resources",
       {{"vesnar://list", R"({"$id": "vesnar://list", "$dynamicAnchor": "item", "type": "array",
                             "items": {"$dynamicRef": "#item"}, "$defs": {"any": {"$dynamicAnchor": "item"}}})"}},
       "", R"({"$id": "vesnar://strings", "$ref": "vesnar://list",
               "$defs": {"s": {"$dynamicAnchor": "item", "type": "string"}}})",
       {R"(["a", "b"])", R"(["a", 1])"}},
      {"dynamic anchor met behind a pointer into a registered resource",
       {{"vesnar://list", R"({"$id": "vesnar://list", "type": "array", "items": {"$ref": "vesnar://any"},
                             "x-more": {"n": {"$dynamicAnchor": "item", "type": "number"}}})"},
        {"vesnar://any", R"({"$id": "vesnar://any", "$dynamicRef": "#item", "$defs": {"d": {"$dynamicAnchor": "item"}}})"}},
       "", R"({"anyOf": [{"$ref": "vesnar://list#/x-more/n"}, {"$ref": "vesnar://list"}]})",
       {R"([1, 2])", R"([1, "a"])", "2", R"("a")"}},
      {"recursive anchors",
       {{"http://example.com/tree",
         R"({"$schema": "https://json-schema.org/draft/2019-09/schema", "$id": "http://example.com/tree",
             "$recursiveAnchor": true, "type": "object",
             "properties": {"kids": {"type": "array", "items": {"$recursiveRef": "#"}}}})"}},
       "",
       R"({"$schema": "https://json-schema.org/draft/2019-09/schema", "$id": "http://example.com/strict",
           "$recursiveAnchor": true, "$ref": "tree", "unevaluatedProperties": false})",
       {R"({"kids": [{"kids": []}]})", R"({"kids": [{"kidz": []}]})"}},
  };
  // The build's error, or each instance's errors.
  auto outcome = [](const Case& c, const js::Options& options) {
    // The result is one text holding either the build error or every instance followed by its
    // errors. Two ways of supplying the resources can then be compared with a single equality,
    // messages and order included.
    auto v = js::Validator::build(parse(c.schema), options);
    if (!v) return "error: " + v.error().display();
    std::string out = "built";
    for (const char* instance : c.instances) {
      out += std::string("\n") + instance + ":";
      for (const auto& e : (*v)->errors(parse(instance))) out += "\n  " + e.display();
    }
    return out;
  };
  for (const auto& c : cases) {
    js::Options registered;
    std::vector<std::pair<std::string, js::Resource>> resources;
    // Each document is made into a resource twice, one for the Options and one for the registry,
    // so the two sides share no resource object and the list can be moved into the registry
    // afterwards.
    for (const auto& [uri, text] : c.resources) {
      registered.add_resource(uri, resource(text));
      resources.emplace_back(uri, resource(text));
    }
    registered.set_assert_formats(true).set_base_uri(c.base);
    js::Options shared;
    shared.set_assert_formats(true).set_base_uri(c.base).set_registry(js::Registry::make(std::move(resources)));
    // There is no hand-written expectation here: the outcome with resources registered directly is
    // the reference. A mistake common to both ways would pass this test and has to be caught by
    // the others.
    const std::string expected = outcome(c, registered);
    EXPECT_EQ(outcome(c, shared), expected) << c.name;
    // The same Options and registry are used again. If the first build had marked, resolved or
    // consumed anything in the registry, this outcome could differ.
    EXPECT_EQ(outcome(c, shared), expected) << c.name << " (second build)";
  }
}

TEST(Registry, OptionsResourcesWinOverTheRegistry) {
  std::vector<std::pair<std::string, js::Resource>> resources;
  resources.emplace_back("vesnar://b.json", resource(R"({"type": "string"})"));
  // The unknown "$schema" sits in a nested resource, which makes the whole document broken for any
  // build that reaches it. The build below can succeed only if this entry is passed over.
  resources.emplace_back("vesnar://broken.json", resource(R"({"$defs": {"e": {"$id": "e", "$schema": "urn:x"}}})"));
  js::Options options;
  // The registry is set before the resources are added, and both URIs exist on both sides. The
  // replacements have other types than the registry's entries, so an answer shows which document
  // was used.
  options.set_registry(js::Registry::make(std::move(resources)))
      .add_resource("vesnar://b.json", resource(R"({"type": "integer"})"))
      .add_resource("vesnar://broken.json", resource(R"({"type": "boolean"})"));
  auto v = build(R"({"properties": {"b": {"$ref": "vesnar://b.json"}, "c": {"$ref": "vesnar://broken.json"}}})",
                 options);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"({"b": 1, "c": true})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"b": "s"})")));
}

// ---- bundled meta-schemas ---------------------------------------------------------

// Every official meta-schema, reached by its URI with no registration, in a
// build of its own and through a registry; each refuses a definition that
// breaks a keyword it describes.
TEST(MetaSchemas, EveryDraftAndVocabularyIsReachable) {
  struct Case {
    const char* uri;
    const char* valid;
    const char* invalid;
  };
  // The invalid sample breaks a rule of the very document named in its row. For draft 4, for
  // example, "exclusiveMinimum" alone is refused because that meta-schema demands "minimum" beside
  // it, and the valid sample of the same row has both.
  const Case cases[] = {
      {"http://json-schema.org/draft-04/schema#", R"({"type": "string", "maxLength": 3})", R"({"minLength": -1})"},
      {"http://json-schema.org/draft-04/schema", R"({"exclusiveMinimum": true, "minimum": 0})",
       R"({"exclusiveMinimum": true})"},
      {"http://json-schema.org/draft-06/schema#", R"({"const": 1, "propertyNames": {"maxLength": 3}})",
       R"({"propertyNames": {"type": 1}})"},
      {"http://json-schema.org/draft-07/schema#", R"({"if": {"type": "string"}, "then": true})",
       R"({"definitions": {"a": {"type": 1}}})"},
      {"https://json-schema.org/draft/2019-09/schema", R"({"$defs": {"a": {"type": "string"}}})",
       R"({"$defs": {"a": {"minContains": "1"}}})"},
      {"https://json-schema.org/draft/2020-12/schema", R"({"prefixItems": [{"type": "string"}]})",
       R"({"$defs": {"a": {"prefixItems": [{"type": 1}]}}})"},
      {"https://json-schema.org/draft/2019-09/meta/core", R"({"$anchor": "a"})", R"({"$anchor": "1a"})"},
      {"https://json-schema.org/draft/2019-09/meta/applicator", R"({"additionalItems": false})",
       R"({"properties": []})"},
      {"https://json-schema.org/draft/2019-09/meta/validation", R"({"minContains": 0})", R"({"maxItems": 1.5})"},
      {"https://json-schema.org/draft/2019-09/meta/meta-data", R"({"deprecated": true})", R"({"title": 1})"},
      {"https://json-schema.org/draft/2019-09/meta/format", R"({"format": "email"})", R"({"format": 1})"},
      {"https://json-schema.org/draft/2019-09/meta/content", R"({"contentEncoding": "base64"})",
       R"({"contentMediaType": 1})"},
      {"https://json-schema.org/draft/2020-12/meta/core", R"({"$dynamicAnchor": "meta"})",
       R"({"$id": "a#b"})"},
      {"https://json-schema.org/draft/2020-12/meta/applicator", R"({"prefixItems": [true]})",
       R"({"prefixItems": []})"},
      {"https://json-schema.org/draft/2020-12/meta/unevaluated", R"({"unevaluatedItems": false})",
       R"({"unevaluatedProperties": 1})"},
      {"https://json-schema.org/draft/2020-12/meta/validation", R"({"type": ["string", "null"]})",
       R"({"type": ["string", "string"]})"},
      {"https://json-schema.org/draft/2020-12/meta/meta-data", R"({"examples": [1]})", R"({"readOnly": "yes"})"},
      {"https://json-schema.org/draft/2020-12/meta/format-annotation", R"({"format": "uri"})",
       R"({"format": null})"},
      {"https://json-schema.org/draft/2020-12/meta/format-assertion", R"({"format": "uri"})",
       R"({"format": []})"},
      {"https://json-schema.org/draft/2020-12/meta/content", R"({"contentSchema": {"type": "object"}})",
       R"({"contentSchema": 1})"},
  };
  js::Options alone;
  js::Options with_registry;
  // The registry is empty on purpose. Supplying one must not hide the bundled documents, even
  // though it holds none of them.
  with_registry.set_registry(js::Registry::make({}));
  for (const auto& c : cases) {
    Value schema = Value::object();
    // The wrapper names no draft and is read as 2020-12. The older meta-schemas are thus also
    // checked as targets of a reference that crosses from one draft to another.
    schema["$ref"] = c.uri;
    for (const js::Options* options : {&alone, &with_registry}) {
      auto v = js::Validator::build(schema, *options);
      ASSERT_TRUE(v.has_value()) << c.uri << ": " << v.error().display();
      EXPECT_TRUE((*v)->is_valid(parse(c.valid))) << c.uri << " " << c.valid;
      EXPECT_FALSE((*v)->is_valid(parse(c.invalid))) << c.uri << " " << c.invalid;
    }
  }
}

// A meta-schema extended the way its draft intends: through "$dynamicAnchor"
// every nested definition meets the extension too.
TEST(MetaSchemas, ExtendedThroughTheDynamicScope) {
  // The "$dynamicAnchor" has the same name as the one in the official meta-schema. That match lets
  // its inner "$dynamicRef" come back here for nested definitions, where a plain "$ref" would stay
  // in the official document.
  auto v = build(R"({"$id": "vesnar://meta/strict", "$dynamicAnchor": "meta",
      "$ref": "https://json-schema.org/draft/2020-12/schema",
      "properties": {"x-vesnar-ui": {"type": "string"}}})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"({"properties": {"a": {"x-vesnar-ui": "slider"}}})")));
  // The bad value lies two schemas down, under "properties" and then "items". An extension applied
  // only at the top would let it pass, since the official meta-schema does not know "x-vesnar-ui".
  EXPECT_FALSE(v->is_valid(parse(R"({"properties": {"a": {"items": {"x-vesnar-ui": 1}}}})")));
  // The reverse check: "text" is no type name, so the official rules must still hold at depth next
  // to the added one.
  EXPECT_FALSE(v->is_valid(parse(R"({"properties": {"a": {"type": "text"}}})")));
}

// A document of the build under a meta-schema's URI (the root's own "$id",
// a resource in the Options or in a registry) wins over the bundled one,
// anchors included.
TEST(MetaSchemas, TheBuildsOwnDocumentsWinTheirUris) {
  const char* uri = "https://json-schema.org/draft/2020-12/schema";
  auto root = build(R"({"$id": "https://json-schema.org/draft/2020-12/schema", "type": "object",
      "properties": {"next": {"$ref": "https://json-schema.org/draft/2020-12/schema"}}, "required": ["n"]})");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_valid(parse(R"({"n": 1, "next": {"n": 2}})")));
  // This tells the two documents apart: the nested {} lacks "n" and fails this root, but it is a
  // perfectly good schema and would pass the bundled meta-schema.
  EXPECT_FALSE(root->is_valid(parse(R"({"n": 1, "next": {}})")));
  // The bundled document has an anchor "meta" and this root has none. The reference must fail,
  // because finding the anchor would mean the two documents under one URI had been mixed.
  EXPECT_EQ(build_error(R"({"$id": "https://json-schema.org/draft/2020-12/schema", "$ref": "#meta"})"),
            "unresolved reference \"#meta\" (resolved to \"https://json-schema.org/draft/2020-12/schema#meta\") in "
            "\"$ref\" at #: no such anchor in the resource");

  js::Options in_options;
  in_options.add_resource(uri, resource(R"({"type": "integer"})"));
  std::vector<std::pair<std::string, js::Resource>> resources;
  resources.emplace_back(uri, resource(R"({"type": "integer"})"));
  js::Options in_registry;
  in_registry.set_registry(js::Registry::make(std::move(resources)));
  for (const js::Options* options : {&in_options, &in_registry}) {
    auto v = build(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})", *options);
    ASSERT_TRUE(v);
    // The answers are the opposite of what the meta-schema would give: 1 is not a schema, while
    // {"type": "string"} in the next line is one. Passing both checks proves that the replacement
    // was used.
    EXPECT_TRUE(v->is_valid(parse("1")));
    EXPECT_FALSE(v->is_valid(parse(R"({"type": "string"})")));
  }
}

// ---- schema shapes ------------------------------------------------------------------

TEST(SchemaShape, WrongKeywordShapesFailTheBuild) {
  struct Case {
    const char* schema;
    const char* message;
  };
  // The location names the schema object that holds the keyword, not the bad value inside it:
  // {"properties": {"a": 3}} is reported at "#". Names in the path are escaped as in a JSON
  // pointer, so "a/b" appears as "a~1b".
  const Case cases[] = {
      {"3", "invalid schema at #: a schema must be an object or a boolean"},
      {R"({"type": "text"})", "invalid schema at #: \"type\" must be a type name or an array of type names"},
      {R"({"type": ["string", 3]})", "invalid schema at #: \"type\" must be a type name or an array of type names"},
      {R"({"minLength": -1})", "invalid schema at #: \"minLength\" must be a non-negative integer"},
      {R"({"maxItems": 1.5})", "invalid schema at #: \"maxItems\" must be a non-negative integer"},
      {R"({"multipleOf": 0})", "invalid schema at #: \"multipleOf\" must be a number greater than 0"},
      {R"({"required": "a"})", "invalid schema at #: \"required\" must be an array of strings"},
      {R"({"enum": {}})", "invalid schema at #: \"enum\" must be an array"},
      {R"({"properties": []})", "invalid schema at #: \"properties\" must be an object of schemas"},
      {R"({"properties": {"a": 3}})", "invalid schema at #: \"properties\" must be a schema (an object or a boolean)"},
      {R"({"allOf": []})", "invalid schema at #: \"allOf\" must be a non-empty array of schemas"},
      {R"({"items": [{}]})", "invalid schema at #: \"items\" must be a schema (an object or a boolean)"},
      {R"({"$ref": 5})", "invalid schema at #: \"$ref\" must be a string"},
      {R"({"pattern": 5})", "invalid schema at #: \"pattern\" must be a string"},
      {R"({"format": true})", "invalid schema at #: \"format\" must be a string"},
      {R"({"uniqueItems": "yes"})", "invalid schema at #: \"uniqueItems\" must be a boolean"},
      {R"({"properties": {"a/b": {"not": {"minimum": null}}}})",
       "invalid schema at #/properties/a~1b/not: \"minimum\" must be a number"},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
       "invalid schema at #/$defs/a: \"$ref\" cycle that never reaches a keyword"},
      {R"({"$ref": "#"})", "invalid schema at #: \"$ref\" cycle that never reaches a keyword"},
      {R"({"pattern": "(?=x)y"})",
       "invalid schema at #: \"pattern\" \"(?=x)y\" cannot be used: look-around assertions are not supported"},
      {R"({"patternProperties": {"^(a)\\1$": {}}})",
       "invalid schema at #: \"patternProperties\" \"^(a)\\\\1$\" cannot be used: back-references are not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.schema), c.message) << c.schema;
}

// ---- reports --------------------------------------------------------------------------

const char* const kEntrySchema = R"({
  "type": "object",
  "required": ["id", "region"],
  "additionalProperties": false,
  "properties": {
    "id": {"type": "string", "pattern": "^[a-z]+$"},
    "region": {"enum": ["eu", "us"]},
    "tags": {"type": "array", "items": {"type": "string", "maxLength": 3}},
    "limits": {"type": "object", "properties": {"a/b": {"minimum": 1}}}
  }
})";

TEST(Reports, FirstErrorNamesLocationKeywordAndReason) {
  struct Case {
    const char* instance;
    const char* display;
  };
  // Each instance has a single fault, except the array, which fails "type" before any keyword
  // about members matters. Locations point into the instance and escape names too, so member "a/b"
  // of "limits" is "#/limits/a~1b".
  const Case cases[] = {
      {R"({"id": "abc"})", "#: required: missing required property \"region\""},
      {R"({"id": "Abc", "region": "eu"})", "#/id: pattern: \"Abc\" does not match the pattern \"^[a-z]+$\""},
      {R"({"id": "abc", "region": "mars"})", "#/region: enum: \"mars\" is not one of [\"eu\",\"us\"]"},
      {R"({"id": "abc", "region": "eu", "tags": ["ok", "long"]})", "#/tags/1: maxLength: \"long\" is longer than 3 characters"},
      {R"({"id": "abc", "region": "eu", "limits": {"a/b": 0}})", "#/limits/a~1b: minimum: 0 is less than the minimum 1"},
      {R"({"id": "abc", "region": "eu", "extra": 1})", "#: additionalProperties: property \"extra\" is not allowed"},
      {R"([1])", "#: type: value of type array is not of type object"},
      // What JSON leaves as it stands, a message escapes.
      {R"({"id": "abc", "region": "m\u202ears\u007f\u0085"})",
       R"(#/region: enum: "m\u{202e}ars\u{7f}\u{85}" is not one of ["eu","us"])"},
  };
  auto v = build(kEntrySchema);
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    auto first = v->first_error(parse(c.instance));
    ASSERT_TRUE(first.has_value()) << c.instance;
    EXPECT_EQ(first->display(), c.display) << c.instance;
  }
  // A valid instance gives an empty optional, not an error with an empty message.
  EXPECT_FALSE(v->first_error(parse(R"({"id": "abc", "region": "us"})")).has_value());
}

TEST(Reports, AllErrorsAreCollectedWithLocations) {
  auto v = build(kEntrySchema);
  ASSERT_TRUE(v);
  // Five faults at once: "ABC" misses the pattern, "toolong" has 7 characters where 3 are allowed,
  // 4 is no string, "x" is not declared and "region" is missing.
  auto errors = v->errors(parse(R"({"id": "ABC", "tags": ["toolong", 4], "x": null})"));
  std::vector<std::string> shown;
  // The root's instance location is an empty string, so errors about the whole object start with a
  // space in this list.
  for (const auto& e : errors) shown.push_back(e.instance_location + " " + e.keyword);
  // The order is part of the check: errors inside the members come first, in member order, and the
  // missing name comes last.
  EXPECT_EQ(shown, (std::vector<std::string>{"/id pattern", "/tags/0 maxLength", "/tags/1 type",
                                              " additionalProperties", " required"}));
  // This location points into the schema and ends with the keyword, whereas instance_location
  // points into the value.
  EXPECT_EQ(errors[0].keyword_location, "#/properties/id/pattern");
  EXPECT_TRUE(v->errors(parse(R"({"id": "abc", "region": "us"})")).empty());
}

TEST(Reports, RequiredNamesAreCheckedOnce) {
  // Names with and without a property entry, one of them listed twice.
  auto v = build(R"({"properties": {"a": {}, "c": {}}, "required": ["a", "b", "a", "c"]})");
  ASSERT_TRUE(v);
  auto errors = v->errors(parse(R"({"c": 1})"));
  // The schema lists "a" twice, but its absence is reported once, and "c" is present, so exactly
  // two errors remain. Their order follows the list in "required", whether or not a name also has
  // an entry in "properties".
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "missing required property \"a\"");
  EXPECT_EQ(errors[1].message, "missing required property \"b\"");
  EXPECT_TRUE(v->is_valid(parse(R"({"a": 1, "b": 2, "c": 3})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"a": 1, "c": 3})")));
}

TEST(Reports, CombinatorsReportOnceWhenNoBranchMatches) {
  // The value 5 fails both keywords for opposite reasons. It is neither a string nor at least 10,
  // so "anyOf" finds no match, while it is both an integer and not below 0, so "oneOf" finds two.
  // The errors of the single branches are not listed.
  auto v = build(R"({"anyOf": [{"type": "string"}, {"minimum": 10}], "oneOf": [{"type": "integer"}, {"minimum": 0}]})");
  ASSERT_TRUE(v);
  auto errors = v->errors(parse("5"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].display(), "#: anyOf: value matches none of the \"anyOf\" schemas");
  EXPECT_EQ(errors[1].display(), "#: oneOf: value matches more than one \"oneOf\" schema (indices 0 and 1)");
}

TEST(Properties, NamesAreMatchedByTheirBytes) {
  // Long shared prefixes, names that are prefixes of others, bytes above
  // 0x7f, an empty name: each must find its own schema and no other.
  const char* names[] = {"", "a", "ab", "abcdefgh", "abcdefghi", "abcdefghij_long_suffix_1", "abcdefghij_long_suffix_2",
                         "abcdefgh\u00e9", "\u00e9t\u00e9", "xazzzzzz", "xbaaaaaa", "zz", "~"};
  Value schema = {{"additionalProperties", false}};
  Value instance = Value::object();
  int i = 0;
  for (const char* quoted : names) {
    // The name is put in quotes and read as a JSON string, so the key takes the same path as one
    // in a real document.
    std::string name = parse((std::string("\"") + quoted + "\"").c_str()).get<std::string>();
    // Every name gets its position as its constant, and the instance holds the same number. A
    // lookup that landed on a neighbour's schema would compare with another number and fail.
    schema["properties"][name] = {{"const", i}};
    instance[name] = i;
    ++i;
  }
  auto v = js::Validator::build(schema);
  ASSERT_TRUE(v.has_value());
  // The message calls front() on the error list, which is safe to write because the streamed part
  // is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE((*v)->errors(instance).empty()) << (*v)->errors(instance).front().display();
  // 6 is the constant of "abcdefghij_long_suffix_2". Confusing the two names, which differ only in
  // their last byte, would make this value pass.
  instance["abcdefghij_long_suffix_1"] = 6;
  EXPECT_EQ((*v)->first_error(instance)->display(), "#/abcdefghij_long_suffix_1: const: value is not the constant 5");
  instance.erase("abcdefghij_long_suffix_1");
  // An undeclared name that shares all but the last byte with two declared ones. It carries 5, the
  // constant of "..._1", so a match on the prefix alone would accept it.
  instance["abcdefghij_long_suffix_0"] = 5;
  EXPECT_EQ((*v)->first_error(instance)->display(),
            "#: additionalProperties: property \"abcdefghij_long_suffix_0\" is not allowed");
}

// ---- formats -------------------------------------------------------------------------

TEST(Formats, AssertedOnlyWhenSwitchedOn) {
  const char* schema = R"({"properties": {"at": {"format": "date-time"}, "c": {"format": "x-color"}}})";
  // The same schema is built twice, and only the switch differs. Without it "format" is an
  // annotation and refuses nothing.
  auto annotation = build(schema);
  auto assertion = build(schema, js::Options().set_assert_formats(true));
  ASSERT_TRUE(annotation && assertion);
  const Value bad = parse(R"({"at": "yesterday"})");
  EXPECT_TRUE(annotation->is_valid(bad));
  EXPECT_FALSE(assertion->is_valid(bad));
  EXPECT_EQ(assertion->first_error(bad)->display(), "#/at: format: \"yesterday\" is not a valid \"date-time\"");
  // Unknown formats pass; formats apply to strings only.
  EXPECT_TRUE(assertion->is_valid(parse(R"({"c": "no color", "at": 5})")));
}

// A "regex" text longer than the check reads fails, saying so: a validator
// that asserts formats passes only what it has checked. Texts longer than a
// schema's own pattern may be are checked.
TEST(Formats, RegexTextOverTheLimitFailsNamingIt) {
  auto v = build(R"({"format": "regex"})", js::Options().set_assert_formats(true));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(Value(std::string(js::kMaxPatternBytes + 1, 'a'))));
  // The unclosed group is the last byte of a text already longer than a schema's own pattern may
  // be. It is refused only if the check reads to the end, which the line above alone would not
  // show.
  EXPECT_FALSE(v->is_valid(Value(std::string(js::kMaxPatternBytes + 1, 'a') + "(")));
  EXPECT_TRUE(v->is_valid(Value(std::string(js::kMaxRegexCheckBytes, 'a'))));
  const Value over(std::string(js::kMaxRegexCheckBytes + 1, 'a'));
  // This text is a valid expression apart from its length, so the refusal comes from the limit.
  // One byte less, at the limit itself, is accepted just above.
  EXPECT_FALSE(v->is_valid(over));
  const std::string message = v->first_error(over)->message;
  // Only the end is compared, because the message begins with a shortened quote of the text.
  EXPECT_TRUE(message.ends_with("aaa... is longer than the limit of 131,072 bytes of a \"regex\" check")) << message;
}

// "hostname" is checked by the draft of the schema resource it sits in.
TEST(Formats, HostnameFollowsTheDraftOfItsResource) {
  js::Options options;
  options.set_assert_formats(true);
  // The root names no draft and is read as 2020-12, while the resource embedded under "$defs"
  // declares draft 6. One validator therefore has to keep two readings of the same format.
  auto v = build(R"({"properties": {"new": {"format": "hostname"}, "old": {"$ref": "vesnar://old"}},
      "$defs": {"old": {"$id": "vesnar://old", "$schema": "http://json-schema.org/draft-06/schema#",
                        "format": "hostname"}}})",
                 options);
  ASSERT_TRUE(v);
  // "ab--cd" has hyphens as its third and fourth characters. The draft 6 member takes it, and the
  // next line shows that the 2020-12 member does not.
  EXPECT_TRUE(v->is_valid(parse(R"({"old": "ab--cd.example", "new": "xn--4dbc5h.example"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"new": "ab--cd.example"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"new": "xn--X.example"})")));
  EXPECT_TRUE(v->is_valid(parse(R"({"old": "xn--X.example"})")));
}

// ---- numbers and equality -----------------------------------------------------------------

TEST(Numbers, IntegersAndFloatsCompareByValue) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // The large bounds are picked so that rounding would change the answer. 9007199254740993 is 2^53
  // + 1 and becomes 2^53 as a double, which would wrongly satisfy that maximum. Likewise
  // 18446744073709551614 and 18446744073709551615 both round to 2^64.
  const Case cases[] = {
      // JSON Schema equality: 1 and 1.0 are the same number.
      {R"({"const": 1})", "1.0", true},
      {R"({"enum": [1.0, "a"]})", "1", true},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", "[{\"a\": 1}, {\"a\": 1.0}]", false},
      {R"({"uniqueItems": true})", "[0, false, null, \"0\", []]", true},
      {R"({"const": {"a": [1, 2]}})", R"({"a": [1, 2.0]})", true},
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1.5", false},
      // 64-bit edges compare exactly, not through double.
      {R"({"maximum": 9007199254740992})", "9007199254740993", false},
      {R"({"minimum": 18446744073709551615})", "18446744073709551614", false},
      {R"({"minimum": 18446744073709551615})", "18446744073709551615", true},
      {R"({"maximum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"exclusiveMinimum": 0})", "0.0", false},
      {R"({"exclusiveMinimum": 0})", "1e-300", true},
      {R"({"multipleOf": 3})", "18446744073709551615", true},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.01})", "19.999", false},
      {R"({"multipleOf": 0.5})", "1e308", true},
  };
  for (const auto& c : cases) {
    auto v = build(c.schema);
    ASSERT_TRUE(v) << c.schema;
    EXPECT_EQ(v->is_valid(parse(c.instance)), c.valid) << c.schema << " with " << c.instance;
  }
}

// Long arrays are checked for repeats by hashing; equal numbers of
// different kinds must meet there, unequal ones near 2^53 and 2^63 not.
TEST(Numbers, UniqueItemsOfLongArraysCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool unique;
  };
  // The rows cover both mistakes a hash can cause. 1 and 1.0 must land together although they are
  // stored differently, while 18446744073709551615 and -1 share the same 64 bits and must stay
  // apart.
  const Case cases[] = {
      {"1", "1.0", false},
      {"0", "-0.0", false},
      {"9007199254740992", "9007199254740992.0", false},
      {"9007199254740993", "9007199254740992.0", true},
      {"9223372036854775808", "9223372036854775808.0", false},
      {"-9223372036854775808", "-9223372036854775808.0", false},
      {"18446744073709551615", "-1", true},
      {"{\"k\": [1, \"x\"]}", "{\"k\": [1.0, \"x\"]}", false},
      {"\"a\"", "\"b\"", true},
  };
  auto v = build(R"({"uniqueItems": true})");
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    std::string items = "[";
    // Twenty distinct strings bring the array to 22 items, past the 16 up to which it is not
    // searched by hash. None of them equals a tested value, so only the last two items decide.
    for (int i = 0; i < 20; ++i) items += "\"pad" + std::to_string(i) + "\", ";
    items += std::string(c.a) + ", " + c.b + "]";
    EXPECT_EQ(v->is_valid(parse(items.c_str())), c.unique) << items;
  }
}

// The first error's message; empty when the instance is valid.
std::string first_message(const js::Validator& v, const Value& instance) {
  auto first = v.first_error(instance);
  return first ? first->message : std::string();
}

// Keys other than the process's, under which answers must stay the same.
const vesnar::platform::hash::SipKey kOtherKeys[] = {{1, 2}, {0x0123456789abcdefULL, 0xfedcba9876543210ULL}};

// The first equal pair by position (smallest first index, then smallest
// second) whatever the hash key: arrays past 16 items are searched by hash.
TEST(UniqueItems, NamesTheFirstEqualPairByPosition) {
  auto v = build(R"({"uniqueItems": true})");
  ASSERT_TRUE(v);
  Value items = Value::array();
  for (int i = 0; i < 20; ++i) items.push_back("s" + std::to_string(i));
  // The added items land at 20, 21 and 22 and form the pairs (19, 20), (3, 21) and (7, 22).
  // Stopping at the first repeat met would name 19 and 20, but the smallest first index is 3, so
  // the answer is 3 and 21.
  for (const char* again : {"s19", "s3", "s7"}) items.push_back(again);
  EXPECT_EQ(first_message(*v, items), "items 3 and 21 are equal");
  for (const auto& key : kOtherKeys) {
    // Declared inside the loop, so each key is in force for one turn only.
    vesnar::platform::hash::KeyForTesting scoped(key);
    EXPECT_EQ(first_message(*v, items), "items 3 and 21 are equal");
  }
}

// Long arrays with a few repeats, some equal only by value (1 and 1.0, [2]
// and [2.0]) and some items holding a NaN, which equals nothing: the hashed
// search answers as a pairwise scan does, under any key.
TEST(UniqueItems, LongArraysAnswerAsThePairwiseScan) {
  auto v = build(R"({"uniqueItems": true})");
  ASSERT_TRUE(v);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two spellings of each class of equal values.
  auto spell = [](int c, bool other) -> Value {
    const Value number = other ? Value(static_cast<double>(c)) : Value(c);
    // The class number picks the kind of value and is also part of it, so two different classes
    // are never equal. Strings have a single spelling, and there the flag changes nothing.
    switch (c % 4) {
      case 0: return number;
      case 1: return Value("t" + std::to_string(c));
      case 2: return Value::array({number, "x"});
      default: return Value::object({{"k", number}});
    }
  };
  std::mt19937 random(40);
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 17 to 64, so every array is long enough for the hashed search.
    const int size = 17 + static_cast<int>(random() % 48);
    // There are at least as many classes as items and fewer than three times as many. Repeats stay
    // rare, and some arrays have none, which exercises the valid answer as well.
    const int classes = size + static_cast<int>(random() % (2 * size));
    Value items = Value::array();
    std::vector<int> class_of;  // -1: holds a NaN
    for (int i = 0; i < size; ++i) {
      const int c = static_cast<int>(random() % (classes + 2));
      // The two numbers past the last class stand for a bare NaN and an array holding one. Both
      // get -1, which the scan below skips, so two of them side by side never count as a pair.
      if (c >= classes) {
        class_of.push_back(-1);
        items.push_back(c == classes ? Value(nan) : Value::array({"x", nan}));
      } else {
        class_of.push_back(c);
        items.push_back(spell(c, random() % 2 == 0));
      }
    }
    std::string pairwise;
    // The reference works on class numbers and never compares the values themselves, so it does
    // not depend on the equality under test. The outer loop stops at the first pair found, which
    // has the smallest first index and, for it, the smallest second.
    for (int i = 0; i < size && pairwise.empty(); ++i) {
      for (int j = i + 1; j < size; ++j) {
        if (class_of[i] >= 0 && class_of[i] == class_of[j]) {
          pairwise = fmt::format("items {} and {} are equal", i, j);
          break;
        }
      }
    }
    // The text stays empty when no pair exists, which is also what first_message gives for a valid
    // array, so one comparison serves both outcomes.
    EXPECT_EQ(first_message(*v, items), pairwise) << items.dump();
    vesnar::platform::hash::KeyForTesting scoped(kOtherKeys[round % 2]);
    EXPECT_EQ(first_message(*v, items), pairwise) << items.dump();
  }
}

TEST(Strings, LengthCountsCodePoints) {
  auto v = build(R"({"maxLength": 2, "minLength": 2})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"("\u00e9\u00e9")")));
  // A surrogate pair is one code point, so this string has length 2. Counting UTF-16 units would
  // give 3 and counting UTF-8 bytes 5, and both would break "maxLength".
  EXPECT_TRUE(v->is_valid(parse(R"("\ud83d\ude00a")")));
  EXPECT_FALSE(v->is_valid(parse(R"("abc")")));
}

// ---- unevaluated and dynamic references ----------------------------------------------------

TEST(Unevaluated, SeesThroughRefsAndPassingBranchesOnly) {
  auto v = build(R"({
    "$defs": {"base": {"properties": {"a": true}}},
    "$ref": "#/$defs/base",
    "anyOf": [{"properties": {"b": true}, "required": ["b"]},
              {"properties": {"c": {"type": "integer"}}, "required": ["c"]}],
    "unevaluatedProperties": false})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"({"a": 1, "b": 2})")));
  // Both branches of "anyOf" pass, and "c" is declared only in the second. Stopping at the first
  // match would leave "c" unevaluated and refuse this object, so later branches must still be
  // visited when something depends on what they evaluate.
  EXPECT_TRUE(v->is_valid(parse(R"({"a": 1, "b": 2, "c": 3})")));
  // "c" is declared only by the branch that fails, so it stays unevaluated.
  EXPECT_FALSE(v->is_valid(parse(R"({"b": 2, "c": "x"})")));
  // Here "b" is covered by the passing branch and "d" by nothing, so the error names "d" alone.
  auto first = v->first_error(parse(R"({"b": 2, "d": 4})"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->display(), "#: unevaluatedProperties: property \"d\" is not allowed");
}

TEST(Unevaluated, ItemsCountPrefixItemsAndContains) {
  auto v = build(R"({"prefixItems": [{"type": "integer"}], "contains": {"type": "string"}, "unevaluatedItems": false})");
  ASSERT_TRUE(v);
  // The 1 is covered by "prefixItems" and both strings by "contains", which marks every item it
  // matches and not just the first. In the next line true is matched by neither, so it is refused.
  EXPECT_TRUE(v->is_valid(parse(R"([1, "a", "b"])")));
  EXPECT_FALSE(v->is_valid(parse(R"([1, "a", true])")));
}

TEST(Unevaluated, LargeInstancesStayLinear) {
  // Looking each member up in a list of evaluated ones would be quadratic.
  auto v = build(R"({"patternProperties": {"^a": true}, "contains": {"const": 0},
                     "unevaluatedProperties": {"type": "integer"}, "unevaluatedItems": {"type": "string"}})");
  ASSERT_TRUE(v);
  Value object = Value::object();
  Value array = Value::array();
  for (int i = 0; i < 50000; ++i) {
    // These members match "^a" and count as evaluated. Their value is a string, so if even one
    // were missed, the integer rule for unevaluated members would refuse the object.
    object["a" + std::to_string(i)] = "x";
    array.push_back(0);
  }
  object["b"] = 1;
  array.push_back("s");
  EXPECT_TRUE(v->is_valid(object));
  EXPECT_TRUE(v->is_valid(array));
  object["c"] = "not an integer";
  // The array holds 50,000 zeros at 0 to 49999 and "s" at 50000, so this item is number 50001. It
  // is not 0 and so not covered by "contains", and being no string it fails the rule for
  // unevaluated items.
  array.push_back(1);
  EXPECT_EQ(v->first_error(object)->display(), "#/c: type: value of type string is not of type integer");
  EXPECT_EQ(v->first_error(array)->display(), "#/50001: type: value of type integer is not of type string");
}

TEST(DynamicRef, ResolvesToTheOutermostDynamicAnchor) {
  js::Options options;
  // Alone, this list accepts items of any kind, because its own "item" anchor sits on a schema
  // without restrictions.
  options.add_resource("vesnar://list", resource(R"({"$id": "vesnar://list", "$dynamicAnchor": "item",
      "type": "array", "items": {"$dynamicRef": "#item"}, "$defs": {"any": {"$dynamicAnchor": "item"}}})"));
  // This schema is entered first, so its "item" anchor is the outermost one and makes strings the
  // only allowed items. Read as a plain reference, "#item" would stay within the list and accept
  // the 1 in the last check.
  auto v = build(R"({"$id": "vesnar://strings", "$ref": "vesnar://list",
      "$defs": {"s": {"$dynamicAnchor": "item", "type": "string"}}})",
                 options);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_valid(parse(R"(["a", "b"])")));
  EXPECT_FALSE(v->is_valid(parse(R"(["a", 1])")));
}

// ---- limits ---------------------------------------------------------------------------------

constexpr const char* kValidationTooDeep =
    "validation nests deeper than the limit of 512 levels (a reference cycle or a very deep instance)";

TEST(Limits, DeepSchemaFailsTheBuild) {
  Value schema = Value::object();
  Value* cur = &schema;
  // A few levels more than needed. The check below looks for the limit's text only, so it does not
  // depend on the level at which the walk stops.
  for (std::size_t i = 0; i < js::kMaxSchemaDepth + 5; ++i) cur = &((*cur)["not"] = Value::object());
  auto v = js::Validator::build(schema);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().display().find("schema nests deeper than the limit of 256 levels"), std::string::npos)
      << v.error().display();

  Value ok = Value::object();
  cur = &ok;
  // With the root this makes exactly kMaxSchemaDepth nested schemas, which must still build.
  for (std::size_t i = 0; i < js::kMaxSchemaDepth - 1; ++i) cur = &((*cur)["not"] = Value::object());
  EXPECT_TRUE(js::Validator::build(ok).has_value());
}

// n arrays, each holding the next; built in place (copying would recurse).
Value nested_arrays(std::size_t n) {
  Value root = Value::array();
  Value* cur = &root;
  // Starts at 1 because the root is already one array: nested_arrays(1) is "[]" and
  // nested_arrays(3) is "[[[]]]". Passing 0 also gives "[]".
  for (std::size_t i = 1; i < n; ++i) {
    cur->push_back(Value::array());
    cur = &cur->back();
  }
  return root;
}

TEST(Limits, DeepInstanceStopsWithAnError) {
  auto v = build(R"({"items": {"$ref": "#"}, "type": "array"})");
  ASSERT_TRUE(v);
  const Value deep = nested_arrays(5000);
  EXPECT_FALSE(v->is_valid(deep));
  auto first = v->first_error(deep);
  ASSERT_TRUE(first);
  // The schema refers to itself once for every level of the instance, so 5,000 levels run into the
  // cap. The answer is an ordinary error, neither a crash nor a pass.
  EXPECT_EQ(first->message, kValidationTooDeep);
  // Well inside the cap is fine.
  EXPECT_TRUE(v->is_valid(nested_arrays(200)));

  // Messages quote a bounded preview, however large or deep the value.
  auto one = build(R"({"enum": [1]})");
  const Value huge = nested_arrays(100000);
  // Quoting 100,000 levels in full would make a huge message and a deep recursion. The preview
  // stops after 61 characters; in the string case below these are the opening quote and 60
  // letters.
  EXPECT_EQ(one->first_error(huge)->message, std::string(61, '[') + "... is not one of [1]");
  Value text = std::string(1000, 'x') + "\u00e9";
  EXPECT_EQ(one->first_error(text)->message, "\"" + std::string(60, 'x') + "... is not one of [1]");
}

TEST(Limits, CyclesThroughApplicatorsStopWithAnError) {
  // Each step applies the whole schema to the same value again.
  auto v = build(R"({"anyOf": [{"type": "string"}, {"allOf": [{"$ref": "#"}]}]})");
  ASSERT_TRUE(v);
  // A string satisfies the first branch, so the endless second branch does no harm. For 1 the
  // first branch fails, and the second applies the root to the same value until the cap is
  // reached.
  EXPECT_TRUE(v->is_valid(parse(R"("s")")));
  EXPECT_FALSE(v->is_valid(parse("1")));
  auto errors = v->errors(parse("1"));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().message, kValidationTooDeep);
}

TEST(Limits, AStoppedWalkIsNeverTurnedIntoAPass) {
  // The cycle runs under "not": the cap must not read as "the branch failed".
  auto v = build(R"({"$defs": {"u": {"not": {"allOf": [{"$ref": "#"}]}}},
                     "anyOf": [{"$ref": "#/$defs/u"}, {"type": "string"}]})");
  ASSERT_TRUE(v);
  // Either instance enters the cycle through the first "anyOf" branch. The string would satisfy
  // the second branch, yet it must be refused too, because a stopped walk has no verdict that
  // another branch could override.
  for (const char* instance : {"null", "\"s\""}) {
    EXPECT_FALSE(v->is_valid(parse(instance))) << instance;
    auto first = v->first_error(parse(instance));
    ASSERT_TRUE(first) << instance;
    EXPECT_EQ(first->message, kValidationTooDeep);
    EXPECT_FALSE(v->errors(parse(instance)).empty());
  }
}

TEST(Limits, BranchesThatMultiplyStopAtTheStepBudget) {
  // d0 -> two ways to d1 -> ... -> d40 = false: 2^40 paths, each short.
  Value schema = Value::object();
  for (int i = 0; i < 40; ++i) {
    std::string next = "#/$defs/d" + std::to_string(i + 1);
    // Both alternatives lead to the same next definition, so the number of paths doubles at each
    // of the 40 levels while no path comes near the depth cap. Only the step count can stop this.
    schema["$defs"]["d" + std::to_string(i)] = {{"anyOf", {{{"$ref", next}}, {{"$ref", next}}}}};
  }
  // The end refuses everything, so no "anyOf" can finish early with a match and all the paths
  // would have to be tried.
  schema["$defs"]["d40"] = false;
  schema["$ref"] = "#/$defs/d0";
  auto v = js::Validator::build(std::move(schema));
  ASSERT_TRUE(v.has_value()) << v.error().display();
  auto first = (*v)->first_error(parse("1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "validation takes more than the limit of 20,000,000 steps (schema branches that multiply)");
}

constexpr const char* kStepLimit =
    "validation takes more than the limit of 20,000,000 steps (schema branches that multiply)";

// Adds whole copies only, so the text may be shorter than asked and a multi-byte character in the
// unit is never cut: "ab-1" for 10 bytes gives 8. The unit must not be empty, or the loop would
// not end.
std::string filled(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}

std::string random_ab(std::size_t bytes) {
  // The fixed seed gives the same text on every run, so a case cannot pass one time and fail the
  // next.
  std::mt19937 rng(5);
  std::string text(bytes, 'a');
  for (char& c : text) c = "ab"[rng() % 2];
  return text;
}

Value array_of(std::size_t count, const std::string& item) {
  Value items = Value::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(item);
  return items;
}

// A "pattern" search is charged to the validation's steps before it runs,
// by its form and the width of its pattern (platform/text/regex_search.h):
// the largest honest texts are searched and answered, hostile searches stop
// at the step limit without running, alone or added up over many strings,
// in "pattern" and in "patternProperties".
TEST(Limits, PatternSearchesSpendTheStepBudget) {
  // A plain refusal and a stop at the limit both make the instance invalid. They are kept apart
  // because only the message shows whether the search was really run.
  enum Outcome { kValid, kInvalid, kLimit };
  struct Case {
    const char* name;
    std::string pattern;  // as the schema's JSON text writes it
    Value instance;
    Outcome outcome;
    bool items = false;  // the pattern applies to the items of an array
  };
  const std::string spaces(1 << 20, ' ');
  const std::string url = "https://example.org/" + filled("caf\xc3\xa9/na\xc3\xafve-", 2000);
  // Patterns are escaped twice, once for C++ and once for the JSON text they are pasted into: four
  // backslashes and an S here reach the matcher as \S. Rows with the same pattern and a growing
  // text or item count show where the budget ends.
  const Case cases[] = {
      {"a non-space in 1 MiB of spaces", "\\\\S", spaces + "x", kValid},
      {"no non-space in 1 MiB", "\\\\S", spaces, kInvalid},
      {"an ASCII shape over 1 MiB", "^[a-z0-9-]+$", filled("ab-1", 1 << 20), kValid},
      {"1,000 e-mail addresses", "^[^@\\\\s]+@[^@\\\\s]+\\\\.[^@\\\\s]+$",
       array_of(1000, "first.last@example.org"), kValid, true},
      {"a name", "^[\\\\p{L}\\\\p{M}' .-]{1,30}$", "Jean-Luc O'N\xc3\xa9ill", kValid},
      {"a Unicode URL of 2 KB",
       "^https?://[\\\\p{L}\\\\p{N}.-]+(?::[0-9]{1,5})?(?:/[\\\\p{L}\\\\p{N}\\\\p{M}._~%!$&'()*+,;=:@/-]*)?$", url,
       kValid},
      // Wide windows and automata past their bounds run on their positions,
      // a few words a byte; past a thousand positions, on RE2.
      {"a wide window over 1 MiB", "^u-|a\\\\p{L}{20}#", random_ab(1 << 20), kInvalid},
      {"a window past any automaton over 100 KB", "^u-|a[ab]{1000}[ab]{100}#", random_ab(100'000), kLimit},
      {"a window past any automaton over 1 MiB", "^u-|a[ab]{1000}[ab]{100}#", random_ab(1 << 20), kLimit},
      // Nested counts make an automaton of a thousand states, built in full.
      {"nested counts over 8 KiB", "((a{1,10}){1,10}){1,10}b", std::string(8 << 10, 'a'), kInvalid},
      {"an automaton that outgrows its memory", "[ab]*a[ab]{20}c", random_ab(256 << 10), kInvalid},
      {"an automaton and positions past their bounds", "[ab]*a[ab]{1000}[ab]{100}c", random_ab(256 << 10), kLimit},
      {"20,000 short searches", "\\\\p{L}{8}#", array_of(20'000, "abcdefgh#"), kValid, true},
      {"20,000 short searches on positions", "[ab]*a[ab]{20}c", array_of(20'000, "a" + std::string(20, 'b') + "c"),
       kValid, true},
      {"20,000 short searches past any automaton", "x|[ab]*a[ab]{1000}[ab]{100}c", array_of(20'000, "x"), kLimit, true},
  };
  for (const Case& c : cases) {
    const std::string rule = fmt::format(R"({{"type": "string", "pattern": "{}"}})", c.pattern);
    // With items set, the rule applies to each element of the array, so the cost of many short
    // searches adds up within one validation.
    const std::string schema = c.items ? fmt::format(R"({{"items": {}}})", rule) : rule;
    auto v = build(schema.c_str());
    ASSERT_TRUE(v) << c.name;
    const auto first = v->first_error(c.instance);
    EXPECT_EQ(v->is_valid(c.instance), c.outcome == kValid) << c.name;
    ASSERT_EQ(first.has_value(), c.outcome != kValid) << c.name;
    if (!first) continue;
    EXPECT_EQ(first->keyword, "pattern") << c.name;
    // This works in both directions: a case expected to be merely invalid must not carry the
    // limit's message, so a search that was cut short cannot pass for one that found no match.
    EXPECT_EQ(first->message == kStepLimit, c.outcome == kLimit) << c.name << ": " << first->message;
  }

  // A property name searched by "patternProperties".
  auto names = build(R"({"patternProperties": {"^u-|a[ab]{1000}[ab]{100}#": {}}})");
  Value object = Value::object();
  object[random_ab(100'000)] = 1;
  const auto first = names->first_error(object);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->keyword, "patternProperties");
  EXPECT_EQ(first->message, kStepLimit);
  // The same validator is used again with a name of 1 KiB. It can pay for this search, which shows
  // that the earlier refusal came from the length of the name and that spent steps do not carry
  // over to the next validation.
  object.clear();
  object[random_ab(1 << 10)] = 1;
  EXPECT_TRUE(names->is_valid(object));
}

// What a search is charged follows from its pattern and the text's length
// alone: the longest text the budget pays for is searched and answered, one
// byte more is refused, whatever RE2 has cached from searches before.
TEST(Limits, APatternSearchIsChargedByItsPatternAndLengthAlone) {
  const char* const pattern = "^u-|a[ab]{1000}[ab]{100}#";
  const auto compiled = js::regex::Pattern::compile(pattern).value();
  ASSERT_TRUE(compiled->uses_re2());
  // A first guess that takes the cost as proportional to the length. The two loops after it move
  // up and then down to the exact largest length the budget still covers, whatever fixed part the
  // cost has.
  std::size_t longest = js::kMaxEvaluationSteps / compiled->validation_steps(1);
  while (compiled->validation_steps(longest + 1) <= js::kMaxEvaluationSteps) ++longest;
  while (compiled->validation_steps(longest) > js::kMaxEvaluationSteps) --longest;
  // Guards the test itself: if hardly any text could be paid for, the checks below would say
  // little.
  ASSERT_GT(longest, 1000u);
  const Value schema = {{"type", "string"}, {"pattern", pattern}};
  for (int round = 0; round < 2; ++round) {
    // A fresh validator, then one whose RE2 has searched the same texts.
    const auto v = js::Validator::build(schema).value();
    for (int search = 0; search < 2; ++search) {
      // A text of "b" alone cannot match, since one alternative needs "u-" and the other an "a"
      // and a "#". An error is thus expected even when the search is paid for, and the next check
      // makes sure it is not the limit's.
      const auto paid = v->first_error(Value(std::string(longest, 'b')));
      ASSERT_TRUE(paid);
      EXPECT_NE(paid->message, kStepLimit);
      EXPECT_EQ(v->first_error(Value(std::string(longest + 1, 'b')))->message, kStepLimit);
    }
  }
}

TEST(Limits, DeepValuesInConstEnumAndUniqueItems) {
  // A schema value past the cap is refused before it is copied.
  Value schema = Value::object();
  // The value is handed over by a move at assignment, and the schema is moved into the build, so
  // the test makes no deep copy of its own.
  schema["const"] = nested_arrays(js::kMaxSchemaDepth + 2);
  auto refused = js::Validator::build(std::move(schema));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid schema at #: \"const\" value nests deeper than the limit of 256 levels");
  Value at_cap = Value::object();
  at_cap["enum"] = Value::array();
  // One array fewer than the limit, wrapped in the "enum" list, which must still be accepted.
  at_cap["enum"].push_back(nested_arrays(js::kMaxSchemaDepth - 1));
  EXPECT_TRUE(js::Validator::build(std::move(at_cap)).has_value());

  // Instances past the cap cannot be compared: an error, not a guess.
  auto unique = build(R"({"uniqueItems": true})");
  Value pair = Value::array();
  // The two items are in fact equal, but they differ from no other pair of this depth as far as a
  // walk of 512 levels can tell. The answer is an error of its own and not "items 0 and 1 are
  // equal".
  pair.push_back(nested_arrays(600));
  pair.push_back(nested_arrays(600));
  EXPECT_FALSE(unique->is_valid(pair));
  EXPECT_EQ(unique->first_error(pair)->message,
            "value nests deeper than the limit of 512 levels and cannot be compared");
}

// Items nesting past the cap cannot be compared, even when they differ
// after it; whether such a pair or an equal pair comes first by position
// decides the answer, for short arrays and long ones alike.
TEST(UniqueItems, PairsTooDeepToCompareCountInPositionOrder) {
  auto v = build(R"({"uniqueItems": true})");
  ASSERT_TRUE(v);
  auto deep = [](int tail) {
    Value item = Value::array();
    // The part that is too deep comes before the number that differs, so a comparison in order
    // meets the cap before it could tell the two items apart.
    item.push_back(nested_arrays(600));
    item.push_back(tail);
    return item;
  };
  const std::string too_deep = "value nests deeper than the limit of 512 levels and cannot be compared";
  // Without padding the array has 4 items and is compared pair by pair. With 20 it has 24 and
  // takes the hashed search, which must give the same answer.
  for (const int pads : {0, 20}) {
    auto items = [&](std::initializer_list<Value> tail) {
      Value all = Value::array();
      for (int i = 0; i < pads; ++i) all.push_back("pad" + std::to_string(i));
      for (const Value& item : tail) all.push_back(item);
      return all;
    };
    // In order, the array and "a" differ at once, then the two deep items at 0 and 2 cannot be
    // compared. That pair comes before the equal strings at 1 and 3, so it decides.
    EXPECT_EQ(first_message(*v, items({deep(1), "a", deep(2), "a"})), too_deep) << pads;
    // Now the equal strings are at 0 and 2 and come before the deep pair at 1 and 3, so the repeat
    // is reported. The padding shifts both indices by the same amount.
    EXPECT_EQ(first_message(*v, items({"a", deep(1), "a", deep(2)})),
              fmt::format("items {} and {} are equal", pads, pads + 2))
        << pads;
  }
}

// ---- sharing ----------------------------------------------------------------------------------

TEST(Sharing, OneValidatorServesManyThreads) {
  auto v = build(kEntrySchema, js::Options().set_assert_formats(true));
  ASSERT_TRUE(v);
  const Value good = parse(R"({"id": "abc", "region": "us", "tags": ["a"]})");
  const Value bad = parse(R"({"id": "abc", "region": "mars"})");
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need neither a lock nor atomics. The
  // vector has its full size before the first thread starts and is not resized later.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The validator and the two instances are shared by reference and outlive the threads, which
    // are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!v->is_valid(good) || v->is_valid(bad)) ++wrong[t];
        // Building an error report is part of the shared use, so it runs in every turn next to the
        // plain yes-or-no check.
        auto first = v->first_error(bad);
        if (!first || first->keyword != "enum") ++wrong[t];
      }
    });
  }
  // All threads must end before the counters are read. A thread still joinable at destruction
  // would also terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
