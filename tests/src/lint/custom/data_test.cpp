// The data objects handlers receive: the package object with every kind of
// object in it, checked in C++ and, through handlers that send back what
// they were given as JSON, on the Lua side (null as a light userdata,
// empty arrays and objects kept apart).
#include <gtest/gtest.h>

#include <map>

#include "../engine/package_dir.h"
#include "custom_run.h"
#include "lint/custom/targets/data.h"
#include "lint/source/path.h"

namespace {

using namespace vesnar::testing;
using vesnar::diagnostics::LintStage;
using vesnar::platform::json::Value;
namespace data = vesnar::lint::custom::targets::data;

// The package object of tests/fixtures/lint/custom_data; @ROOT@ and @URI@
// stand for the package root and its file URI. Edge cases: a manifest
// whose extends holds a number; variables with both type and schema, with
// type "catalog=", with a numeric description and no resolve, with a
// resolve that is a string, and with rules whose when does not parse, is
// missing, or that are no table; a catalog whose schema is no JSON, one
// without entries; a sample that is no JSON; a context without samples;
// layers with string buckets, an unparsable unit, arm buckets 7 and "7",
// and an allocation that is no table.
constexpr std::string_view kPackageObject = R"json(
{
  "catalogs": {
    "broken": {
      "entries": {
        "one": {
          "catalog": "broken",
          "key": "one",
          "kind": "catalog_entry",
          "path": "data/catalogs/broken/one.toml",
          "value": {"tier": "one"}
        }
      },
      "id": "broken",
      "json": null,
      "kind": "catalog",
      "path": "model/catalogs/broken.schema.json"
    },
    "empty": {
      "entries": {},
      "id": "empty",
      "json": {},
      "kind": "catalog",
      "path": "model/catalogs/empty.schema.json"
    },
    "plans": {
      "entries": {
        "basic": {
          "catalog": "plans",
          "key": "basic",
          "kind": "catalog_entry",
          "path": "data/catalogs/plans/basic.toml",
          "value": {"flags": [], "tier": "basic"}
        }
      },
      "id": "plans",
      "json": {"properties": {"tier": {"type": "string"}}, "type": "object"},
      "kind": "catalog",
      "path": "model/catalogs/plans.schema.json"
    }
  },
  "evaluation_contexts": {
    "lonely": {
      "id": "lonely",
      "json": {},
      "kind": "evaluation_context",
      "path": "model/context/lonely.schema.json",
      "samples": {}
    },
    "web": {
      "id": "web",
      "json": {"properties": {"tier": {"type": "string"}}, "type": "object"},
      "kind": "evaluation_context",
      "path": "model/context/web.schema.json",
      "samples": {
        "bad": {
          "evaluation_context": "web",
          "key": "bad",
          "kind": "evaluation_context_sample",
          "path": "model/context/web-samples/bad.json",
          "value": null
        },
        "smoke": {
          "evaluation_context": "web",
          "key": "smoke",
          "kind": "evaluation_context_sample",
          "path": "model/context/web-samples/smoke.json",
          "value": {"extra": null, "list": [], "tier": "gold"}
        }
      }
    }
  },
  "layers": {
    "rollout": {
      "allocations": [
        {
          "arms": [
            {"buckets": null, "index": 0, "kind": "arm", "name": "seven"},
            {"buckets": "7", "index": 1, "kind": "arm", "name": "quoted"}
          ],
          "id": "exp",
          "index": 0,
          "kind": "allocation",
          "status": null
        }
      ],
      "buckets": null,
      "id": "rollout",
      "kind": "layer",
      "path": "layers/rollout.toml",
      "unit": null
    },
    "steady": {
      "allocations": [
        {
          "arms": [{"buckets": "0-99", "index": 0, "kind": "arm", "name": "all"}],
          "id": "always",
          "index": 0,
          "kind": "allocation",
          "status": "running"
        },
        {"arms": [], "id": null, "index": 1, "kind": "allocation", "status": null}
      ],
      "buckets": 100,
      "id": "steady",
      "kind": "layer",
      "path": "layers/steady.toml",
      "unit": "context.tier"
    }
  },
  "manifest": {
    "extends": ["base-one", "base-two"],
    "kind": "package",
    "path": "vesnar-package.toml",
    "toml": {"extends": ["base-one", 3, "base-two"], "schema_version": 1},
    "uri": "@URI@/vesnar-package.toml"
  },
  "root": "@ROOT@",
  "variables": {
    "catalog_empty": {
      "declaration": {"kind": "catalog", "value": ""},
      "description": null,
      "id": "catalog_empty",
      "kind": "variable",
      "path": "variables/catalog_empty.toml",
      "resolve": {"default": "basic", "kind": "resolve", "rules": []},
      "toml": {"resolve": {"default": "basic"}, "schema_version": 1, "type": "catalog=", "values": {}},
      "uri": "@URI@/variables/catalog_empty.toml",
      "values": {}
    },
    "conflict": {
      "declaration": {"kind": "conflict"},
      "description": null,
      "id": "conflict",
      "kind": "variable",
      "path": "variables/conflict.toml",
      "resolve": {"kind": "missing"},
      "toml": {"schema": "legacy", "schema_version": 1, "type": "string", "values": {}},
      "uri": "@URI@/variables/conflict.toml",
      "values": {}
    },
    "invalid_resolve": {
      "declaration": {"kind": "primitive", "value": "string"},
      "description": null,
      "id": "invalid_resolve",
      "kind": "variable",
      "path": "variables/invalid_resolve.toml",
      "resolve": {"kind": "invalid"},
      "toml": {"resolve": "always", "schema_version": 1, "type": "string", "values": {}},
      "uri": "@URI@/variables/invalid_resolve.toml",
      "values": {}
    },
    "numbered": {
      "declaration": {"kind": "primitive", "value": "int"},
      "description": null,
      "id": "numbered",
      "kind": "variable",
      "path": "variables/numbered.toml",
      "resolve": {"kind": "missing"},
      "toml": {"description": 5, "schema_version": 1, "type": "int", "values": {}},
      "uri": "@URI@/variables/numbered.toml",
      "values": {}
    },
    "rules": {
      "declaration": {"kind": "primitive", "value": "string"},
      "description": "rules of every shape",
      "id": "rules",
      "kind": "variable",
      "path": "variables/rules.toml",
      "resolve": {
        "default": "plain",
        "kind": "resolve",
        "rules": [
          {"index": 0, "kind": "rule", "value": "gold", "variable": "rules", "when": "context.tier == 'gold'"},
          {"index": 1, "kind": "rule", "value": "broken", "variable": "rules", "when": null},
          {"index": 2, "kind": "rule", "value": null, "variable": "rules", "when": null},
          {"index": 3, "kind": "rule", "value": "no when", "variable": "rules", "when": null}
        ]
      },
      "toml": {
        "description": "rules of every shape",
        "resolve": {
          "default": "plain",
          "method": "rules",
          "rule": [
            {"value": "gold", "when": "context.tier == 'gold'"},
            {"value": "broken", "when": "((("},
            3,
            {"value": "no when"}
          ]
        },
        "schema_version": 1,
        "tags": [],
        "type": "string",
        "values": {"empty": {}, "prod": {"limits": [1, 2], "note": "kept"}}
      },
      "uri": "@URI@/variables/rules.toml",
      "values": {
        "empty": {
          "key": "empty",
          "kind": "value",
          "origin": {"doc": 5, "kind": "inline"},
          "value": {},
          "variable": "rules"
        },
        "prod": {
          "key": "prod",
          "kind": "value",
          "origin": {"doc": 5, "kind": "inline"},
          "value": {"limits": [1, 2], "note": "kept"},
          "variable": "rules"
        }
      }
    }
  },
  "version": 1
}
)json";

// Fills the two markers in kPackageObject with the values for this root and parses the result, so
// both tests on custom_data compare against one template. It returns a plain Value rather than
// void, which rules out ASSERT_* in its body: those macros leave the function with an empty
// return.
Value expected_package_object(const fs::path& root) {
  std::string text(kPackageObject);
  const auto replace_all = [&text](std::string_view from, const std::string& to) {
    // The search resumes behind the text just inserted, at + to.size(). Restarting at the same
    // place would loop forever if a replacement ever contained its own marker.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // The template writes "@URI@/vesnar-package.toml", with the slash outside the marker, so the
  // text put in here must not end in one.
  replace_all("@URI@", vesnar::lint::source::path::file_uri(root));
  replace_all("@ROOT@", root.string());
  auto value = vesnar::platform::json::read(text);
  // The error is only read when the check fails, since gtest evaluates the streamed part on
  // failure alone. After a failure an empty Value is returned, and the callers' comparisons then
  // fail as well instead of reading a missing result.
  EXPECT_TRUE(value) << value.error().display();
  return value ? *value : Value();
}

// Objects are compared as text so that a failed check prints both sides in full. The text also
// keeps null, [] and {} apart, which is a distinction these tests depend on.
std::string compact(const Value& value) { return vesnar::platform::json::write_compact(value); }

TEST(CustomLintData, PackageObjectHoldsEveryKind) {
  // The canonical path is absolute and has its symlinks resolved. The linter and the expected text
  // both get this one path, so they cannot differ merely in how the root is spelled.
  const fs::path root = fs::canonical(custom::fixture_path("custom_data"));
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{root, {}});
  // The data functions below read what this run left in the context. If it fails there is nothing
  // meaningful to compare, so the test stops here.
  ASSERT_TRUE(run_context(context, LintStage::Project));
  const Value expected = expected_package_object(root);
  const Value package = data::registered_lint_package(context);
  // The text comparison shows where two objects differ, and the comparison on the next line asks
  // the JSON library itself whether the values are equal. A change to the package object has to
  // satisfy both.
  EXPECT_EQ(compact(package), compact(expected));
  EXPECT_TRUE(vesnar::platform::json::equal(package, expected));

  auto selector = vesnar::address::Address::parse("package=");
  ASSERT_TRUE(selector);
  // A selector with nothing after "=" takes everything of its kind, and for the package that is a
  // single instance. The size is asserted because instances[0] is read further down.
  const auto instances = data::registered_lint_targets(context, *selector);
  ASSERT_EQ(instances.size(), 1u);
  // The package target is a smaller object than the package object: it has no version and no maps
  // of entities, but it does carry extends at its top level next to the manifest.
  Value target = Value::object();
  // Only the strings of the manifest's list survive, in their order: ["base-one", 3, "base-two"]
  // in the TOML becomes ["base-one", "base-two"] here. The manifest's own toml member still holds
  // the 3.
  target["extends"] = Value::array({"base-one", "base-two"});
  target["kind"] = "package";
  target["manifest"] = expected["manifest"];
  target["root"] = root.string();
  EXPECT_EQ(compact(instances[0].data), compact(target));
  // The target is located by the manifest's path relative to the package root, not by the absolute
  // path that the root member holds.
  EXPECT_EQ(instances[0].location, vesnar::diagnostics::DiagnosticLocation::for_document("vesnar-package.toml", 0));
}

// Each handler returns its argument as JSON; every target kind is covered.
TEST(CustomLintData, HandlersReceiveTheSameObjects) {
  // This root has to be made the same way as in the test above, because the root and uri members
  // that handlers send back are compared literally.
  const fs::path root = fs::canonical(custom::fixture_path("custom_data"));
  const Value expected = expected_package_object(root);
  Value package_target = Value::object();
  // The filtered list is taken from the manifest object, not from manifest.toml.extends, which
  // would bring the number 3 along.
  package_target["extends"] = expected["manifest"]["extends"];
  package_target["kind"] = "package";
  package_target["manifest"] = expected["manifest"];
  package_target["root"] = expected["root"];

  // Collecting everything first and comparing whole maps at the end catches a handler that did not
  // run as well as one that reported something unexpected. The map also makes the order of the
  // diagnostics irrelevant.
  std::map<std::string, std::string> seen;  // entity -> what its handler received
  for (const auto& d : builtins::lint_to_policy(root)) {
    // The fixture is full of broken declarations. Findings of rules that are not custom carry
    // prose as their message, and parsing that as JSON would fail the assertion below.
    if (!d.rule.custom()) continue;
    // The message is parsed and written out again before it is stored, so spacing in the JSON a
    // handler sends back does not affect the comparison.
    auto received = vesnar::platform::json::read(d.message);
    ASSERT_TRUE(received) << d.message;
    // The kind is part of the key because ids alone can clash across kinds. The basic plan, for
    // example, gives "catalog_entry plans:basic", and the package gives "package package".
    std::string key = std::string(d.target.entity.kind()) + " " + custom::entity_ids(d.target.entity);
    // Handlers take the package object and their target as two arguments, and both can be sent
    // back in a finding on the package entity. Only the package object has a version member at its
    // top level, so that member tells the two apart; without the suffix the second would collide
    // with the first.
    if (received->contains("version")) key += " (package object)";
    // emplace refuses a key that is already there, so a target reported twice fails here instead
    // of silently keeping one of its two messages.
    EXPECT_TRUE(seen.emplace(key, compact(*received)).second) << key;
  }
  // The expected strings are cut out of the same tree that the package object is compared with, so
  // an entity must look the same as a handler's target and inside the package. Layers have no line
  // here and are checked only as part of the package object. The entry "one" of the broken catalog
  // has none either.
  const std::map<std::string, std::string> wanted = {
      {"package package", compact(package_target)},
      {"package package (package object)", compact(expected)},
      {"variable catalog_empty", compact(expected["variables"]["catalog_empty"])},
      {"variable conflict", compact(expected["variables"]["conflict"])},
      {"variable invalid_resolve", compact(expected["variables"]["invalid_resolve"])},
      {"variable numbered", compact(expected["variables"]["numbered"])},
      {"variable rules", compact(expected["variables"]["rules"])},
      {"catalog broken", compact(expected["catalogs"]["broken"])},
      {"catalog empty", compact(expected["catalogs"]["empty"])},
      {"catalog plans", compact(expected["catalogs"]["plans"])},
      {"catalog_entry plans:basic", compact(expected["catalogs"]["plans"]["entries"]["basic"])},
      {"evaluation_context lonely", compact(expected["evaluation_contexts"]["lonely"])},
      {"evaluation_context web", compact(expected["evaluation_contexts"]["web"])},
      {"evaluation_context_sample web:bad", compact(expected["evaluation_contexts"]["web"]["samples"]["bad"])},
      {"evaluation_context_sample web:smoke", compact(expected["evaluation_contexts"]["web"]["samples"]["smoke"])},
  };
  // Map equality also fails on surplus keys, so a new rule in the fixture that sends back another
  // target needs its own line in the map above.
  EXPECT_EQ(seen, wanted);
}

// Handlers may index these maps without checking for them first: a package with nothing but a
// manifest still has all four, empty rather than null or left out.
TEST(CustomLintData, PackageWithoutEntitiesHasEmptyMaps) {
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{pkg.root, {}});
  ASSERT_TRUE(run_context(context, LintStage::Project));
  const Value package = data::registered_lint_package(context);
  // Joining the four texts checks them in one go. A map that came out as null or [] would show up
  // in its place in the result.
  EXPECT_EQ(compact(package["catalogs"]) + compact(package["evaluation_contexts"]) + compact(package["layers"]) +
                compact(package["variables"]),
            "{}{}{}{}");
  // The manifest has no extends key at all, yet the member is there as an empty array, not as an
  // object or null.
  EXPECT_EQ(compact(package["manifest"]["extends"]), "[]");
  EXPECT_EQ(package["version"], 1);
}

// The deepest value the TOML reader accepts (a table nested under
// values.prod 127 levels down) still converts into the handler's Lua
// arguments, inside the package object too.
TEST(CustomLintData, DeepestPackageValueReachesHandlers) {
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  // The dotted key ends up with 129 parts: values, prod and 127 times "a". Each part but the last
  // names a table, and the last one holds the number 1.
  std::string key = "values.prod";
  for (int level = 0; level < 127; ++level) key += ".a";
  // The long key comes after plain top-level keys and before any table header, so TOML reads it
  // from the document root. Under a header such as [resolve] the same key would land inside that
  // table.
  pkg.write("variables/deep.toml", "schema_version = 1\ntype = \"string\"\n" + key + " = 1\n");
  // The handler only reads variable.id and never walks down the value. Both arguments still have
  // to be built before it can run, so its one message shows that the conversion got through.
  pkg.write("lint/deep.lua", R"(
function seen(package, variable) return {{message = "seen " .. variable.id}} end
function register(lint)
  lint:rule({target = "variable=", id = "acme/deep", title = "D", help = "D.", handler = "seen"})
end
)");
  std::string messages;
  for (const auto& d : builtins::lint_to_policy(pkg.root)) {
    // A [values] table draws a project stage finding from the built-in rules, so only policy stage
    // findings are collected.
    if (d.stage == LintStage::Policy) messages += d.rule.as_string() + ": " + d.message + "\n";
  }
  EXPECT_EQ(messages, "acme/deep: seen deep\n");
}

// JSON as deep as the reader accepts reaches handlers inside the package
// object, where a sample's value sits five levels down
// (evaluation_contexts.deep.samples.s.value).
TEST(CustomLintData, DeepestJsonReachesHandlers) {
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  // Each pass wraps the text in one more object: 1 becomes {"a": 1}, then {"a": {"a": 1}}, until
  // the nesting equals the reader's limit.
  std::string sample = "1";
  for (std::size_t level = 0; level < vesnar::platform::json::kMaxNestingDepth; ++level) {
    sample = R"({"a": )" + sample + "}";
  }
  // The file names decide where the handler finds the value: deep.schema.json makes the context
  // "deep", and s.json under deep-samples makes its sample "s".
  pkg.write("model/context/deep.schema.json", "{}");
  pkg.write("model/context/deep-samples/s.json", sample);
  // The loop counts tables until it meets the number in the middle. A sample that the reader
  // refused would arrive as null, which is no table in Lua, and the message would say 0 levels.
  // Counting the package object and the four tables on the way to the value, the conversion has to
  // handle 517 nested tables, more than the reader's own limit.
  pkg.write("lint/deep.lua", R"(
function seen(package)
  local depth, value = 0, package.evaluation_contexts.deep.samples.s.value
  while type(value) == "table" do value, depth = value.a, depth + 1 end
  return {{message = depth .. " levels"}}
end
function register(lint)
  lint:rule({target = "package=", id = "acme/deep", title = "D", help = "D.", handler = "seen"})
end
)");
  std::string messages;
  // Findings of every stage are collected here, unlike in the test above, so a built-in complaint
  // about the deep sample would fail the test too.
  for (const auto& d : builtins::lint_to_policy(pkg.root)) messages += d.rule.as_string() + ": " + d.message + "\n";
  // The 512 is written out, so raising or lowering kMaxNestingDepth means changing this line as
  // well.
  EXPECT_EQ(messages, "acme/deep: 512 levels\n");
}

}  // namespace
