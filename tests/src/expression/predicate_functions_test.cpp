#include <gtest/gtest.h>

#include <string>

#include "expression/expression.h"
#include "expression_cases.h"
#include "resolve/unit_hash.h"

namespace vesnar::expression {
namespace {

using platform::json::Value;
using testing::Case;
using testing::check;
using testing::run;

TEST(AddedFunctions, Cidr) {
  check({
      {"cidr('10.1.2.3', '10.0.0.0/8')", "true"},
      {"inCidr('10.1.2.3', ['192.168.0.0/16', '10.1.0.0/16'])", "true"},
      {"in_cidr('10.1.2.3', ['192.168.0.0/16'])", "false"},
      {"cidr('::1', '0.0.0.0/0')", "false"},
      {"cidr('10.0.0.1', '::/0')", "false"},
      {"cidr('2001:db8::1', '2001:db8::/32')", "true"},
      {"cidr('10.1.2.3', [])", "false"},
      {"cidr(context.ip, context.blocks)", "true"},
      {"cidr('10.1.2.3', '10.0.0.0/33')", "expression evaluation failed: cidr: CIDR block is invalid: 10.0.0.0/33"},
      // Every block is parsed before any is matched.
      {"cidr('10.1.2.3', ['10.0.0.0/8', 'junk'])", "expression evaluation failed: cidr: CIDR block is invalid: junk"},
      // Every item is checked to be a string before any block is parsed.
      {"cidr('10.1.2.3', ['junk', 5])",
       "expression evaluation failed: cidr: CIDR argument must be a string or list of strings"},
      {"cidr('10.1.2.3', 5)", "expression evaluation failed: cidr: CIDR argument must be a string or list of strings"},
      {"cidr('10.1.2.3', {'a': 'b'})",
       "expression evaluation failed: cidr: CIDR argument must be a string or list of strings"},
      {"cidr('10.1.2', '10.0.0.0/8')", "expression evaluation failed: cidr: invalid IP address: 10.1.2"},
      // The address is parsed before the blocks are looked at.
      {"cidr('nope', 5)", "expression evaluation failed: cidr: invalid IP address: nope"},
      {"cidr(1, '10.0.0.0/8')", "expression evaluation failed: no such overload: cidr(int, string)"},
  }, R"({"ip": "192.168.1.1", "blocks": ["192.168.0.0/16"]})");
}

TEST(AddedFunctions, Times) {
  check({
      {"timeAfter('2024-01-01T00:00:01Z', '2024-01-01T01:00:00+01:00')", "true"},
      {"time_after('2024-01-01T00:00:00Z', '2024-01-01T01:00:00+01:00')", "false"},
      {"timeAtOrAfter('2024-01-01T00:00:00Z', '2024-01-01T01:00:00+01:00')", "true"},
      {"time_at_or_after('2024-01-01T00:00:00.1Z', '2024-01-01T00:00:00.100000001Z')", "false"},
      {"timeBefore('2024-01-01T00:00:00.5Z', '2024-01-01T00:00:00.500000001Z')", "true"},
      {"time_before('2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')", "false"},
      {"timeAtOrBefore('2024-01-01T00:00:00Z', '2024-01-01T00:00:00z')", "true"},
      {"time_at_or_before('2024-01-02T00:00:00Z', '2024-01-01T00:00:00Z')", "false"},
      {"timeBetween('2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z')", "true"},
      {"timeBetween('2024-01-02T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z')", "false"},
      {"time_between('2020-01-01T00:00:00Z', '2021-01-01T00:00:00Z', 'junk')", "false"},
      {"timeBetween('2022-01-01T00:00:00Z', '2021-01-01T00:00:00Z', 'junk')",
       "expression evaluation failed: timeBetween: argument must be an RFC3339 timestamp"},
      {"timeBetween('junk', '2021-01-01T00:00:00Z', '2022-01-01T00:00:00Z')",
       "expression evaluation failed: timeBetween: argument must be an RFC3339 timestamp"},
      {"time_before('2024-01-01', '2024-01-02T00:00:00Z')",
       "expression evaluation failed: timeBefore: argument must be an RFC3339 timestamp"},
      {"time_after('2024-01-01T00:00:00Z', 'x')",
       "expression evaluation failed: timeAfter: argument must be an RFC3339 timestamp"},
      {"time_at_or_after('x', '2024-01-01T00:00:00Z')",
       "expression evaluation failed: timeAtOrAfter: argument must be an RFC3339 timestamp"},
      {"time_at_or_before('x', 'y')",
       "expression evaluation failed: timeAtOrBefore: argument must be an RFC3339 timestamp"},
      {"timeAfter(env.now, context.start)", "true"},
      {"timeBetween(env.now, '2024-01-01T00:00:00Z', 1)",
       "expression evaluation failed: no such overload: timeBetween(string, string, int)"},
      {"timeAfter('2024-01-01T00:00:00Z')", "expression evaluation failed: timeAfter expects 2 argument(s), got 1"},
  }, R"({"start": "2023-12-31T23:59:59Z"})");
}

TEST(AddedFunctions, Bucket) {
  // The bucket is the unit hash modulo 10000; find a unit's bucket and check
  // the bounds around it.
  const auto hash = resolve::stable_unit_hash("exp1", Value("user-1"));
  const auto b = static_cast<long long>(hash % 10000);
  const std::string at = "bucket('user-1', 'exp1', " + std::to_string(b) + ", " + std::to_string(b + 1) + ")";
  const std::string below = "bucket('user-1', 'exp1', 0, " + std::to_string(b) + ")";
  const std::string above = "bucket('user-1', 'exp1', " + std::to_string(b + 1) + ", 10000)";
  check({
      {at.c_str(), "true"},
      {below.c_str(), "false"},
      {above.c_str(), "false"},
      {"bucket(context.user, 'exp1', 0, 10000)", "true"},
      {"bucket(context.user, 'exp1', 500, 500)", "false"},
      {"bucket(context.user, 'exp1', -9223372036854775807 - 1, 9223372036854775807)", "true"},
      {"bucket('u', 'exp1', 0u, 10000)", "expression evaluation failed: no such overload: bucket(string, string, uint, int)"},
      {"bucket('u', 'exp1', 0, context.hi)", "expression evaluation failed: no such overload: bucket(string, string, int, uint)"},
      {"bucket('u', 1, 0, 10)", "expression evaluation failed: no such overload: bucket(string, int, int, int)"},
      {"bucket(1.0 / 0.0, 's', 0, 10)", "expression evaluation failed: bucket: double value inf has no JSON form"},
      {"bucket('u', 's', 0)", "expression evaluation failed: bucket expects 4 argument(s), got 3"},
  }, R"({"user": {"id": 7, "tags": ["a"]}, "hi": 10})");

  // A unit bound from JSON hashes like the same value written in CEL.
  EXPECT_EQ(run("bucket(context.u, 's', 0, 5000) == bucket({'b': [1], 'a': 'x'}, 's', 0, 5000)",
                R"({"u": {"a": "x", "b": [1]}})"),
            "true");
}

}  // namespace
}  // namespace vesnar::expression
