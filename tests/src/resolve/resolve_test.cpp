// Resolution by rules, the resolver of one call (memo, cycles, depth, lists)
// and the traced entry point with trace policies.
#include <gtest/gtest.h>

#include <string>

#include "expression/expression.h"
#include "model/model.h"
#include "predicate/predicate.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "src/lint/runtime/runtime_fixture.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::resolve;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;
using vesnar::model::VariableResolutionSource;

// Takes literals that are known to parse: the result is unwrapped with value(), so there is no
// branch for malformed text.
Json json(const char* text) { return vesnar::platform::json::read(text).value(); }

std::string compact(const Json& value) { return vesnar::platform::json::write_compact(value); }

RuntimePackage compiled(const PackageFiles& files) {
  auto package = compile_files(files);
  // GoogleTest evaluates the streamed message only when the check fails, so error() is read only
  // when there is an error to show.
  EXPECT_TRUE(package.has_value()) << package.error().message;
  return std::move(*package);
}

// The condition is put between double quotes, so string literals inside it need single quotes. The
// value is pasted in as raw TOML: a string result brings its own quotes ("\"r1\""), a number does
// not ("1"). The text opens a new table, so a variable's default has to come before its first
// rule, or TOML would read it as a key of that rule. Rules are tried in the order they are
// appended.
std::string rule(const std::string& when, const std::string& value) {
  return "\n[[resolve.rule]]\nwhen = \"" + when + "\"\nvalue = " + value + "\n";
}

// Adds variables to the shared base package. Names used by the tests but not written here, such as
// plan and the countries list, come from those base files. Unknown lists and reference cycles
// still compile, so their errors appear only when a variable is resolved.
PackageFiles rules_files() {
  auto files = runtime_base_files();
  // With age 50 the first condition is false and the second gives r1, so boom is never read. With
  // age 5 both comparisons are false, the third rule reads boom, and boom's own failure ends the
  // resolution of pick.
  files["variables/pick.toml"] = variable_doc(
      "string", "default = \"d\"\n" + rule("context.age > 100", "\"r0\"") + rule("context.age > 10", "\"r1\"") +
                    rule("variables.boom == 1", "\"r2\""));
  files["variables/boom.toml"] = variable_doc("int", "default = 1\n" + rule("context.missing == 1", "2"));
  // Both conditions read base, whose value is 7: 7 == 5 is false, 7 == 7 is true, so the result is
  // 2.
  files["variables/twice.toml"] =
      variable_doc("int", "default = 0\n" + rule("variables.base == 5", "1") + rule("variables.base == 7", "2"));
  files["variables/base.toml"] = variable_doc("int", "default = 7\n");
  files["variables/self.toml"] = variable_doc("int", "default = 0\n" + rule("variables.self == 1", "1"));
  // Starting at ping, the rule sends the resolver to pong, then to ping, then to pong again. The
  // starting variable is resolved directly and not entered through the resolver, so pong is the
  // first one found already in progress and the error names it.
  files["variables/ping.toml"] = variable_doc("int", "default = 0\n" + rule("variables.pong == 1", "1"));
  files["variables/pong.toml"] = variable_doc("int", "default = 0\n" + rule("variables.ping == 1", "1"));
  // The condition is a bare context value. With tier "x" it yields a string, which is rejected and
  // not treated as true.
  files["variables/text.toml"] = variable_doc("int", "default = 0\n" + rule("context.tier", "1"));
  files["variables/listed.toml"] = variable_doc("bool", "default = false\n" + rule("context.tier in lists.countries", "true"));
  files["variables/unlisted.toml"] = variable_doc("bool", "default = false\n" + rule("context.tier in lists.nope", "true"));
  files["variables/bare.toml"] = variable_doc("int", "default = 5\n");
  return files;
}

// A row sets either value or message and leaves the other null. The table loop picks its branch by
// value alone.
struct ResolveCase {
  const char* name;
  const char* variable;
  const char* context;
  const char* value;    // compact JSON; null when the call fails
  const char* message;  // the failure
};

TEST(ResolveRules, Table) {
  const RuntimePackage package = compiled(rules_files());
  const ResolveCase cases[] = {
      {"no rules: default", "bare", "{}", "5", nullptr},
      {"first match wins; later rules never run", "pick", R"({"age":50})", R"("r1")", nullptr},
      {"no match: default", "listed", R"({"tier":"es"})", "false", nullptr},
      {"a later rule reads a failing variable", "pick", R"({"age":5})", nullptr,
       "the expression reads context.missing, which the given context does not carry"},
      {"evaluation error ends the call", "boom", "{}", nullptr,
       "the expression reads context.missing, which the given context does not carry"},
      {"non-boolean condition", "text", R"({"tier":"x"})", nullptr, "expression did not evaluate to bool: context.tier"},
      {"a variable read twice", "twice", "{}", "2", nullptr},
      {"self reference", "self", "{}", nullptr, "variable reference cycle detected at variable://self"},
      {"a -> b -> a names b", "ping", "{}", nullptr, "variable reference cycle detected at variable://pong"},
      {"list members", "listed", R"({"tier":"fr"})", "true", nullptr},
      {"unknown list", "unlisted", R"({"tier":"fr"})", nullptr, "expression references unknown list: nope"},
      {"unknown variable", "nope", "{}", nullptr, "variable not found: variable://nope"},
      {"catalog value without id", "plan", R"({"age":40})", R"({"name":"Pro","rank":3})", nullptr},
  };
  // The ASSERT checks leave the whole test at the first row with the wrong outcome, so later rows
  // do not run. A wrong value or message is reported and the loop goes on.
  for (const auto& c : cases) {
    // No state is passed in, so a row cannot depend on what an earlier row resolved.
    const auto result = resolve_variable_unchecked(package, c.variable, json(c.context));
    if (c.value != nullptr) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->id, c.variable) << c.name;
      // The comparison is on JSON text, so an expected string includes its quotes: "r1" with them,
      // 5 without.
      EXPECT_EQ(compact(result->value.json()), c.value) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << ": " << compact(result->value.json());
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST(ResolveRules, TraceOfRulesTried) {
  const RuntimePackage package = compiled(rules_files());
  const Json context = json(R"({"age":50})");
  ResolutionState state("2024-01-01T00:00:00Z", package, context);
  const auto trace = resolve_variable_trace_with_state(package, state, "pick");
  ASSERT_TRUE(trace.has_value()) << trace.error().message;
  // The expected text is parsed and written again, which drops its line breaks and indentation
  // before the two strings are compared. The rules list stops at the matching rule, and the
  // default is reported although a rule won.
  EXPECT_EQ(compact(vesnar::model::to_json(*trace)),
            compact(json(R"({"default_source":{"kind":"literal"},"default_value":"d",
              "resolution":{"id":"pick","source":{"kind":"literal"},"value":"r1"},
              "rules":[{"condition":"context.age > 100","index":0,"matched":false,"source":{"kind":"literal"},"value":"r0"},
                       {"condition":"context.age > 10","index":1,"matched":true,"source":{"kind":"literal"},"value":"r1"}]})")));
  // r2 was not evaluated: the variable it reads was never resolved.
  EXPECT_TRUE(state.memo.empty());

  // Same state and same age of 50. The sources now name a catalog and an entry, where pick had
  // literals, and the default value is the entry's object without an id.
  const auto plan = resolve_variable_trace_with_state(package, state, "plan");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->resolution.source, VariableResolutionSource::catalog("plans", "pro"));
  EXPECT_EQ(plan->default_source, VariableResolutionSource::catalog("plans", "basic"));
  EXPECT_EQ(compact(plan->default_value), R"({"name":"Basic","rank":1})");
  EXPECT_EQ(plan->rules.at(0).source, VariableResolutionSource::catalog("plans", "pro"));
}

TEST(ResolveRules, StateMemoisesOnlyVariablesReachedThroughTheResolver) {
  const RuntimePackage package = compiled(rules_files());
  const Json context = json("{}");
  ResolutionState state("2024-01-01T00:00:00Z", package, context);
  // twice is resolved directly and stays out of the memo. base is reached through the resolver and
  // is stored once, although two rules read it.
  ASSERT_TRUE(resolve_variable_with_state(package, state, "twice").has_value());
  ASSERT_EQ(state.memo.size(), 1u);
  EXPECT_EQ(compact(state.memo.at("base")), "7");
  EXPECT_TRUE(state.in_progress.empty());

  // A failure memoises nothing and leaves nothing in progress.
  ASSERT_FALSE(resolve_variable_with_state(package, state, "ping").has_value());
  // An entry left behind here would make a later read of that variable through the same state look
  // like a cycle.
  EXPECT_TRUE(state.in_progress.empty());
  EXPECT_FALSE(state.memo.contains("pong"));
}

// The fixed time has to pass through two levels: outer gives 1 only if inner gives 1, and inner
// gives 1 only if env.now equals the state's time.
TEST(ResolveRules, EveryExpressionOfACallSeesTheStateTime) {
  auto files = runtime_base_files();
  files["variables/outer.toml"] = variable_doc("int", "default = 0\n" + rule("variables.inner == 1", "1"));
  files["variables/inner.toml"] =
      variable_doc("int", "default = 0\n" + rule("env.now == '2020-02-02T00:00:00Z'", "1"));
  const RuntimePackage package = compiled(files);
  const Json context = json("{}");
  ResolutionState state("2020-02-02T00:00:00Z", package, context);
  const auto outer = resolve_variable_with_state(package, state, "outer");
  ASSERT_TRUE(outer.has_value()) << outer.error().message;
  EXPECT_EQ(compact(outer->value.json()), "1");
  // A fresh call reads the clock instead.
  EXPECT_EQ(compact(resolve_variable_unchecked(package, "outer", json("{}"))->value.json()), "0");
}

// Without a given time, now_for returns an empty string for an expression that does not use env,
// both before and after the clock has been read. The first expression that uses env fixes the time
// for the rest of the state's life.
TEST(ResolveRules, TheClockIsReadOnceAndOnlyForExpressionsThatSeeEnv) {
  const auto sees_env = vesnar::expression::Expression::parse("env.now != ''").value();
  const auto sees_context = vesnar::expression::Expression::parse("context.a == 1").value();
  const RuntimePackage package = compiled(runtime_base_files());
  const Json context = json("{}");
  ResolutionState state(std::nullopt, package, context);
  EXPECT_EQ(state.now_for(sees_context), "");
  // Kept as a separate string, so the next call is compared with the text of the first reading.
  const std::string now(state.now_for(sees_env));
  EXPECT_TRUE(vesnar::predicate::parse_rfc3339_timestamp(now).has_value()) << now;
  EXPECT_EQ(state.now_for(sees_env), now);
  EXPECT_EQ(state.now_for(sees_context), "");
  ResolutionState fixed("2020-02-02T00:00:00Z", package, context);
  EXPECT_EQ(fixed.now_for(sees_env), "2020-02-02T00:00:00Z");
}

// ---------------------------------------------------------------------------
// Chains of variables, each reading the next: deep but legal chains resolve,
// deeper ones fail naming the variable one step past the limit.

PackageFiles chain_files(std::size_t length) {
  // Starts from a bare manifest, so the package holds nothing but the chain.
  PackageFiles files{{"vesnar-package.toml", "schema_version = 1\n"}};
  for (std::size_t i = 0; i < length; ++i) {
    const std::string id = "v" + std::to_string(i);
    // Each variable gives 1 only if the next one does, and only the last has 1 as its default. For
    // length 3, v0 reads v1, v1 reads v2, and v2 is 1. A result of 1 at v0 therefore shows that
    // the chain was followed to its end.
    files["variables/" + id + ".toml"] =
        i + 1 < length ? variable_doc("int", "default = 0\n" + rule("variables.v" + std::to_string(i + 1) + " == 1", "1"))
                       : variable_doc("int", "default = 1\n");
  }
  return files;
}

TEST(ResolveRules, ReferenceChainDepthLimit) {
  // v0 is resolved directly; v1..v256 are the 256 nested through the resolver.
  const RuntimePackage legal = compiled(chain_files(kMaxVariableReferenceDepth + 1));
  const auto ok = resolve_variable_unchecked(legal, "v0", json("{}"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(compact(ok->value.json()), "1");

  // One variable more: 258 in all, v0 to v257. v257 would be the 257th nested one, so the error
  // names it.
  const RuntimePackage deeper = compiled(chain_files(kMaxVariableReferenceDepth + 2));
  const auto refused = resolve_variable_unchecked(deeper, "v0", json("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "variable reference chain is deeper than the limit of 256 variables at variable://v257");
  // Entering the chain further down leaves room again.
  EXPECT_TRUE(resolve_variable_unchecked(deeper, "v1", json("{}")).has_value());
}

// ---------------------------------------------------------------------------
// Conversions

TEST(RawEntryWithId, SetsIdOnObjectsOnly) {
  const vesnar::lint::runtime::CatalogEntries entries{
      {"a", json(R"({"id":"other","x":1})")}, {"n", json("4")}, {"b", json(R"({"y":2})")}};
  // The key of the entry wins over an id already in the object, so "other" becomes "a".
  EXPECT_EQ(compact(raw_entry_with_id(entries, "a")), R"({"id":"a","x":1})");
  EXPECT_EQ(compact(raw_entry_with_id(entries, "b")), R"({"id":"b","y":2})");
  EXPECT_EQ(compact(raw_entry_with_id(entries, "n")), "4");
  // An unknown key gives JSON null and not an error.
  EXPECT_EQ(compact(raw_entry_with_id(entries, "zz")), "null");
}

// ---------------------------------------------------------------------------
// Traced resolution and trace policies

PackageFiles policy_files(const std::string& policies) {
  auto files = rules_files();
  // Replaces the base manifest. The policies go after schema_version because a plain key after a
  // [[trace]] header would belong to that policy.
  files["vesnar-package.toml"] = "schema_version = 1\n" + policies;
  return files;
}

std::string policy(const std::string& when) { return "\n[[trace]]\nwhen = \"" + when + "\"\n"; }

TEST(ResolveTraced, PoliciesAndForce) {
  // Policy 0 matches only while bare is being resolved, policy 1 matches for every variable, and
  // policy 2 never matches.
  const RuntimePackage package =
      compiled(policy_files(policy("env.resolving.variable == 'bare'") + policy("true") + policy("false")));
  const auto bare = resolve_variable_traced_unchecked(package, "bare", json("{}"), false);
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_EQ(compact(bare->resolution.value.json()), "5");
  ASSERT_TRUE(bare->trace.has_value());
  EXPECT_EQ(bare->trace->matched_policies, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(compact(bare->trace->trace.resolution.value.json()), "5");
  EXPECT_FALSE(bare->trace->trace.provenance.has_value());
  EXPECT_FALSE(bare->trace->trace.allocation.has_value());

  const auto base = resolve_variable_traced_unchecked(package, "base", json("{}"), false);
  ASSERT_TRUE(base.has_value());
  // The numbers are positions in the manifest: policy 1 is still reported as 1 when policy 0 does
  // not match.
  EXPECT_EQ(base->trace->matched_policies, (std::vector<std::size_t>{1}));
}

TEST(ResolveTraced, WithoutPolicies) {
  const RuntimePackage package = compiled(rules_files());
  const auto plain = resolve_variable_traced_unchecked(package, "bare", json("{}"), false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->trace.has_value());
  // Forcing yields a trace even when no policy asks for one, and the empty list shows that none
  // matched.
  const auto forced = resolve_variable_traced_unchecked(package, "bare", json("{}"), true);
  ASSERT_TRUE(forced->trace.has_value());
  EXPECT_TRUE(forced->trace->matched_policies.empty());
}

TEST(ResolveTraced, PolicyFailuresFailTheCall) {
  // The first policy matches and the trace is forced, yet the non-boolean second policy still
  // fails the whole call. A matching policy does not stop the later ones from being evaluated.
  const auto number = compiled(policy_files(policy("true") + policy("1")));
  EXPECT_EQ(resolve_variable_traced_unchecked(number, "bare", json("{}"), true).error().message,
            "trace policy did not evaluate to bool: 1");
  // A policy reading a variable reuses the call's state: the variable being
  // resolved is resolved again through the resolver, so a policy reading the
  // resolved variable sees its value.
  const auto reads = compiled(policy_files(policy("variables.base == 7 && variables.bare == 5")));
  const auto traced = resolve_variable_traced_unchecked(reads, "bare", json("{}"), false);
  ASSERT_TRUE(traced.has_value()) << traced.error().message;
  EXPECT_EQ(traced->trace->matched_policies, (std::vector<std::size_t>{0}));
  // A failing resolution evaluates no policy and returns its own error.
  EXPECT_EQ(resolve_variable_traced_unchecked(number, "self", json("{}"), true).error().message,
            "variable reference cycle detected at variable://self");
}

}  // namespace
