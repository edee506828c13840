// Handler findings end to end: what each pointer anchors to, on every
// target kind, and which targets a selector selects in which order.
#include <gtest/gtest.h>

#include "../engine/package_dir.h"
#include "custom_run.h"
#include "lint/custom/targets/data.h"

namespace {

using namespace vesnar::testing;
using vesnar::diagnostics::LintStage;

// lint/findings.lua reports on variable=, catalog=plans:entry= (a warning
// rule) and package=; lint/selection.lua reports every target of a few
// selectors (variable=checkout/, catalog=plans:entry=eu/,
// evaluation-context=web:sample=smoke, and two that select nothing).
// variables/a.toml keeps a [values] table for the value anchor, which the
// built-in rules report as well.
TEST(CustomLintFindings, PointersAnchorOnEntitiesFieldsAndTargets) {
  // Compares the complete output, so a changed message, range or order shows up. The lines run by
  // path, then position, with records lacking a range first, then rule and message. Pointers that
  // cannot be followed fall back to the nearest thing that exists: "rule beyond the last" lands on
  // the resolve field, "missing value" on the values field and "bad escape" on the variable as a
  // whole. A path inside a value is kept in the target but does not narrow the location: "tier of
  // basic" has the same range as "basic plan". joined_lines drops only the leading line break, so
  // the last record must end with one.
  EXPECT_EQ(custom::fixture_lines("custom_findings"),
            custom::joined_lines(R"json(
{"help":"Look at the package.","location":{"path":"data/catalogs/plans/basic.toml","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":0}}},"message":"basic plan","related":[],"rule":"acme/package-check","severity":"error","stage":"policy","target":{"entity":{"catalog":"plans","key":"basic","kind":"catalog_entry"},"field":{"kind":"catalog_entry"}}}
{"help":"Look at the plan.","location":{"path":"data/catalogs/plans/basic.toml","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":0}}},"message":"tier of basic","related":[],"rule":"acme/plan-entry","severity":"warning","stage":"policy","target":{"entity":{"catalog":"plans","key":"basic","kind":"catalog_entry"},"field":{"kind":"value_json_path","path":["tier"]}}}
{"help":"Look at the plan.","location":{"path":"data/catalogs/plans/eu/x.toml","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":0}}},"message":"entry eu/x","related":[],"rule":"acme/plan-entry","severity":"warning","stage":"policy","target":{"entity":{"catalog":"plans","key":"eu/x","kind":"catalog_entry"}}}
{"help":"Selected.","location":{"path":"data/catalogs/plans/eu/x.toml","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":0}}},"message":"selected eu/x","related":[],"rule":"acme/selected","severity":"warning","stage":"policy","target":{"entity":{"catalog":"plans","key":"eu/x","kind":"catalog_entry"}}}
{"help":"Look at the package.","location":{"path":"model/context/web-samples/smoke.json"},"message":"smoke sample","related":[],"rule":"acme/package-check","severity":"error","stage":"policy","target":{"entity":{"evaluation_context":"web","key":"smoke","kind":"evaluation_context_sample"},"field":{"kind":"value_json_path","path":["tier"]}}}
{"help":"Selected.","location":{"path":"model/context/web-samples/smoke.json"},"message":"selected smoke","related":[],"rule":"acme/selected","severity":"warning","stage":"policy","target":{"entity":{"evaluation_context":"web","key":"smoke","kind":"evaluation_context_sample"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml"},"message":"bad escape","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml"},"message":"relative pointer","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml"},"message":"single slash","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml"},"message":"whole variable","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":30,"line":2},"start":{"character":14,"line":2}}},"message":"described","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"},"field":{"kind":"description"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":13,"line":4},"start":{"character":0,"line":4}}},"message":"first limit","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"key":"prod","kind":"value","variable":"a"},"field":{"kind":"value_json_path","path":["limits","0"]}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":7,"line":4},"start":{"character":1,"line":4}}},"message":"missing value","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"},"field":{"kind":"variable_values"}}}
{"help":"Remove [values] and put literal values directly under [resolve].","location":{"path":"variables/a.toml","range":{"end":{"character":7,"line":4},"start":{"character":1,"line":4}}},"message":"variables must not contain [values]; put literal values directly under [resolve]","related":[],"rule":"vesnar/variable-values-disallowed","severity":"error","stage":"project","target":{"entity":{"id":"a","kind":"variable"},"field":{"kind":"variable_values"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":9,"line":7},"start":{"character":0,"line":7}}},"message":"rule beyond the last","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"},"field":{"kind":"variable_resolve"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":9,"line":7},"start":{"character":0,"line":7}}},"message":"rule that is no index","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"},"field":{"kind":"variable_resolve"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":17,"line":8},"start":{"character":10,"line":8}}},"message":"padded pointer","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"},"field":{"kind":"variable_resolve_default"}}}
{"help":"Look at the variable.","location":{"path":"variables/a.toml","range":{"end":{"character":33,"line":15},"start":{"character":7,"line":15}}},"message":"second rule","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"index":1,"kind":"rule","variable":"a"},"field":{"kind":"variable_rule_when"}}}
{"help":"Look at the variable.","location":{"path":"variables/a/b.toml"},"message":"seen a/b","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a/b","kind":"variable"}}}
{"help":"Look at the package.","location":{"path":"variables/a/b.toml","range":{"end":{"character":35,"line":2},"start":{"character":14,"line":2}}},"message":"nested description","related":[],"rule":"acme/package-check","severity":"error","stage":"policy","target":{"entity":{"id":"a/b","kind":"variable"},"field":{"kind":"description"}}}
{"help":"Look at the variable.","location":{"path":"variables/a1.toml"},"message":"undescribed","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a1","kind":"variable"},"field":{"kind":"description"}}}
{"help":"Look at the variable.","location":{"path":"variables/a_b.toml"},"message":"seen a_b","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"a_b","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/checkout.toml"},"message":"seen checkout","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"checkout","kind":"variable"}}}
{"help":"Selected.","location":{"path":"variables/checkout/a/b.toml"},"message":"selected checkout/a/b","related":[],"rule":"acme/selected","severity":"warning","stage":"policy","target":{"entity":{"id":"checkout/a/b","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/checkout/a/b.toml"},"message":"seen checkout/a/b","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"checkout/a/b","kind":"variable"}}}
{"help":"Selected.","location":{"path":"variables/checkout/enabled.toml"},"message":"selected checkout/enabled","related":[],"rule":"acme/selected","severity":"warning","stage":"policy","target":{"entity":{"id":"checkout/enabled","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/checkout/enabled.toml"},"message":"seen checkout/enabled","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"checkout/enabled","kind":"variable"}}}
{"help":"Look at the variable.","location":{"path":"variables/checkoutx/a.toml"},"message":"seen checkoutx/a","related":[],"rule":"acme/variable-check","severity":"error","stage":"policy","target":{"entity":{"id":"checkoutx/a","kind":"variable"}}}
{"help":"Look at the package.","location":{"path":"vesnar-package.toml"},"message":"layers","related":[],"rule":"acme/package-check","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
{"help":"Look at the package.","location":{"path":"vesnar-package.toml"},"message":"no such catalog","related":[],"rule":"acme/package-check","severity":"error","stage":"policy","target":{"entity":{"kind":"package"}}}
)json"));
}

// The instances of each selector, in the order handlers run on them.
TEST(CustomLintFindings, SelectorsSelectInIdOrder) {
  // The same fixture as above is used, but the selectors are resolved directly in C++, so the
  // order of the instances can be seen before any sorting of diagnostics hides it.
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{custom::fixture_path("custom_findings"), {}});
  // Selectors are resolved against the entities this run collected. Going on after a failure would
  // make the cases that expect an empty result pass for the wrong reason.
  ASSERT_TRUE(run_context(context, LintStage::Project));
  // Each row pairs a selector with the ids it must give, separated by spaces. Nothing after "="
  // selects all of a kind, a trailing slash selects what lies below that prefix, and anything else
  // is an exact id. So "variable=checkout/" gives checkout/a/b and checkout/enabled, but neither
  // checkout itself nor checkoutx/a. Ids are ordered by their bytes, where "/" comes before "1"
  // and "1" before "_", hence a, a/b, a1, a_b. Unknown ids give an empty result, and so do the
  // list and layer selectors at the end.
  const struct {
    const char* selector;
    const char* instances;
  } cases[] = {
      {"package=", "package"},
      {"variable=", "a a/b a1 a_b checkout checkout/a/b checkout/enabled checkoutx/a"},
      {"variable=checkout/", "checkout/a/b checkout/enabled"},
      {"variable=checkout/enabled", "checkout/enabled"},
      {"variable=checkout", "checkout"},
      {"variable=nosuch", ""},
      {"variable=nosuch/", ""},
      {"catalog=", "plans"},
      {"catalog=plans:entry=", "plans:basic plans:eu/x"},
      {"catalog=plans:entry=eu/", "plans:eu/x"},
      {"catalog=plans:entry=basic", "plans:basic"},
      {"catalog=nosuch:entry=", ""},
      {"evaluation-context=", "web"},
      {"evaluation-context=web:sample=", "web:smoke"},
      {"evaluation-context=web:sample=smoke", "web:smoke"},
      {"evaluation-context=web:sample=nosuch", ""},
      {"list=", ""},
      {"layer=rollout", ""},
  };
  for (const auto& c : cases) {
    // Every selector in the table has to parse, including those that select nothing. An empty
    // result is therefore an answer about the package and not a sign of bad syntax.
    auto selector = vesnar::address::Address::parse(c.selector);
    // This assertion ends the whole test, because the selector is dereferenced next. The checks
    // further down are EXPECT_*, so one wrong row does not keep the later rows from running, and
    // each prints its selector to tell which row failed.
    ASSERT_TRUE(selector) << c.selector;
    std::string instances;
    // The instances are joined in the order they are returned, without sorting them here. Sorting
    // would make the test blind to the order in which handlers run.
    for (const auto& instance : vesnar::lint::custom::targets::data::registered_lint_targets(context, *selector)) {
      // A selected target stands for a whole entity. In the records of the test above a field
      // appears on findings about some part of an entity, while plain ones such as "seen a/b" have
      // none.
      EXPECT_FALSE(instance.target.field) << c.selector;
      // The space goes before each id except the first, so an empty selection stays "" and no row
      // needs a trailing space.
      if (!instances.empty()) instances += ' ';
      // Entries and samples come out with their owner in front, for example plans:eu/x or
      // web:smoke. A row therefore also checks that the instance belongs to the right catalog or
      // context.
      instances += custom::entity_ids(instance.target.entity);
    }
    // The left side is a std::string, so this compares the characters and not the two pointers.
    EXPECT_EQ(instances, c.instances) << c.selector;
  }
}

// When the manifest cannot be read there is no package target to run on, but rules on other
// targets still run, and they see a null manifest in the package object.
TEST(CustomLintFindings, PackageWithoutManifestNodeSelectsNoPackageTarget) {
  PackageDir pkg;
  // The array is never closed, so this is not valid TOML. The file itself exists, which makes this
  // a case of an unreadable manifest and not of a missing one.
  pkg.write("vesnar-package.toml", "schema_version = [");
  // This variable is complete and valid so that there is one target left to run on. Without it an
  // empty result could just as well mean that no handler ran at all.
  pkg.write("variables/a.toml", "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"x\"\n");
  // Both rules share one handler, and the rule id in the output tells them apart. The first rule
  // names no target and must stay silent here, while the second runs once for variable a. The
  // handler reports the Lua type of package.manifest because that shows how the missing manifest
  // is passed on.
  pkg.write("lint/m.lua", R"(
function seen(package, target) return {{message = "manifest is " .. type(package.manifest)}} end
function register(lint)
  lint:rule({id = "acme/package", title = "P", help = "P.", handler = "seen"})
  lint:rule({target = "variable=", id = "acme/variable", title = "V", help = "V.", handler = "seen"})
end
)");
  const auto diagnostics = builtins::lint_to_policy(pkg.root);
  std::string messages;
  for (const auto& d : diagnostics) {
    // Only handler findings matter here. Whatever other stages report about the broken manifest is
    // left out, so the wording of those messages can change without touching this test.
    if (d.stage == LintStage::Policy) messages += d.rule.as_string() + ": " + d.message + "\n";
  }
  // Null reaches Lua as a light userdata, so type() says "userdata". A manifest member that was
  // left out would give "nil", and one built from a partly read file would give "table". The exact
  // match also shows that acme/package added no line of its own.
  EXPECT_EQ(messages, "acme/variable: manifest is userdata\n");
}

}  // namespace
