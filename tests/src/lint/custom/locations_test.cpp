// Where a finding's pointer lands, for every walk and field location, and
// the pointer token readers.
#include <gtest/gtest.h>

#include <limits>

#include "../engine/package_dir.h"
#include "custom_run.h"
#include "lint/custom/targets/locations.h"

namespace {

using namespace vesnar::testing;
using vesnar::diagnostics::LintStage;
namespace locations = vesnar::lint::custom::targets::locations;
namespace data = vesnar::lint::custom::targets::data;

// One row of an anchor table, read as a walk: start at the instance the selector picks, follow the
// pointer from there, and expect the anchor the walk ends on. One entity can be reached from
// several starts: rule 1 of the variable "rules" is /variables/rules/resolve/rules/1 from package=
// and /resolve/rules/1 from variable=rules. The members point at string literals, so a row owns
// nothing.
struct AnchorCase {
  const char* selector;  // selects exactly one instance
  // Relative to the selected instance, not to the package. An empty pointer is legal and stands
  // for the instance itself: from package= it yields the package entity without a field, located
  // at the manifest.
  const char* pointer;
  // Compared as exact text, so key order and spacing count: keys come in alphabetical order
  // without blanks, and a field or range the anchor does not have is left out instead of being
  // written as null.
  const char* anchor;    // target JSON, " @ ", location JSON
};

// Runs the fixture once and checks the rows against that single context. The helper must return
// void, because a failing ASSERT macro leaves it with a plain return. Such a failure skips the
// remaining rows of the table but does not by itself end the TEST that called the helper.
void expect_anchors(const std::string& fixture, std::initializer_list<AnchorCase> cases) {
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{custom::fixture_path(fixture), {}});
  // The stages run before the first row because both lookups below take this same context. If the
  // run fails there is nothing meaningful to look up, hence ASSERT and not EXPECT.
  ASSERT_TRUE(run_context(context, LintStage::Project));
  for (const auto& c : cases) {
    // The parse result may hold no value, so it has to be checked before it is dereferenced below.
    // A failure here means that the row itself is misspelled, not that an anchor is wrong.
    auto selector = vesnar::address::Address::parse(c.selector);
    ASSERT_TRUE(selector) << c.selector;
    const auto instances = data::registered_lint_targets(context, *selector);
    // A selector can match several instances or none. Exactly one is required so that instances[0]
    // exists and there is no doubt about where the pointer starts.
    ASSERT_EQ(instances.size(), 1u) << c.selector;
    const auto anchor = locations::registered_lint_output_anchor(context, instances[0], std::string(c.pointer));
    // An anchor has two halves, the target that is named and the place in a file. They are
    // serialized separately and joined, so one comparison covers both and a mismatch prints both.
    const std::string text = vesnar::platform::json::write_compact(vesnar::diagnostics::to_json(anchor.target)) +
                             " @ " +
                             vesnar::platform::json::write_compact(vesnar::diagnostics::to_json(anchor.location));
    // EXPECT lets the later rows run after a mismatch. Selector and pointer are printed together
    // because neither identifies a row alone: /json, for instance, is used with both a catalog and
    // a sample.
    EXPECT_EQ(text, c.anchor) << c.selector << " " << c.pointer;
  }
}

// The rows pin where a walk stops. A step that names nothing known ends at the last entity
// reached, without a field: /evaluation_contexts/nope/json gives the package, and
// /samples/nope/value gives the context web. Tokens left over below a value or a schema are kept,
// decoded, in a path field: /value/flags/0 keeps "flags" and "0", and /json/a~0b keeps "a~b".
// Tokens below extends or below resolve/default are dropped, so /manifest/extends/1 equals
// /extends.
TEST(CustomLintAnchors, FieldsAndTheirLocations) {
  expect_anchors("custom_data", {
      {"package=", "/extends",
       R"({"entity":{"kind":"package"},"field":{"kind":"package_extends"}} @ {"path":"vesnar-package.toml","range":{"end":{"character":37,"line":3},"start":{"character":10,"line":3}}})"},
      {"package=", "/manifest/extends/1",
       R"({"entity":{"kind":"package"},"field":{"kind":"package_extends"}} @ {"path":"vesnar-package.toml","range":{"end":{"character":37,"line":3},"start":{"character":10,"line":3}}})"},
      {"package=", "/manifest",
       R"({"entity":{"kind":"package"}} @ {"path":"vesnar-package.toml"})"},
      {"package=", "",
       R"({"entity":{"kind":"package"}} @ {"path":"vesnar-package.toml"})"},
      {"package=", "/variables/rules/resolve/rules/2/value",
       R"({"entity":{"index":2,"kind":"rule","variable":"rules"},"field":{"kind":"variable_rule_value"}} @ {"path":"variables/rules.toml","range":{"end":{"character":3,"line":15},"start":{"character":2,"line":15}}})"},
      {"package=", "/variables/rules/resolve/rules/3/when",
       R"({"entity":{"index":3,"kind":"rule","variable":"rules"},"field":{"kind":"variable_rule_when"}} @ {"path":"variables/rules.toml","range":{"end":{"character":23,"line":16},"start":{"character":2,"line":16}}})"},
      {"package=", "/variables/rules/resolve/rules/1/when",
       R"({"entity":{"index":1,"kind":"rule","variable":"rules"},"field":{"kind":"variable_rule_when"}} @ {"path":"variables/rules.toml","range":{"end":{"character":16,"line":14},"start":{"character":11,"line":14}}})"},
      {"package=", "/evaluation_contexts/web/json",
       R"({"entity":{"id":"web","kind":"evaluation_context"},"field":{"kind":"schema_json"}} @ {"path":"model/context/web.schema.json"})"},
      {"package=", "/evaluation_contexts/nope/json",
       R"({"entity":{"kind":"package"}} @ {"path":"vesnar-package.toml"})"},
      {"package=", "/catalogs",
       R"({"entity":{"kind":"package"}} @ {"path":"vesnar-package.toml"})"},
      {"variable=conflict", "/type",
       R"({"entity":{"id":"conflict","kind":"variable"},"field":{"kind":"variable_type"}} @ {"path":"variables/conflict.toml"})"},
      {"variable=conflict", "/schema",
       R"({"entity":{"id":"conflict","kind":"variable"},"field":{"kind":"variable_schema"}} @ {"path":"variables/conflict.toml"})"},
      {"variable=catalog_empty", "/declaration",
       R"({"entity":{"id":"catalog_empty","kind":"variable"},"field":{"kind":"variable_type"}} @ {"path":"variables/catalog_empty.toml","range":{"end":{"character":17,"line":1},"start":{"character":7,"line":1}}})"},
      {"variable=numbered", "/description",
       R"({"entity":{"id":"numbered","kind":"variable"},"field":{"kind":"description"}} @ {"path":"variables/numbered.toml","range":{"end":{"character":15,"line":2},"start":{"character":14,"line":2}}})"},
      {"variable=numbered", "/resolve",
       R"({"entity":{"id":"numbered","kind":"variable"},"field":{"kind":"variable_resolve"}} @ {"path":"variables/numbered.toml"})"},
      {"variable=numbered", "/resolve/default",
       R"({"entity":{"id":"numbered","kind":"variable"},"field":{"kind":"variable_resolve_default"}} @ {"path":"variables/numbered.toml"})"},
      {"variable=invalid_resolve", "/resolve/rules/0",
       R"({"entity":{"id":"invalid_resolve","kind":"variable"},"field":{"kind":"variable_resolve"}} @ {"path":"variables/invalid_resolve.toml","range":{"end":{"character":18,"line":2},"start":{"character":10,"line":2}}})"},
      {"variable=invalid_resolve", "/resolve",
       R"({"entity":{"id":"invalid_resolve","kind":"variable"},"field":{"kind":"variable_resolve"}} @ {"path":"variables/invalid_resolve.toml","range":{"end":{"character":18,"line":2},"start":{"character":10,"line":2}}})"},
      {"variable=rules", "/resolve/default/x",
       R"({"entity":{"id":"rules","kind":"variable"},"field":{"kind":"variable_resolve_default"}} @ {"path":"variables/rules.toml","range":{"end":{"character":17,"line":11},"start":{"character":10,"line":11}}})"},
      {"variable=rules", "/resolve/method",
       R"({"entity":{"id":"rules","kind":"variable"}} @ {"path":"variables/rules.toml"})"},
      {"variable=rules", "/resolve/rules",
       R"({"entity":{"id":"rules","kind":"variable"},"field":{"kind":"variable_resolve"}} @ {"path":"variables/rules.toml","range":{"end":{"character":9,"line":9},"start":{"character":0,"line":9}}})"},
      {"variable=rules", "/resolve/rules/01/value",
       R"({"entity":{"index":1,"kind":"rule","variable":"rules"},"field":{"kind":"variable_rule_value"}} @ {"path":"variables/rules.toml","range":{"end":{"character":34,"line":14},"start":{"character":26,"line":14}}})"},
      {"variable=rules", "/resolve/rules/0/other",
       R"({"entity":{"index":0,"kind":"rule","variable":"rules"}} @ {"path":"variables/rules.toml","range":{"end":{"character":53,"line":13},"start":{"character":2,"line":13}}})"},
      {"variable=rules", "/resolve/rules/18446744073709551616/when",
       R"({"entity":{"id":"rules","kind":"variable"},"field":{"kind":"variable_resolve"}} @ {"path":"variables/rules.toml","range":{"end":{"character":9,"line":9},"start":{"character":0,"line":9}}})"},
      {"variable=rules", "/values",
       R"({"entity":{"id":"rules","kind":"variable"},"field":{"kind":"variable_values"}} @ {"path":"variables/rules.toml","range":{"end":{"character":8,"line":5},"start":{"character":0,"line":5}}})"},
      {"variable=rules", "/values/prod",
       R"({"entity":{"key":"prod","kind":"value","variable":"rules"}} @ {"path":"variables/rules.toml","range":{"end":{"character":41,"line":6},"start":{"character":7,"line":6}}})"},
      {"variable=rules", "/values/prod/value",
       R"({"entity":{"key":"prod","kind":"value","variable":"rules"},"field":{"kind":"value"}} @ {"path":"variables/rules.toml","range":{"end":{"character":41,"line":6},"start":{"character":7,"line":6}}})"},
      {"variable=rules", "/values/prod/other",
       R"({"entity":{"key":"prod","kind":"value","variable":"rules"}} @ {"path":"variables/rules.toml","range":{"end":{"character":41,"line":6},"start":{"character":7,"line":6}}})"},
      {"variable=rules", "/values/empty/value/",
       R"({"entity":{"key":"empty","kind":"value","variable":"rules"},"field":{"kind":"value_json_path","path":[""]}} @ {"path":"variables/rules.toml","range":{"end":{"character":10,"line":7},"start":{"character":8,"line":7}}})"},
      {"variable=rules", "/toml",
       R"({"entity":{"id":"rules","kind":"variable"}} @ {"path":"variables/rules.toml"})"},
      {"catalog=broken", "/json",
       R"({"entity":{"id":"broken","kind":"catalog"},"field":{"kind":"schema_json"}} @ {"path":"model/catalogs/broken.schema.json"})"},
      {"catalog=broken", "/json/a~0b",
       R"({"entity":{"id":"broken","kind":"catalog"},"field":{"kind":"schema_json_path","path":["a~b"]}} @ {"path":"model/catalogs/broken.schema.json"})"},
      {"catalog=broken", "/entries/one",
       R"({"entity":{"catalog":"broken","key":"one","kind":"catalog_entry"}} @ {"path":"data/catalogs/broken/one.toml","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":0}}})"},
      {"catalog=broken", "/entries/nope/value",
       R"({"entity":{"id":"broken","kind":"catalog"}} @ {"path":"model/catalogs/broken.schema.json"})"},
      {"catalog=broken", "/entries",
       R"({"entity":{"id":"broken","kind":"catalog"}} @ {"path":"model/catalogs/broken.schema.json"})"},
      {"catalog=broken", "/path",
       R"({"entity":{"id":"broken","kind":"catalog"}} @ {"path":"model/catalogs/broken.schema.json"})"},
      {"catalog=plans:entry=basic", "/value",
       R"({"entity":{"catalog":"plans","key":"basic","kind":"catalog_entry"},"field":{"kind":"catalog_entry"}} @ {"path":"data/catalogs/plans/basic.toml","range":{"end":{"character":0,"line":2},"start":{"character":0,"line":0}}})"},
      {"catalog=plans:entry=basic", "/value/flags/0",
       R"({"entity":{"catalog":"plans","key":"basic","kind":"catalog_entry"},"field":{"kind":"value_json_path","path":["flags","0"]}} @ {"path":"data/catalogs/plans/basic.toml","range":{"end":{"character":0,"line":2},"start":{"character":0,"line":0}}})"},
      {"catalog=plans:entry=basic", "/key",
       R"({"entity":{"catalog":"plans","key":"basic","kind":"catalog_entry"}} @ {"path":"data/catalogs/plans/basic.toml","range":{"end":{"character":0,"line":2},"start":{"character":0,"line":0}}})"},
      {"evaluation-context=web", "/samples/smoke/value",
       R"({"entity":{"evaluation_context":"web","key":"smoke","kind":"evaluation_context_sample"},"field":{"kind":"evaluation_context_sample"}} @ {"path":"model/context/web-samples/smoke.json"})"},
      {"evaluation-context=web", "/samples/smoke/value/list/0",
       R"({"entity":{"evaluation_context":"web","key":"smoke","kind":"evaluation_context_sample"},"field":{"kind":"value_json_path","path":["list","0"]}} @ {"path":"model/context/web-samples/smoke.json"})"},
      {"evaluation-context=web", "/json/properties",
       R"({"entity":{"id":"web","kind":"evaluation_context"},"field":{"kind":"schema_json_path","path":["properties"]}} @ {"path":"model/context/web.schema.json"})"},
      {"evaluation-context=web", "/samples/smoke",
       R"({"entity":{"evaluation_context":"web","key":"smoke","kind":"evaluation_context_sample"}} @ {"path":"model/context/web-samples/smoke.json"})"},
      {"evaluation-context=web", "/samples/nope/value",
       R"({"entity":{"id":"web","kind":"evaluation_context"}} @ {"path":"model/context/web.schema.json"})"},
      {"evaluation-context=web:sample=bad", "/value/x",
       R"({"entity":{"evaluation_context":"web","key":"bad","kind":"evaluation_context_sample"},"field":{"kind":"value_json_path","path":["x"]}} @ {"path":"model/context/web-samples/bad.json"})"},
      {"evaluation-context=web:sample=bad", "/value",
       R"({"entity":{"evaluation_context":"web","key":"bad","kind":"evaluation_context_sample"},"field":{"kind":"evaluation_context_sample"}} @ {"path":"model/context/web-samples/bad.json"})"},
      {"evaluation-context=web:sample=bad", "/json",
       R"({"entity":{"evaluation_context":"web","key":"bad","kind":"evaluation_context_sample"}} @ {"path":"model/context/web-samples/bad.json"})"},
  });
}

TEST(CustomLintAnchors, ExtendsWithoutTheKeyFallsBackToTheManifest) {
  // The last row walks through three levels from package=: variable a, its value prod, then the
  // leftover token "limits", which becomes the JSON path. The entity is the value, so the location
  // is in variables/a.toml and not in the manifest.
  expect_anchors("custom_findings", {
      {"package=", "/extends",
       R"({"entity":{"kind":"package"},"field":{"kind":"package_extends"}} @ {"path":"vesnar-package.toml"})"},
      {"package=", "/manifest/extends",
       R"({"entity":{"kind":"package"},"field":{"kind":"package_extends"}} @ {"path":"vesnar-package.toml"})"},
      {"package=", "/variables/a/values/prod/value/limits",
       R"({"entity":{"key":"prod","kind":"value","variable":"a"},"field":{"kind":"value_json_path","path":["limits"]}} @ {"path":"variables/a.toml","range":{"end":{"character":13,"line":4},"start":{"character":0,"line":4}}})"},
  });
}

// Covers the two token readers by themselves, without a fixture. Decoding has to be a single pass
// from left to right: "~01" is "~0" followed by "1" and gives "~1". Replacing "~0" first and "~1"
// afterwards would turn it into "/".
TEST(CustomLintAnchors, PointerTokens) {
  const struct {
    const char* token;
    // Optional, because an empty token is valid and decodes to an empty string, which must stay
    // distinct from a refusal. A tilde not followed by 0 or 1 refuses the whole token, as in "a~"
    // at the end or "~~0", where the second tilde follows the first.
    std::optional<std::string> decoded;
  } tokens[] = {
      {"", ""}, {"a", "a"}, {"a~1b", "a/b"}, {"~0~1", "~/"}, {"~01", "~1"}, {"~10", "/0"},
      {"~", std::nullopt}, {"a~", std::nullopt}, {"~2", std::nullopt}, {"~~0", std::nullopt},
  };
  for (const auto& t : tokens) EXPECT_EQ(locations::decode_json_pointer_token(t.token), t.decoded) << t.token;

  // An index is made of decimal digits alone, so signs, blanks and trailing letters are refused,
  // while leading zeros are accepted. The largest 64-bit value still parses; one more must give no
  // index, since wrapping around would turn 18446744073709551616 into 0 and point a finding at the
  // first rule.
  const struct {
    const char* token;
    std::optional<std::uint64_t> index;
  } indices[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& i : indices) EXPECT_EQ(locations::parse_pointer_index(i.token), i.index) << i.token;
}

}  // namespace
