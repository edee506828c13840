// One expression evaluated over many entries with an EntryEvaluator gives,
// entry by entry, what a separate cel_evaluate_value call gives, whether the
// entry is converted per evaluation or once up front; the resolver is asked
// once per evaluator instead of once per entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expression/expression.h"
#include "fake_resolver.h"
#include "platform/cel/cel.h"

namespace vesnar::expression {
namespace {

namespace cel = platform::cel;
using platform::json::Value;

constexpr std::string_view kNow = "2024-05-06T07:08:09Z";

Value json(std::string_view text) { return platform::json::read(text).value(); }

std::string shown(const error::Result<cel::Value>& result) {
  if (!result) return "error: " + result.error().message;
  auto out = cel::to_json(*result);
  return out ? platform::json::write_compact(*out) : "not json";
}

testing::FakeResolver resolver() {
  testing::FakeResolver r;
  r.variables["limit"] = Value(5);
  r.lists["allowed"] = json(R"(["de","fr"])");
  return r;
}

TEST(EntryEvaluator, SameResultsAsSeparateEvaluations) {
  const Value context = json(R"({"country":"de","tag":"b","deep":{"x":[1,{"y":true}]}})");
  const std::vector<Value> entries = {
      json(R"({"id":"a","rank":2,"region":"de","tags":["a","b"]})"),
      json(R"({"id":"b","rank":7,"region":"fr","tags":[],"extra":{"k":1}})"),
      json(R"({"id":"c","rank":3.5,"region":"de"})"),
      json(R"({"id":"d"})"),
      json("4"),
  };
  const char* sources[] = {
      "entry.rank > 2 && entry.region == context.country",
      "has(entry.extra)",
      "entry.tags.exists(t, t == context.tag)",
      "variables.limit > entry.rank",
      "entry",
      "context.missing == entry.rank",
      "entry.rank / 0",
      "env.now + ':' + entry.id",
      "lists.allowed.exists(x, x == entry.region)",
      "context.deep.x[1].y && entry.id != 'c'",
      "1 + 1",
  };
  for (const char* source : sources) {
    const Expression e = Expression::parse(source).value();
    auto separate = resolver();
    auto per_entry = resolver();
    auto converted = resolver();
    eval::EntryEvaluator one(e.program, *e.references, context, kNow, nullptr, per_entry);
    eval::EntryEvaluator two(e.program, *e.references, context, kNow, nullptr, converted);
    for (const auto& entry : entries) {
      const std::string expected =
          shown(eval::cel_evaluate_value(e.program, *e.references, context, &entry, kNow, nullptr, separate));
      EXPECT_EQ(shown(one.evaluate(&entry)), expected) << source << " over " << platform::json::write_compact(entry);
      EXPECT_EQ(shown(two.evaluate_converted(eval::to_cel(entry).value())), expected)
          << source << " over " << platform::json::write_compact(entry);
    }
    // The resolver was asked once per id by each evaluator.
    const std::size_t ids = e.references->variable_ids.size() + e.references->list_ids.size();
    EXPECT_EQ(per_entry.calls.size(), ids) << source;
    EXPECT_EQ(converted.calls.size(), ids) << source;
    EXPECT_EQ(separate.calls.size(), ids * entries.size()) << source;
  }
}

TEST(EntryEvaluator, ResolverFailureIsTheFirstEvaluationsError) {
  const Expression e = Expression::parse("variables.nope == entry.rank").value();
  auto r = resolver();
  const Value context = json("{}");
  eval::EntryEvaluator evaluator(e.program, *e.references, context, kNow, nullptr, r);
  const Value entry = json(R"({"rank":1})");
  EXPECT_EQ(shown(evaluator.evaluate(&entry)), "error: unknown variable nope");
}

TEST(EntryEvaluator, JsonResults) {
  const Expression e = Expression::parse("entry.rank * 2u").value();
  auto r = resolver();
  const Value context = json("{}");
  eval::EntryEvaluator evaluator(e.program, *e.references, context, kNow, nullptr, r);
  const Value entry = json(R"({"rank":4})");
  EXPECT_EQ(platform::json::write_compact(evaluator.evaluate_json(&entry).value()), "8");
  const cel::Value converted = eval::to_cel(entry).value();
  EXPECT_EQ(platform::json::write_compact(evaluator.evaluate_json(nullptr, &converted).value()), "8");
}

// A resolver lending one budget to every evaluation.
class BudgetedResolver : public testing::FakeResolver {
 public:
  cel::EvalBudget budget{cel::EvalLimits{}};
  cel::EvalBudget* evaluation_budget() override { return &budget; }
};

// Given the values at its paths, an expression that reads its entry through
// paths alone gives what it gives over the entry, for the same steps: a
// path compared with a literal is compared without running the program,
// numbers across kinds and texts long enough to cost steps of their own
// included.
TEST(EntryEvaluator, EntryPathsGiveWhatTheEntryGives) {
  const std::string long_text(80, 'a');
  const std::vector<Value> entries = {
      json(R"({"tier":"gold","n":7,"x":7.0,"ok":true,"nul":null,"tags":["a"],"team":{"name":"core"}})"),
      json(R"({"tier":"silver","n":-7,"x":0.5,"ok":false,"nul":1,"tags":[],"team":{"name":7}})"),
      Value{{"tier", long_text}, {"n", 7u}, {"x", 7}, {"ok", "true"}, {"nul", nullptr}, {"tags", "a"}, {"team", {{"name", long_text}}}},
      json(R"({"n":3,"team":{"name":"core"}})"),
  };
  const std::string sources[] = {
      "entry.tier == 'gold'", "'gold' != entry.tier", "entry.n == 7", "entry.n == 7.0", "entry.x == 7u",
      "entry.ok == true", "entry.nul == null", "entry.tier == '" + long_text + "'",
      "entry.team.name != '" + long_text.substr(1) + "b'", "entry.tags == ['a']", "entry.team.name == 'core'",
      "entry.tier == 1", "entry.n > 3 && entry.tier != 'x'",
      // A member's presence is a path of its own, whose value is the test's.
      "has(entry.tier) && entry.tier == 'gold'", "!has(entry.tier) || entry.n == 7", "has(entry.tier) == true",
      "has(entry.tier) ? entry.tier == 'gold' : entry.x > 3.0",
      "has(entry.team) && has(entry.team.name) && entry.team.name == 'core'", "has(entry.id)",
      // A presence test beside a comparison under && decides it when false.
      "entry.tier != 'gold' && has(entry.tier)", "has(entry.n) && entry.tier == 'gold'",
      "has(entry.nothing) && entry.tier == 'gold'", "has(entry.tier) && entry.tags == ['a']",
      "has(entry.x) && entry.nul == null", "has(entry.tier) || entry.tier == 'gold'",
      "has(entry.tier) && entry.tier == '" + long_text + "'",
  };
  for (const std::string& source : sources) {
    const Expression e = Expression::parse(source).value();
    for (const auto& entry : entries) {
      const cel::Value converted = eval::to_cel(entry).value();
      BudgetedResolver by_paths;
      BudgetedResolver whole;
      eval::EntryEvaluator paths(e.program, *e.references, Value::object(), kNow, nullptr, by_paths);
      eval::EntryEvaluator plain(e.program, *e.references, Value::object(), kNow, nullptr, whole);
      // The first evaluation makes the evaluator ready: then it knows its paths.
      (void)paths.evaluate_converted(converted);
      (void)plain.evaluate_converted(converted);
      ASSERT_FALSE(paths.entry_paths().empty()) << source;
      // The values a reader gives; a missing member on a path sends the
      // reader to the entry itself.
      std::vector<cel::Value> values;
      bool missing = false;
      for (const auto& path : paths.entry_paths()) {
        const Value* at = &entry;
        for (const std::string& name : path.names.first(path.names.size() - 1)) at = &at->at(name);
        const auto found = at->find(path.names.back());
        if (path.presence) {
          values.push_back(cel::Value::boolean(found != at->end()));
        } else if (found == at->end()) {
          missing = true;
        } else {
          values.push_back(eval::to_cel(*found).value());
        }
      }
      if (missing) continue;
      const std::uint64_t paths_left = by_paths.budget.steps_left;
      const std::uint64_t plain_left = whole.budget.steps_left;
      const std::string where = source + " over " + platform::json::write_compact(entry);
      const std::string want = shown(plain.evaluate_converted(converted));
      const std::uint64_t want_steps = plain_left - whole.budget.steps_left;
      EXPECT_EQ(shown(paths.evaluate_entry_paths(values)), want) << where;
      EXPECT_EQ(paths_left - by_paths.budget.steps_left, want_steps) << where;
      // A text at the one path, compared where it lies: the same answer for
      // the same steps, or nothing charged and the program left to run.
      if (values.size() == 1 && values.front().kind() == cel::Kind::String) {
        const std::uint64_t text_left = by_paths.budget.steps_left;
        if (const auto outcome = paths.compare_entry_text(values.front().as_string())) {
          EXPECT_EQ(shown(cel::Value::boolean(*outcome)), want) << where;
          EXPECT_EQ(text_left - by_paths.budget.steps_left, want_steps) << where;
        } else {
          EXPECT_EQ(by_paths.budget.steps_left, text_left) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesnar::expression
