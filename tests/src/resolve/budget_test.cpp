// One evaluation budget per resolution call: every expression a call
// evaluates (rule conditions, query filters and sort keys per hydrated
// entry, the variables read on the way, trace policies and what they
// resolve again) spends from it, while realistic packages stay well inside
// it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/cel/env.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "src/lint/runtime/runtime_fixture.h"
#include "support/costly_resolution.h"
#include "support/reference_graphs.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::resolve;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;

// What every call that runs out of steps fails with, before the place.
constexpr std::string_view kLimitMessage =
    "expression evaluation failed: evaluation step limit of 8,000,000 steps per call reached while ";
const std::uint64_t kBudget = vesnar::platform::cel::EvalLimits{}.max_steps;

// Its cost is set by the context (context_with_numbers).
const std::string kCostly = costly_condition("b < 0");

std::string rules(const std::string& when, int count) {
  std::string out = "default = false\n";
  for (int i = 0; i < count; ++i) out += "\n[[resolve.rule]]\nwhen = \"" + when + "\"\nvalue = true\n";
  return out;
}

RuntimePackage costly_package() {
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n\n[[trace]]\nwhen = \"variables.costly\"\n"},
      {"model/catalogs/items.schema.json", R"({"type":"object"})"},
      {"variables/costly.toml", variable_doc("bool", rules(kCostly, 1))},
      {"variables/costly100.toml", variable_doc("bool", rules(kCostly, 100))},
      {"variables/filtered.toml",
       variable_doc("array<catalog=items>", "method = \"query\"\nfrom = \"items\"\nfilter = \"" + kCostly + "\"\n")},
      {"variables/plain.toml", variable_doc("bool", "default = true\n")},
  };
  std::string reads_all = "false";
  for (int i = 0; i < 20; ++i) {
    const std::string id = "costly_" + std::to_string(i);
    files["variables/" + id + ".toml"] = variable_doc("bool", rules(kCostly, 1));
    reads_all += " || variables." + id;
  }
  files["variables/reads_all.toml"] = variable_doc("bool", rules(reads_all, 1));
  for (int i = 0; i < 20; ++i) files["data/catalogs/items/i" + std::to_string(i) + ".toml"] = "n = 1\n";
  auto package = compile_files(files);
  EXPECT_TRUE(package.has_value()) << package.error().message;
  return std::move(*package);
}

// The steps one resolution of `variable` spends.
std::uint64_t steps_spent(const RuntimePackage& package, const char* variable, const Json& context) {
  ResolutionState state("2024-01-01T00:00:00Z", package, context);
  const auto resolved = resolve_variable_with_state(package, state, variable);
  EXPECT_TRUE(resolved.has_value()) << variable << ": " << resolved.error().message;
  return kBudget - state.budget.steps_left;
}

// Each costly evaluation fits in the budget alone; a call that runs many of
// them fails instead of running each on a budget of its own.
TEST(ResolutionBudget, SharedByEveryEvaluationOfTheCall) {
  const RuntimePackage package = costly_package();
  const Json context = context_with_numbers(300);
  const std::uint64_t one = steps_spent(package, "costly", context);
  ASSERT_GT(one * 20, kBudget);
  ASSERT_LT(one * 4, kBudget);

  struct Case {
    const char* name;
    const char* variable;
  };
  const Case over[] = {
      {"100 costly rules", "costly100"},
      {"a costly filter run for each of 20 entries", "filtered"},
      {"20 costly variables read on the way", "reads_all"},
  };
  for (const Case& c : over) {
    const auto result = resolve_variable_unchecked(package, c.variable, context);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(kLimitMessage)) << c.name << ": " << result.error().message;
  }
}

// A query's filter and sort key read each entry's hydrated view, the
// entries it refers to included; every one of those evaluations spends from
// the call's budget, so a loop over a referred entry that fits once fails
// the call when it runs for each of 20 entries.
TEST(ResolutionBudget, SharedByEvaluationsOverHydratedEntries) {
  const std::string loop = "entry.owner.xs.exists(a, entry.owner.xs.exists(b, b < 0))";
  const auto query = [](const std::string& keys) {
    return variable_doc("array<catalog=owned>", "method = \"query\"\nfrom = \"owned\"\n" + keys);
  };
  std::string xs;
  for (int i = 0; i < 300; ++i) xs += (i ? ", " : "") + std::to_string(i);
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/people.schema.json", R"({"type":"object"})"},
      {"data/catalogs/people/p.toml", "xs = [" + xs + "]\n"},
      {"model/catalogs/owned.schema.json",
       R"({"type":"object","properties":{"owner":{"type":"string","x-vesnar-ref":"catalog=people"}}})"},
      // Only the entry o0 runs the loop.
      {"variables/filtered_once.toml", query("filter = \"entry.id != 'o0' || !" + loop + "\"\n")},
      {"variables/sorted_once.toml", query("sort = \"entry.id != 'o0' || " + loop + " ? 1 : 0\"\n")},
      {"variables/filtered.toml", query("filter = \"!" + loop + "\"\n")},
      {"variables/sorted.toml", query("sort = \"" + loop + " ? 1 : 0\"\n")},
  };
  for (int i = 0; i < 20; ++i) files["data/catalogs/owned/o" + std::to_string(i) + ".toml"] = "owner = \"p\"\n";
  auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const RuntimePackage& package = *compiled;
  const Json context = Json::object();

  for (const char* once : {"filtered_once", "sorted_once"}) {
    const std::uint64_t one = steps_spent(package, once, context);
    EXPECT_GT(one * 20, kBudget) << once;
    EXPECT_LT(one * 4, kBudget) << once;
  }
  for (const char* every : {"filtered", "sorted"}) {
    const auto result = resolve_variable_unchecked(package, every, context);
    ASSERT_FALSE(result.has_value()) << every;
    EXPECT_TRUE(result.error().message.starts_with(kLimitMessage)) << every << ": " << result.error().message;
  }
}

// The trace policies spend from the call's budget too, also when they
// resolve the variable again.
TEST(ResolutionBudget, SharedWithTracePolicies) {
  const RuntimePackage package = costly_package();
  const Json context = context_with_numbers(800);
  ASSERT_GT(steps_spent(package, "costly", context) * 2, kBudget);

  EXPECT_TRUE(resolve_variable_unchecked(package, "costly", context).has_value());
  const auto traced_other = resolve_variable_traced_unchecked(package, "plain", context, false);
  ASSERT_TRUE(traced_other.has_value()) << traced_other.error().message;
  const auto traced = resolve_variable_traced_unchecked(package, "costly", context, false);
  ASSERT_FALSE(traced.has_value());
  EXPECT_TRUE(traced.error().message.starts_with(kLimitMessage)) << traced.error().message;
}

// Running out names the variable whose expression spent the last step, or
// the trace policy, not the variables the failure passed through on its way
// out.
TEST(ResolutionBudget, RunningOutNamesWhereItRanOut) {
  const std::string costly = costly_condition("b < 0");
  auto compiled = compile_files(PackageFiles{
      {"vesnar-package.toml", "schema_version = 1\n\n[[trace]]\nwhen = \"size(context.xs) > 0\"\n\n"
                              "[[trace]]\nwhen = \"" + costly + "\"\n"},
      {"variables/costly.toml", variable_doc("bool", rules(costly, 1))},
      {"variables/reader.toml", variable_doc("bool", rules("variables.costly", 1))},
      {"variables/plain.toml", variable_doc("bool", "default = true\n")},
  });
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const RuntimePackage& package = *compiled;
  // Nine million passes: more than the whole budget.
  const Json context = context_with_numbers(3000);
  const std::string prefix(kLimitMessage);
  const auto plain = resolve_variable_unchecked(package, "reader", context);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, prefix + "resolving variable://costly");
  const auto traced = resolve_variable_traced_unchecked(package, "plain", context, false);
  ASSERT_FALSE(traced.has_value());
  EXPECT_EQ(traced.error().message, prefix + "evaluating trace policy 1");
}

// Queries that force hydrated values far larger than the entries: ten
// entries each referring to three others and, in an array, to the nine
// others; a ring of entries each referring to the next, deeper than views
// may nest. Each call ends with the limit it really reached, named with the
// variable, however the value is forced: its JSON form read back (path),
// an equality of whole entries, `in` and `==` down the ring. A filter whose
// result is such a value is refused as no bool without its form being
// built, and a sort key holding one is named in an error by an excerpt of
// its form, which reads no more than it shows.
TEST(ResolutionBudget, ForcedHydrationsEndWithTheLimitReached) {
  namespace graphs = vesnar::testing::reference_graphs;
  const auto query = [](const std::string& from, const std::string& keys) {
    return variable_doc("array<catalog=" + from + ">", "method = \"query\"\nfrom = \"" + from + "\"\n" + keys);
  };
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"data/catalogs/mesh/seed.toml", "n = 0\n"},
      {"data/catalogs/loop/seed.toml", "n = 0\n"},
      {"variables/path.toml", query("mesh", "filter = \"entry.id == 'm000000' && size(path(entry, '')) > 0\"\n")},
      {"variables/sort_key.toml", query("mesh", "sort = \"entry.id == 'm000000' ? dyn(entry) : dyn(0)\"\n")},
      {"variables/equal.toml", query("mesh", "filter = \"entry.id == 'm000000' && entry.a.a == entry.a.all[1]\"\n")},
      {"variables/ring_in.toml", query("loop", "filter = \"entry.id == 'l000000' && entry in [entry.ahead]\"\n")},
      {"variables/ring_equal.toml", query("loop", "filter = \"entry.id == 'l000000' && entry == entry.ahead\"\n")},
      {"variables/result.toml", query("mesh", "filter = \"entry.id == 'm000000' ? entry : false\"\n")},
  };
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  RuntimePackage& package = *compiled;
  for (const char* catalog : {"mesh", "loop"}) package.catalog_entries.at(catalog).clear();
  graphs::add_mesh(package.catalog_entries, 10);
  graphs::add_loop(package.catalog_entries, 9000);  // past the 8,192 levels views may nest

  const Json context = Json::object();
  // A smaller budget keeps the mesh quick; what it bounds is the same.
  const vesnar::platform::cel::EvalLimits limits{.max_steps = 400'000, .max_built_bytes = 4 << 20};
  for (const char* variable : {"path", "equal", "ring_in", "ring_equal"}) {
    ResolutionState state("2024-01-01T00:00:00Z", package, context);
    if (!std::string_view(variable).starts_with("ring")) state.budget = vesnar::platform::cel::EvalBudget(limits, "call");
    const auto result = resolve_variable_with_state(package, state, variable);
    ASSERT_FALSE(result.has_value()) << variable;
    ASSERT_FALSE(state.budget.exhausted.empty()) << variable << ": " << result.error().message;
    EXPECT_EQ(result.error().message, "expression evaluation failed: " + state.budget.exhausted +
                                          " while resolving variable://" + variable);
    if (std::string_view(variable).starts_with("ring")) {
      EXPECT_EQ(state.budget.exhausted, "catalog entry hydration nests values deeper than the limit of 8,192 levels");
    }
  }
  ResolutionState state("2024-01-01T00:00:00Z", package, context);
  state.budget = vesnar::platform::cel::EvalBudget(limits, "call");
  const auto result = resolve_variable_with_state(package, state, "result");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "expression did not evaluate to bool: entry.id == 'm000000' ? entry : false");
  EXPECT_TRUE(state.budget.exhausted.empty());
  EXPECT_LT(limits.max_steps - state.budget.steps_left, 1000u);

  ResolutionState sorting("2024-01-01T00:00:00Z", package, context);
  sorting.budget = vesnar::platform::cel::EvalBudget(limits, "call");
  const auto sorted = resolve_variable_with_state(package, sorting, "sort_key");
  ASSERT_FALSE(sorted.has_value());
  EXPECT_TRUE(sorted.error().message.starts_with(
      R"(query sort keys are not comparable for variable sort_key: {"a":{"a":{"a":{"a":)"))
      << sorted.error().message;
  EXPECT_TRUE(sorted.error().message.ends_with("... and 0")) << sorted.error().message;
  EXPECT_TRUE(sorting.budget.exhausted.empty());
  EXPECT_LT(limits.max_steps - sorting.budget.steps_left, 20'000u);
}

// Sort keys that are one shared text, a team's name read through each of
// its people: sorting compares those texts as often as the sort compares
// keys, charged by the bytes compared, so a name of 64 KiB shared by 300
// people spends the budget while a short one, or the same long name
// sorting a handful of people, costs next to nothing.
TEST(ResolutionBudget, SortingSharedLongKeysIsCharged) {
  namespace graphs = vesnar::testing::reference_graphs;
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"data/catalogs/people/seed.toml", "n = 0\n"},
      {"data/catalogs/teams/seed.toml", "n = 0\n"},
      {"variables/by_team.toml",
       variable_doc("array<catalog=people>", "method = \"query\"\nfrom = \"people\"\nsort = \"entry.team.name\"\n")},
  };
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  const auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  struct Case {
    int people;
    std::size_t name_bytes;
    bool fits;
  };
  const Case cases[] = {{300, 16, true}, {4, 64 << 10, true}, {300, 64 << 10, false}};
  const vesnar::platform::cel::EvalLimits limits{.max_steps = 400'000};
  const Json context = Json::object();
  for (const Case& c : cases) {
    RuntimePackage package = *compiled;
    for (const char* catalog : {"people", "teams"}) package.catalog_entries.at(catalog).clear();
    graphs::add_people_and_teams(package.catalog_entries, c.people, 1);
    package.catalog_entries["teams"][graphs::key('t', 0)]["name"] = std::string(c.name_bytes, 'n');
    ResolutionState state("2024-01-01T00:00:00Z", package, context);
    state.budget = vesnar::platform::cel::EvalBudget(limits, "call");
    const auto result = resolve_variable_with_state(package, state, "by_team");
    const std::string name = std::to_string(c.people) + " people, " + std::to_string(c.name_bytes) + " bytes";
    ASSERT_EQ(result.has_value(), c.fits) << name;
    if (c.fits) {
      EXPECT_LT(limits.max_steps - state.budget.steps_left, 100'000u) << name;
      continue;
    }
    EXPECT_EQ(result.error().message,
              "expression evaluation failed: evaluation step limit of 400,000 steps per call reached while "
              "resolving variable://by_team")
        << name;
  }
}

// What real packages do fits with room to spare: many plain rules, a long
// chain of variables, and filters running a small comprehension, or
// building a small list, for each of 10,000 entries (put into the model
// directly).
TEST(ResolutionBudget, RealisticCallsFitWithRoomToSpare) {
  PackageFiles files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/tagged.schema.json", R"({"type":"object"})"},
      {"data/catalogs/tagged/seed.toml", "tags = []\n"},
      {"variables/tagged.toml",
       variable_doc("array<catalog=tagged>",
                    "method = \"query\"\nfrom = \"tagged\"\nfilter = \"entry.tags.exists(t, t == context.tag)\"\n"
                    "sort = \"entry.rank\"\n")},
      {"variables/built.toml",
       variable_doc("array<catalog=tagged>", "method = \"query\"\nfrom = \"tagged\"\n"
                                             "filter = \"context.tag + '!' in entry.tags.map(t, t + '!')\"\n")},
  };
  std::string plain_rules = "default = \"none\"\n";
  for (int i = 0; i < 200; ++i) {
    plain_rules += "\n[[resolve.rule]]\nwhen = \"context.tier == 't" + std::to_string(i) + "' && context.age >= 18\"\n"
                   "value = \"r" + std::to_string(i) + "\"\n";
  }
  files["variables/plain_rules.toml"] = variable_doc("string", plain_rules);
  constexpr int kChain = 200;
  for (int i = 0; i < kChain; ++i) {
    files["variables/chain_" + std::to_string(i) + ".toml"] =
        variable_doc("int", "default = " + std::to_string(i) + "\n\n[[resolve.rule]]\nwhen = \"variables.chain_" +
                                std::to_string(i + 1) + " > 1000\"\nvalue = 0\n");
  }
  files["variables/chain_" + std::to_string(kChain) + ".toml"] = variable_doc("int", "default = 1\n");
  auto compiled = compile_files(files);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  RuntimePackage& package = *compiled;
  package.catalog_entries.at("tagged") = tagged_entries(10'000);

  const Json context = vesnar::platform::json::read(R"({"tier":"gold","age":30,"tag":"k999"})").value();
  struct Case {
    const char* variable;
    std::size_t matches;  // entries the query returns
  };
  const std::uint64_t bytes = vesnar::platform::cel::EvalLimits{}.max_built_bytes;
  for (const Case& c : {Case{"plain_rules", 0}, Case{"chain_0", 0}, Case{"tagged", 100}, Case{"built", 100}}) {
    ResolutionState state("2024-01-01T00:00:00Z", package, context);
    const auto resolved = resolve_variable_with_state(package, state, c.variable);
    ASSERT_TRUE(resolved.has_value()) << c.variable << ": " << resolved.error().message;
    if (c.matches > 0) {
      EXPECT_EQ(resolved->value.json().size(), c.matches) << c.variable;
    }
    EXPECT_LT((kBudget - state.budget.steps_left) * 4, kBudget) << c.variable;
    EXPECT_LT((bytes - state.budget.built_bytes_left) * 4, bytes) << c.variable;
  }
}

}  // namespace
