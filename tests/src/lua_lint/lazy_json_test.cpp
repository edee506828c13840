// Lazy tables: whatever a script does with a value handed over lazily, it
// observes exactly what it observes on the plain conversion of that value;
// runs sharing one image do not see each other's changes; handed data does
// not use up a script's memory.
#include "lua_lint/lazy_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_lint/convert.h"
#include "src/lua_lint/lua_test_support.h"

namespace vesnar::lua_lint {
namespace {

using platform::json::Value;
using testing::check_text;

// A canonical text of any value, walked with pairs and rawget and showing
// what tells an array from an object (its metatable) and both lengths.
const char* const kDump = R"(
local marker
function dump(v)
  local kind = type(v)
  if kind == "number" then return math.type(v) .. ":" .. tostring(v) end
  if kind ~= "table" then return kind .. ":" .. tostring(v) end
  local mt = getmetatable(v)
  marker = marker or mt
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return type(a) .. tostring(a) < type(b) .. tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. dump(rawget(v, k)) end
  local shape = mt == nil and "obj" or mt == marker and "arr" or "other"
  return shape .. "#" .. #v .. "/" .. rawlen(v) .. "{" .. table.concat(parts, ",") .. "}"
end
)";

// Holds the shapes where two conversions could differ: an empty key, a null as a member and inside
// an array, an unsigned number beyond Lua's signed 64-bit integers, empty containers of both
// kinds, and arrays and objects within each other. Several tests share it: `findings` must stay a
// valid list of findings, and `a`, `obj.x` and `leaf` make up the message that
// RunsSharingAnImageStayApart expects.
const char* const kValue = R"({
  "a": "text", "": "empty key", "n": null, "i": -3, "u": 18446744073709551615, "f": 1.5, "b": false,
  "empty_object": {}, "empty_list": [],
  "list": [1, "two", null, {"x": 1}, [[{"deep": true}]]],
  "strings": ["a", "b", "c"],
  "obj": {"x": 1, "y": {"z": [true]}},
  "nested": {"deep": {"deeper": {"leaf": "l"}}, "list": [{"k": "v"}]},
  "findings": [{"message": "from the package", "path": "/a"}]
})";

// What `script` leaves in the global `result` (or its error) with the value
// in the global `t`, handed over lazily or converted plainly.
std::string observe(const Value& value, const std::string& script, bool lazy) {
  // Each call makes its own sandbox, so nothing a script changes, globals and metatables included,
  // can reach the next observation.
  auto made = custom_lint_lua();
  if (!made) return "no state: " + made.error().message;
  LuaSandbox& box = **made;
  const JsonImage image(value);
  std::string observed;
  // Handing the value over can itself raise a Lua error, such as running out of memory, so it
  // happens inside `protect` together with the script. A failure there comes back as a status and
  // becomes the "failed:" text below, distinct from the "error:" of a script that fails in
  // `execute`.
  const int status = box.protect([&](lua_State* L) {
    if (lazy) {
      push_lazy_json(box, L, image);
    } else {
      push_json(box, L, value);
    }
    // Both branches leave the value on top of the stack, and this pops it into `t`, so from here
    // on the script cannot tell by name or place which form it received.
    lua_setglobal(L, "t");
    // The dump helper goes in front of every script, which shifts the line numbers in error texts.
    // The shift and the chunk name are the same for both forms, so such texts can still be
    // compared.
    if (auto failure = box.execute(std::string(kDump) + script, "=observe")) {
      observed = "error: " + *failure;
      return;
    }
    lua_getglobal(L, "result");
    // Reads the global just pushed on top of the stack. A script reports only through `result`;
    // anything it returns is not looked at.
    observed = box.value_text(-1);
  });
  if (status != LUA_OK) return "failed: " + box.failure_text(status);
  return observed;
}

TEST(LazyJson, ScriptsObserveThePlainConversion) {
  const Value value = Value::parse(kValue);
  // There is no expected text: the plain conversion supplies it at run time. A new row needs only
  // a script that leaves its observation in `result`, with keys sorted wherever their order is not
  // the point.
  struct Case {
    std::string name;
    std::string script;
  };
  // Many rows differ only in what was touched first, because a member may be read, removed,
  // replaced or walked before or after the lazy table has produced it. Removing `a` after a read,
  // for instance, must not let a later read or walk bring it back from the image.
  const std::vector<Case> cases = {
      {"whole walk", "result = dump(t)"},
      {"walk with pairs", R"(local keys = {} for k in pairs(t) do keys[#keys + 1] = k end
        table.sort(keys) result = table.concat(keys, ","))"},
      {"walk with next", R"(local keys, k = {}, next(t)
        while k ~= nil do keys[#keys + 1] = k k = next(t, k) end
        table.sort(keys) result = table.concat(keys, ","))"},
      {"read members one by one", "result = dump(t.obj) .. dump(t.obj.y.z) .. dump(t.nested.deep.deeper.leaf)"},
      {"read, remove, read again, walk", "local x = t.a t.a = nil result = tostring(t.a) .. dump(t)"},
      {"remove, assign again", "local x = t.a t.a = nil t.a = 'again' result = dump(t)"},
      {"read, replace, walk", "local x = t.obj t.obj = 5 result = dump(t)"},
      {"a key the object lacks", "t.fresh = {1} result = dump(t)"},
      {"rawget before any read", "result = dump(rawget(t, 'obj')) .. tostring(rawget(t, 'missing'))"},
      {"rawset then read", "rawset(t, 'obj', nil) result = tostring(t.obj) .. dump(t)"},
      {"rawset on a nested object", "rawset(t.nested, 'added', 1) result = dump(t.nested)"},
      {"lengths", "result = #t .. rawlen(t) .. #t.list .. rawlen(t.list) .. #t.obj .. rawlen(t.obj)"},
      {"length after a read", "local x = t.obj.x result = #t.obj .. dump(t.obj)"},
      {"metatables", R"(result = tostring(getmetatable(t)) .. tostring(getmetatable(t.obj)) ..
        tostring(getmetatable(t.list) == getmetatable(t.nested.list)) .. tostring(getmetatable(t.empty_list) ~= nil))"},
      {"setmetatable, then the fallback", R"(
        setmetatable(t.obj, {__index = function(_, k) return 'fallback ' .. k end})
        result = t.obj.x .. ' ' .. t.obj.nope .. ' ' .. dump(t.obj))"},
      {"setmetatable after a read", R"(local y = t.obj.y
        setmetatable(t.obj, {}) result = tostring(rawequal(y, t.obj.y)) .. dump(t.obj))"},
      {"identity of a member", "result = tostring(rawequal(t.obj, t.obj)) .. tostring(t.nested.deep == t.nested.deep)"},
      {"ipairs over objects in an array", R"(local out = {}
        for i, v in ipairs(t.list) do out[i] = dump(v) end result = table.concat(out, ";"))"},
      {"the array marker out of the script's reach", R"(
        local changed = pcall(function() getmetatable(t.strings).__index = function() return 'x' end end)
        local replaced = pcall(setmetatable, t.list, {})
        result = tostring(changed) .. tostring(replaced) .. getmetatable(t.nested.list) .. tostring(t.list[99]))"},
      {"nil and NaN keys", R"(local _, nil_key = pcall(function() t.nested[nil] = 1 end)
        local _, nan_key = pcall(function() t.obj[0/0] = 1 end)
        result = nil_key .. ' | ' .. nan_key)"},
      {"keys of other types", "result = tostring(t[1]) .. tostring(t[true]) .. tostring(t.obj[1.0])"},
      {"pairs hands out next", "result = tostring(select(1, pairs(t)) == next) .. tostring(select(1, pairs({})) == next)"},
      {"a change deep inside, then the whole", "t.nested.deep.deeper.x = 1 t.obj.y = nil result = dump(t)"},
      {"table library", R"(result = table.concat(t.strings, ',') .. ' ' .. select('#', table.unpack(t.list)) ..
        ' ' .. #t.obj .. ' ' .. table.concat(t.obj, ','))"},
      {"insert into an object", "table.insert(t.obj, 'first') result = dump(t.obj)"},
      {"sort an object", "table.sort(t.nested) result = dump(t.nested)"},
      {"nothing read", "result = type(t)"},
      {"errors name the place", "local ok, e = pcall(function() return t.obj.nope.x end) result = e"},
      {"error on arithmetic", "local ok, e = pcall(function() return t.obj + 1 end) result = e"},
      {"bad arguments", "local _, a = pcall(rawget) local _, b = pcall(next, t, 'nope') result = a .. ' | ' .. b"},
  };
  for (const Case& c : cases) {
    const std::string plain = observe(value, c.script, false);
    EXPECT_EQ(observe(value, c.script, true), plain) << c.name;
    // Two runs failing alike would also compare equal, so this makes sure that the script ran to
    // its end. Rows about errors catch them with `pcall` and keep only the message; a result that
    // contains "error:" for another reason would trip this check.
    EXPECT_EQ(plain.find("error:"), std::string::npos) << c.name << ": " << plain;
  }
}

// Here the returned list is the package's own array, not a table built by the script, so reading
// the findings has to work on handed data.
TEST(LazyJson, FindingsMayComeFromThePackage) {
  const Value package = Value::parse(kValue);
  auto findings = testing::run_check("function check(package) return package.findings end", package);
  ASSERT_TRUE(findings) << findings.error().message;
  // Must be an ASSERT, since the next lines index element 0.
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].message, "from the package");
  EXPECT_EQ((*findings)[0].path, "/a");
  // An object is no list, handed lazily or not.
  EXPECT_EQ(check_text("function check(package) return package.obj end", package), "<0 findings>");
}

// Runs of one registration share its image: what one run does to its
// package table, the next run never sees.
TEST(LazyJson, RunsSharingAnImageStayApart) {
  // One input serves all the runs below, and with it one image; building it inside the loop would
  // make the test pass without showing anything.
  RegisteredLintInput input;
  input.path = testing::kLintPath;
  // Builds `seen` before changing anything, then alters a nested member, removes one at the top
  // and one deeper, and finally clears every key. Assigning nil to existing fields during a
  // `pairs` walk is allowed in Lua.
  input.source = R"(
function check(package, target)
  local seen = package.obj.x .. " " .. tostring(package.a) .. " " .. tostring(package.nested.deep.deeper.leaf)
  package.obj.x = "changed"
  package.a = nil
  package.nested.deep = nil
  for k in pairs(package) do package[k] = nil end
  return {{message = seen}}
end)";
  input.handler = "check";
  input.package = std::make_shared<const JsonImage>(Value::parse(kValue));
  input.context = Value::object();
  // The first run only sets the baseline; the second and third show the separation. If the
  // clearing leaked, `package.obj` would be nil there and the handler would fail instead of
  // returning "1 text l".
  for (int run = 0; run < 3; ++run) {
    auto outputs = lint_registered_target_script(input);
    ASSERT_TRUE(outputs) << outputs.error().message;
    ASSERT_EQ(outputs->findings.size(), 1u);
    EXPECT_EQ(outputs->findings[0].message, "1 text l") << "run " << run;
  }
}

// The deepest value push_json converts, and one level more: both forms agree.
TEST(LazyJson, NestingCapAsInThePlainConversion) {
  // Compares the forms with each other rather than with a fixed text, so at one level too many
  // even the failure must read the same.
  for (std::size_t levels : {kMaxConversionDepth, kMaxConversionDepth + 1}) {
    Value deep = 1;
    // Wraps from the inside out: after two passes the value is {"a": {"a": 1}}, two objects around
    // the number.
    for (std::size_t level = 0; level < levels; ++level) deep = Value{{"a", deep}};
    // Goes down in a loop, one level per pass, so the script needs no recursion of its own. For
    // the two-level example `n` ends at 2.
    const std::string walk = "local v, n = t, 0 while type(v) == 'table' do v, n = v.a, n + 1 end result = n";
    EXPECT_EQ(observe(deep, walk, true), observe(deep, walk, false)) << levels;
  }
}

// ---------------------------------------------------------------------------
// Memory: what the engine hands over is not the script's.

// A package object of 10,000 variables, each shaped like a variable object;
// converted plainly it needs more than the whole cap.
Value many_variables() {
  // The reader script below counts on two things in each variable: one entry in `resolve.rules`
  // and one in `toml.resolve.rule`. Changing either changes its expected total.
  Value variables = Value::object();
  for (int v = 0; v < 10'000; ++v) {
    const std::string id = "variable_" + std::to_string(v);
    // Each list is built with `Value::array`, which keeps it an array whatever its contents;
    // nested braces alone can be taken for an object.
    Value rule = {{"index", 0}, {"kind", "rule"}, {"value", "on"}, {"variable", id}, {"when", "context.tier == 'gold'"}};
    variables[id] = {
        {"declaration", {{"kind", "primitive"}, {"value", "string"}}},
        {"description", "the variable " + id},
        {"id", id},
        {"kind", "variable"},
        {"path", "variables/" + id + ".toml"},
        {"resolve", {{"default", "off"}, {"kind", "resolve"}, {"rules", Value::array({rule})}}},
        {"toml",
         {{"description", "the variable " + id},
          {"resolve", {{"default", "off"}, {"rule", Value::array({{{"value", "on"}, {"when", "context.tier == 'gold'"}}})}}},
          {"schema_version", 1},
          {"type", "string"},
          {"values", Value::object()}}},
        {"uri", "file:///package/variables/" + id + ".toml"},
        {"values", Value::object()},
    };
  }
  return {{"catalogs", Value::object()}, {"variables", variables}, {"version", 1}};
}

TEST(LazyJson, LargePackagesDoNotUseUpTheScriptsMemory) {
  const Value package = many_variables();
  {
    // The premise: the plain conversion alone passes the cap.
    auto made = custom_lint_lua();
    // If the package shrank until its plain conversion fitted under the cap, the lazy runs below
    // would prove nothing, so this block fails first.
    ASSERT_TRUE(made);
    LuaSandbox& box = **made;
    const int status = box.protect([&](lua_State* L) { push_json(box, L, package); });
    ASSERT_EQ(box.failure_text(status), "memory error: custom lint memory limit of 16 MiB reached");
  }
  // Twelve texts are kept, but not of equal size: `tostring(i)` has two characters from 10 on, so
  // nine take 1 MiB and three take 2 MiB, 15 MiB in all under a cap of 16. That leaves no room for
  // charging the 10,000 variables to the script. The total is (1 + 1) x 10,000 = 20000.
  const std::string reader = R"(
function check(package, variable)
  local rules, own = 0, {}
  for id, v in pairs(package.variables) do rules = rules + #v.toml.resolve.rule + #v.resolve.rules end
  -- every variable read, and the script still has its own memory
  for i = 1, 12 do own[i] = string.rep(tostring(i), 1 << 20) end
  return {{message = rules .. " " .. package.variables[variable.id].description}}
end)";
  EXPECT_EQ(check_text(reader, package, Value{{"id", "variable_9999"}}), "20000 the variable variable_9999");
  // The cap still holds for what the script allocates itself.
  const std::string greedy = R"(
function check(package)
  local n = 0
  for id, v in pairs(package.variables) do n = n + #v.description end
  local a, b = string.rep("a", 10 << 20), string.rep("b", 10 << 20)
end)";
  // The two texts total 20 MiB, past the cap. They are made after every variable has been read, so
  // reading handed data does not switch the limit off.
  EXPECT_EQ(check_text(greedy, package), "error: custom lint failed: memory error: custom lint memory limit of 16 MiB reached");
}

// The package arrives lazily and the target converted, so this covers both ways of handing over;
// either argument alone exceeds the 16 MiB cap.
TEST(LazyJson, LargeArgumentsAreNotChargedToTheScript) {
  // 20 MiB of text in each argument, every byte read by the handler.
  Value big = Value::object();
  const std::string text(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) big["s" + std::to_string(i)] = text;
  const std::string reader = R"(
function check(package, target)
  local n = 0
  for _, s in pairs(package) do n = n + #s end
  for _, s in pairs(target) do n = n + #s end
  return {{message = tostring(n)}}
end)";
  // Twenty strings of 1 MiB in two arguments: 2 x 20 x 1,048,576 = 41,943,040. A string missing
  // from either walk would lower the sum.
  EXPECT_EQ(check_text(reader, big, big), std::to_string(40 << 20));
}

}  // namespace
}  // namespace vesnar::lua_lint
