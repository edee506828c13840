/*
 * Pins the scalar types that parsing infers for the context paths of an expression. A table pairs
 * source texts with the constraints they must give; a helper parses each text and hands back what
 * was inferred, and the two are compared as whole values, so an extra path or type fails a case
 * just as a missing one does. A second test pins the labels of the types and their order.
 */
#include "expression/expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesnar::expression {
namespace {

using T = ContextScalarType;
using Constraints = ContextConstraints;

Constraints constraints_of(const std::string& source) {
  auto e = Expression::parse(source);
  EXPECT_TRUE(e.has_value()) << source;
  // EXPECT_TRUE records a failure but lets the function go on, so an empty result must not be
  // dereferenced here. The recorded failure also keeps an unparsable source from passing as a case
  // that expects no constraints.
  return e ? e->references->context_constraints : Constraints{};
}

// How a path is used decides the type its value must have: equality with a
// literal, ordering with a literal, logical operators, membership in a
// literal list, and the first argument of the added functions.
TEST(ContextPathTypes, InferredFromUse) {
  struct Case {
    const char* source;
    Constraints expected;
  };
  // Types gather per path over the whole source: context.plan == 'pro' || context.plan == 3 gives
  // plan both String and Number. The literals null and b'x' add nothing, and an empty expected
  // value means that no path is constrained.
  const Case cases[] = {
      {"context.age >= 18", {{"age", {T::Number}}}},
      {"18 < context.age", {{"age", {T::Number}}}},
      {"context.age <= 1u", {{"age", {T::Number}}}},
      {"context.age > 2.5", {{"age", {T::Number}}}},
      {"context.name < 'm'", {{"name", {T::String}}}},
      // A negative number is one literal, not a negation of one.
      {"context.balance >= -100", {{"balance", {T::Number}}}},
      {"context.t in [-1.5]", {{"t", {T::Number}}}},
      {"context.beta == true", {{"beta", {T::Boolean}}}},
      {"context.beta != false", {{"beta", {T::Boolean}}}},
      {"context.beta < true", {}},
      {"context.plan == 'pro' || context.plan == 3", {{"plan", {T::Number, T::String}}}},
      {"context.tier in ['gold', 2, null]", {{"tier", {T::Number, T::String}}}},
      {"context.tier in [true, b'x', 1.0]", {{"tier", {T::Boolean, T::Number}}}},
      {"context.tier in lists.gold", {}},
      {"!context.flag && context.other", {{"flag", {T::Boolean}}, {"other", {T::Boolean}}}},
      {"context.a || false", {{"a", {T::Boolean}}}},
      {"cidr(context.ip, ['10.0.0.0/8'])", {{"ip", {T::IpAddress}}}},
      {"inCidr(context.ip, context.blocks)", {{"ip", {T::IpAddress}}}},
      {"in_cidr(context.ip, '10.0.0.0/8')", {{"ip", {T::IpAddress}}}},
      {"timeBetween(env.now, context.start, context.end)", {}},
      {"time_after(context.t, env.now)", {{"t", {T::Timestamp}}}},
      {"timeAtOrBefore(context['a'].t, '2024-01-01T00:00:00Z')", {{"a.t", {T::Timestamp}}}},
      {"glob(context.path, context.pattern)", {{"path", {T::String}}}},
      {"regex(context.s, 'a')", {{"s", {T::String}}}},
      {"semver(context.version, '>=1')", {{"version", {T::String}}}},
      {"starts_with(context.s, 'a') && ends_with(context.t, 'b')",
       {{"s", {T::String}}, {"t", {T::String}}}},
      {"prefix(context.s, 'a') || suffix(context.t, 'b')", {{"s", {T::String}}, {"t", {T::String}}}},
      {"context.a == context.b", {}},
      {"context.a == null", {}},
      {"context.a == b'x'", {}},
      {"context.a == variables.b", {}},
      {"context.name.startsWith('x')", {}},
      {"contains(context.a, 'x') && size(context.b) > 0 && present(context.c, '/x')", {}},
      {"bucket(context.user, 's', 0, 10)", {}},
      {"context == 'x'", {}},
      // The inference does not know comprehension scopes.
      {"[{'x': 1}].all(context, context.x > 0)", {{"x", {T::Number}}}},
      // A presence test is the boolean, not the path it tests.
      {"has(context.s) && context.s == 'x'", {{"s", {T::String}}}},
      {"has(context.n) || has(context.s)", {}},
      {"!has(context.s)", {}},
      {"has(context.a.b) == true || has(context.c) in [false]", {}},
      {"has(context.s) && context.s", {{"s", {T::Boolean}}}},
      // Quoted fields and the leading dot give the same paths as elsewhere.
      {"context.`user-agent` == 'curl' && .context.`x-n` > 1", {{"user-agent", {T::String}}, {"x-n", {T::Number}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constraints_of(c.source), c.expected) << c.source;
  }
}

// The table lists the types in ascending enum order. Moving an enum value fails the test even when
// its label is unchanged.
TEST(ContextPathTypes, LabelsAndOrder) {
  const std::vector<std::pair<T, const char*>> labels = {{T::Boolean, "boolean"},
                                                         {T::Number, "number"},
                                                         {T::String, "string"},
                                                         {T::IpAddress, "an IP address"},
                                                         {T::Timestamp, "a timestamp"}};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(context_scalar_type_label(labels[i].first), labels[i].second);
    // The first row has nothing before it, and i - 1 would wrap round for an unsigned zero.
    // Comparing neighbours is enough to fix the order of all five rows.
    if (i) {
      EXPECT_LT(labels[i - 1].first, labels[i].first);
    }
  }
}

}  // namespace
}  // namespace vesnar::expression
