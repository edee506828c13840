// Boolean evaluation of package expressions. The figure to watch is
// BM_EvaluateBoolThreeClauseRule: a rule reading two context paths and one
// variable through a resolver, evaluated against a realistic context.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "expression/expression.h"
#include "platform/json/json.h"

namespace {

using vesnar::expression::Expression;
using vesnar::expression::RefResolver;
using Json = vesnar::platform::json::Value;

// Answers the variable reads of an expression from a plain map, so the timings hold a lookup and a
// copy of the value but no package resolution. An id not in the map is an error, not a null.
class MapResolver : public RefResolver {
 public:
  // The transparent comparator lets find take the string_view as it is, without building a
  // std::string for each lookup.
  std::map<std::string, Json, std::less<>> variables;
  vesnar::error::Result<Json> variable_value(std::string_view id) override {
    auto it = variables.find(id);
    if (it == variables.end()) return vesnar::error::fail("unknown variable");
    return it->second;
  }
  vesnar::error::Result<Json> list_members(std::string_view) override { return Json::array(); }
};

// Parsed on the first call and shared by reference afterwards; run makes that call before its
// loop, so reading the JSON is not timed.
const Json& sample_context() {
  static const Json context = vesnar::platform::json::read(R"({
    "user": {"id": "u-123", "tier": "gold", "email": "a@example.com", "groups": ["a", "b", "c"]},
    "age": 30,
    "country": "de",
    "device": {"os": "linux", "version": "6.1.0"},
    "request": {"ip": "10.1.2.3", "path": "/api/v1/items"}
  })").value();
  return context;
}

// Parses the source and fills the resolver once, so the loop times evaluate_bool alone. The
// timestamp is a fixed string, which gives every iteration the same input.
void run(benchmark::State& state, const char* source) {
  const Expression expression = Expression::parse(source).value();
  MapResolver resolver;
  resolver.variables.emplace("beta_enabled", Json(true));
  const Json& context = sample_context();
  for (auto _ : state) {
    auto result = expression.evaluate_bool(context, nullptr, "2024-05-06T07:08:09Z", resolver);
    benchmark::DoNotOptimize(result);
  }
}

void BM_EvaluateBoolThreeClauseRule(benchmark::State& state) {
  // All three clauses hold for the sample (tier gold, 30 >= 18, beta_enabled true), so no false
  // operand can cut the evaluation short.
  run(state, "context.user.tier == 'gold' && context.age >= 18 && variables.beta_enabled");
}
BENCHMARK(BM_EvaluateBoolThreeClauseRule);

// The whole context is converted when the expression uses it as a value.
void BM_EvaluateBoolWholeContext(benchmark::State& state) {
  // The sample has five top-level keys, so 5 > 3 holds and the later clauses still count.
  run(state, "size(context) > 3 && context.age >= 18 && variables.beta_enabled");
}
BENCHMARK(BM_EvaluateBoolWholeContext);

void BM_EvaluateBoolAddedFunctions(benchmark::State& state) {
  run(state, "cidr(context.request.ip, '10.0.0.0/8') && glob(context.request.path, '/api/*') && "
             "semver(context.device.version, '>=6')");
}
BENCHMARK(BM_EvaluateBoolAddedFunctions);

// Here the parse is inside the loop, the step that run keeps out of its timings.
void BM_ParseExpression(benchmark::State& state) {
  for (auto _ : state) {
    auto e = Expression::parse("context.user.tier == 'gold' && context.age >= 18 && variables.beta_enabled");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ParseExpression);

}  // namespace

BENCHMARK_MAIN();
