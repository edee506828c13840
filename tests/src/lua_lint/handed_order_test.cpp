// The order in which the tables handed to a script iterate: the documents'
// order for their members, then the keys a script added, sorted; the same
// in every state, whatever its string hash seed.
#include "lua_lint/handed_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_lint/lazy_json.h"
#include "lua_lint/sandbox.h"
#include "src/lua_lint/lua_test_support.h"

namespace vesnar::lua_lint {
namespace {

using platform::json::Value;
using testing::check_text;

// A package of `count` variables whose ids sort differently by bytes than
// by their numbers, with a few members each.
Value package_of(int count) {
  Value variables = Value::object();
  for (int i = 0; i < count; ++i) {
    const std::string id = "team_" + std::to_string(i % 7) + "/Flag" + std::to_string(i);
    variables[id] = Value{{"id", id}, {"kind", "variable"}, {"description", "flag " + std::to_string(i)}};
  }
  return Value{{"variables", std::move(variables)}, {"version", 1}};
}

// The keys of a JSON object in its order.
std::string keys_of(const Value& object) {
  std::string out;
  for (const auto& [key, member] : object.items()) out += key + ",";
  return out;
}

// A lint file whose `check` reports, as one finding, the keys each walk
// gives, walks apart by " | ".
const char* const kWalks = R"(
local function walk_pairs(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = tostring(k) .. ',' end
  return table.concat(out)
end
local function walk_next(t)
  local out, k = {}, next(t)
  while k ~= nil do out[#out + 1] = tostring(k) .. ',' k = next(t, k) end
  return table.concat(out)
end
function check(package, target)
  local variables = package.variables
  local first = next(variables)
  local one = variables[first]
  return {{message = table.concat({
    walk_pairs(variables),
    walk_next(variables),
    walk_pairs(package),
    walk_pairs(one),
    walk_pairs(target),
    walk_next(target.nested),
  }, ' | ')}}
end)";

// Walks with pairs and next give the documents' order, lazy tables (the
// package) and converted ones (the target) alike, in fresh states.
TEST(HandedOrder, WalksFollowTheDocumentsOrder) {
  const Value package = package_of(100);
  const Value target = Value::parse(R"({"zeta": 1, "alpha": {"b": 1, "a": 2}, "Mid": true, "nested": {"y": 1, "x": 2,
                                        "é": 3, "Z": 4, "10": 5, "9": 6}})");
  const Value& variables = package["variables"];
  const std::string expected = keys_of(variables) + " | " + keys_of(variables) + " | " + keys_of(package) + " | " +
                               keys_of(variables.begin().value()) + " | " + keys_of(target) + " | " +
                               keys_of(target["nested"]);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(check_text(kWalks, package, target), expected) << "run " << run;
}

// Changing the tables as Lua allows: fields cleared during the walk are
// skipped, fields changed keep their place, and keys the script added come
// after the documents' members: numbers in ascending order, then strings in
// byte order, then false and true.
TEST(HandedOrder, ChangedTablesKeepTheOrder) {
  const Value target = Value::parse(R"({"d": 4, "b": 2, "a": 1, "c": 3, "e": 5})");
  const char* const changed = R"(
function check(package, target)
  local out = {}
  for k, v in pairs(target) do
    out[#out + 1] = k .. '=' .. tostring(v)
    if k == 'a' then target.c = nil target.b = 20 end
  end
  target.zz = 1 target[10] = 1 target.aa = 1 target[2.5] = 1 target[-3] = 1 target[true] = 1 target[false] = 1
  target.d = nil
  local added = {}
  for k in pairs(target) do added[#added + 1] = tostring(k) end
  local empty = package.empty
  empty.y = 1 empty.x = 1
  local fresh = {}
  for k in pairs(empty) do fresh[#fresh + 1] = k end
  return {{message = table.concat(out, ' ') .. ' | ' .. table.concat(added, ' ') .. ' | ' .. table.concat(fresh, ' ')}}
end)";
  EXPECT_EQ(check_text(changed, Value{{"empty", Value::object()}}, target),
            "a=1 b=20 d=4 e=5 | a b e -3 2.5 10 aa zz false true | x y");
}

TEST(HandedOrder, NextRefusesAKeyTheTableNeverHeld) {
  EXPECT_EQ(check_text("function check(package, target) next(target, 'nowhere') end", Value::object(),
                       Value{{"a", 1}}),
            "error: custom lint failed: runtime error: invalid key to 'next'");
}

// A rule sorting the ids it collects with pairs over 6,100 variables, case
// insensitively: the same outcome and the same instructions in every run
// (from the order of the seeded hash, the sort's comparisons changed from
// run to run, and with them whether the rule finished).
TEST(HandedOrder, ASortOverCollectedIdsCountsTheSameInEveryRun) {
  const JsonImage image(package_of(6100));
  const char* const rule = R"(
local ids = {}
for id in pairs(package.variables) do ids[#ids + 1] = id end
table.sort(ids, function(a, b) return a:lower() < b:lower() end)
)";
  std::vector<std::string> outcomes;
  std::vector<std::uint64_t> counts;
  for (int run = 0; run < 3; ++run) {
    auto sandbox = custom_lint_lua();
    ASSERT_TRUE(sandbox);
    LuaSandbox& box = **sandbox;
    std::optional<std::string> failure;
    ASSERT_EQ(box.protect([&](lua_State* L) {
      push_lazy_json(box, L, image);
      lua_setglobal(L, "package");
      failure = box.execute(rule, "=lint/sort.lua");
    }), LUA_OK);
    outcomes.push_back(failure.value_or("done"));
    counts.push_back(box.instructions());
  }
  EXPECT_EQ(outcomes[1], outcomes[0]);
  EXPECT_EQ(outcomes[2], outcomes[0]);
  EXPECT_EQ(counts[1], counts[0]);
  EXPECT_EQ(counts[2], counts[0]);
}

}  // namespace
}  // namespace vesnar::lua_lint
