// Handler runs: the steps of one run and the conversion of its findings.
#include "lua_lint/handler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/lua_lint/lua_test_support.h"

namespace vesnar::lua_lint {
namespace {

using testing::run_check;

// Writes each finding as "[message]" or "[message @path]" in list order, so one string comparison
// checks count, order and content together. An empty list gives "", while a finding with an empty
// message still gives "[]", which keeps the two apart in the expectations. A finding given only a
// `field` shows it after the "@" as well, because the output carries it in `path`.
std::string describe(const std::vector<RegisteredCustomLintOutput>& outputs) {
  std::string out;
  for (const auto& o : outputs) out += "[" + o.message + (o.path ? " @" + *o.path : std::string()) + "]";
  return out;
}

// Pastes `value` unquoted after `return`, so it must be Lua source and not plain data: a table
// constructor, a call, or several comma-separated values. Backslashes meant for Lua are doubled in
// the C++ literals. The whole chunk stays on one line.
std::string returning(const std::string& value) { return "function check(package, target) return " + value + " end"; }

// ---------------------------------------------------------------------------
// Results that convert.

TEST(LuaHandler, Findings) {
  // Every row here must succeed; rows expected to fail belong in Failures, which checks an error
  // text instead of findings.
  struct Case {
    std::string name;
    std::string source;
    std::string expected;  // describe() of the findings
  };
  // The rows fix where metatables count. The list itself is read raw, so an `__index` that would
  // supply element 1 yields no findings, whereas `message` inside an element is looked up through
  // `__index`. In the escaping row, `\27`, `\r` and `\n` come out as the visible texts \x1b, \x0d
  // and \x0a, and U+202E as its three UTF-8 bytes, while the newline in the path stays a real
  // newline.
  const std::vector<Case> cases = {
      {"nil", returning("nil"), ""},
      {"no return value", "function check() end", ""},
      {"empty table", returning("{}"), ""},
      {"one finding", returning("{{message = 'm'}}"), "[m]"},
      {"empty message accepted", returning("{{message = ''}}"), "[]"},
      {"number message", returning("{{message = 5}}"), "[5]"},
      {"path", returning("{{message = 'm', path = '/a'}}"), "[m @/a]"},
      {"field stands in for path", returning("{{message = 'm', field = 'description'}}"), "[m @description]"},
      {"path wins over field", returning("{{message = 'm', path = '/p', field = 'f'}}"), "[m @/p]"},
      {"sequence stops at the first nil", returning("{{message = 'a'}, nil, {message = 'c'}}"), "[a]"},
      {"string keys ignored", returning("{x = {message = 'x'}}"), ""},
      {"keys after the sequence ignored", returning("{{message = 'a'}, x = 1}"), "[a]"},
      {"elements read without metamethods",
       returning("setmetatable({}, {__index = function(_, i) return {message = 'meta'} end})"), ""},
      {"finding fields read with metamethods",
       returning("{setmetatable({}, {__index = function(_, k) if k == 'message' then return 'via index' end end})}"),
       "[via index]"},
      {"other keys ignored", returning("{{message = 'm', severity = {}, extra = print}}"), "[m]"},
      {"further return values ignored", returning("{{message = 'first'}}, 'second'"), "[first]"},
      {"order kept", returning("{{message = '1'}, {message = '2'}, {message = '3'}}"), "[1][2][3]"},
      // The message leaves escaped as script text; the path is the script's
      // pointer into the data, whose keys may hold any character.
      {"message escaped, path as written", returning("{{message = 'a\\27[31m\\r\\nb\\u{202E}', path = '/k\\n'}}"),
       "[a\\x1b[31m\\x0d\\x0ab\\xe2\\x80\\xae @/k\n]"},
      {"arguments reach the handler", "function check(package, target) return {{message = package.name .. target.id}} end",
       "[pkgT]"},
      {"handler through a metatable on the globals",
       "setmetatable(_G, {__index = function(_, k) if k == 'check' then return function() return {{message = 'g'}} "
       "end end end})",
       "[g]"},
  };
  // Only the row about arguments reads these two values: "pkg" and "T" joined give "[pkgT]", which
  // shows both that the arguments arrive and that the package comes first.
  platform::json::Value package = {{"name", "pkg"}};
  platform::json::Value target = {{"id", "T"}};
  for (const Case& c : cases) {
    auto result = run_check(c.source, package, target);
    // The text after `<<` is evaluated only when the assertion fails, so `error()` is not touched
    // on a result that holds findings. ASSERT also leaves the test before the next line
    // dereferences the result.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(describe(*result), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Runs that fail, with the step that failed.

TEST(LuaHandler, Failures) {
  struct Case {
    std::string name;
    std::string source;
    // The whole message, compared for equality. Its opening tells the step: "failed to execute"
    // for running the chunk, "handler is invalid" for looking up `check`, "custom lint failed" for
    // the call, and the texts about a diagnostic, message, path or field for reading the result.
    std::string error;
  };
  // The step named is not always the one where the script was running. An `__index` that raises
  // while `message` is read is reported as an invalid message, but one that loops until the
  // instruction limit is reported as a failed run. A bad `field` fails even beside a usable
  // `path`, so `field` is checked although its value would not be used.
  const std::vector<Case> cases = {
      {"returns a string", returning("'x'"), "custom lint must return a list of diagnostics, got string"},
      {"returns an integer", returning("1"), "custom lint must return a list of diagnostics, got integer"},
      {"returns a float", returning("1.5"), "custom lint must return a list of diagnostics, got number"},
      {"returns a boolean", returning("false"), "custom lint must return a list of diagnostics, got boolean"},
      {"returns a function", returning("print"), "custom lint must return a list of diagnostics, got function"},
      {"returns null", returning("target.null"), "custom lint must return a list of diagnostics, got lightuserdata"},
      {"element not a table", returning("{'m'}"),
       "custom lint returned an invalid diagnostic: error converting Lua string to table"},
      {"second element invalid", returning("{{message = 'ok'}, true}"),
       "custom lint returned an invalid diagnostic: error converting Lua boolean to table"},
      {"message missing", returning("{{path = '/a'}}"), "custom lint diagnostic must contain message"},
      {"message a table", returning("{{message = {}}}"),
       "custom lint message is invalid: error converting Lua table to string (expected string or number)"},
      {"message not utf-8", returning("{{message = '\\255'}}"),
       "custom lint message is invalid: error converting Lua string to string (invalid UTF-8)"},
      {"path a boolean", returning("{{message = 'm', path = true}}"),
       "custom lint path is invalid: error converting Lua boolean to string (expected string or number)"},
      {"field a table even with a valid path", returning("{{message = 'm', path = '/a', field = {}}}"),
       "custom lint field is invalid: error converting Lua table to string (expected string or number)"},
      {"message __index raises", returning("{setmetatable({}, {__index = function() error('idx', 0) end})}"),
       "custom lint message is invalid: runtime error: idx"},
      {"message __index loops", returning("{setmetatable({}, {__index = function() while true do end end})}"),
       "custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions"},
      {"handler missing", "function other() end", "custom lint handler is invalid: error converting Lua nil to function"},
      {"handler defined only inside register",
       "function register(lint) function check() end end",
       "custom lint handler is invalid: error converting Lua nil to function"},
      {"handler is a table", "check = {}", "custom lint handler is invalid: error converting Lua table to function"},
      {"handler lookup raises", "setmetatable(_G, {__index = function() error('no', 0) end})",
       "custom lint handler is invalid: runtime error: no"},
      {"handler raises", "function check() error('boom') end", "custom lint failed: runtime error: lint/x.lua:1: boom"},
      {"chunk raises", "error('top', 0)", "failed to execute custom lint: runtime error: top"},
      {"handler runs out of memory", "function check() return string.rep('x', 20 << 20) end",
       "custom lint failed: memory error: custom lint memory limit of 16 MiB reached"},
  };
  // A JSON null reaches Lua as a light userdata, not as nil. Returning it is therefore an error,
  // while returning nil counts as no findings.
  platform::json::Value target = {{"null", nullptr}};
  for (const Case& c : cases) {
    // No row reads the package, so an empty object is enough; only the null row needs the target.
    auto result = run_check(c.source, platform::json::Value::object(), target);
    ASSERT_FALSE(result) << c.name << ": " << describe(*result);
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

// The charge covers the host's copies. The 17 findings share one Lua string of 60,000 bytes, but
// copying it out for each takes 17 x 60,000 = 1,020,000 bytes.
TEST(LuaHandler, OutputsAreChargedToTheRun) {
  // A megabyte of findings copied out is more than a run holding 15.5 MiB
  // of its own may still take, though Lua holds the message only once.
  const std::string findings =
      "local m = string.rep('y', 60000) local out = {} for i = 1, 17 do out[i] = {message = m} end return out";
  // 62 strings of 256 KiB make 15.5 MiB. Lua does not intern strings this long, so equal contents
  // still take separate memory, and the global `keep` holds them all through the conversion; a
  // local could be collected once the handler has returned.
  auto result = run_check(
      "function check() keep = {} for i = 1, 62 do keep[i] = string.rep('x', 1 << 18) end " + findings + " end");
  ASSERT_FALSE(result);
  // About 524,288 bytes remain under the cap. Eight copies of the message take 480,000 and nine
  // take 540,000, so the cap is passed while a message is being converted, and the error names
  // that step.
  EXPECT_EQ(result.error().message, "custom lint message is invalid: memory error: custom lint memory limit of 16 MiB reached");
  // Without the 15.5 MiB they fit.
  result = run_check("function check() " + findings + " end");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->size(), 17u);
}

// Each path is 65,536 bytes long, exactly the longest allowed, and the eight findings together
// stay well under 1 MiB. Neither the length check nor the findings limit can end this run, so only
// the charge for tokens explains the failure.
TEST(LuaHandler, PointerTokensAreChargedToTheRun) {
  // The host splits a pointer into one text per token: eight pointers of
  // 65,536 slashes would become half a million of them.
  auto result = run_check(
      "function check() local p, out = string.rep('/', 65536), {} for i = 1, 8 do out[i] = {message = 'm', path = p} "
      "end return out end");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "custom lint failed: memory error: custom lint memory limit of 16 MiB reached");
  // The same rule reached through `field`: 9 + 65,000 bytes is within the length limit, and eight
  // such pointers hold over half a million tokens.
  result = run_check(
      "function check() local p, out = '/values/x' .. string.rep('/', 65000), {} for i = 1, 8 do "
      "out[i] = {message = 'm', field = p} end return out end");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "custom lint failed: memory error: custom lint memory limit of 16 MiB reached");
  // Ordinary pointers cost next to nothing.
  result = run_check(
      "function check() local out = {} for i = 1, 1000 do out[i] = {message = 'm', path = '/values/prod/value/a/0'} "
      "end return out end");
  // Five tokens in each of 1,000 paths make 5,000, about a hundredth of what the runs above ask
  // for.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->size(), 1000u);
}

// What one run may return: each message, path and field at most 64 KiB
// (longer ones fail the run), and findings up to the run's limit, each
// counting its texts, the help its diagnostic carries and 256 bytes; the
// findings past the limit are left out, unread, and counted.
TEST(LuaHandler, FindingsPastTheLimitAreLeftOut) {
  // With a default for every member, a row names only what it sets. Designated initializers must
  // follow the order of declaration, so moving a member here means reordering the rows.
  struct Case {
    std::string name{};
    std::string findings{};  // a Lua expression
    // Added once for each finding, not once for the run: with 600,000, a one-byte message counts
    // 600,000 + 1 + 256 = 600,257, so one finding fits in 1 MiB and two do not.
    std::size_t help_size = 0;
    std::size_t limit = kFindingsFloor;
    std::string error{};  // empty: the run succeeds, with:
    std::size_t kept = 0;
    std::size_t left_out = 0;
  };
  // Wraps the loop in a function that is called on the spot, since a Lua loop is a statement and
  // could not follow `return`. The text of `finding` is evaluated on each pass, which gives `n`
  // separate tables.
  auto many = [](int n, const std::string& finding) {
    return "(function() local out = {} for i = 1, " + std::to_string(n) + " do out[i] = " + finding +
           " end return out end)()";
  };
  // The sizes sit right on the edge. 16 x (65,280 + 256) is exactly 1,048,576, which still fits;
  // one more byte in the last message drops that finding. Likewise 4,096 x 256 is exactly 1 MiB. A
  // path of one byte beside 65,279 bytes of message fits as well, and a path of two bytes makes
  // the sixteenth finding too much.
  const std::vector<Case> cases = {
      {.name = "message of 64 KiB", .findings = "{{message = ('m'):rep(65536)}}", .kept = 1},
      {.name = "message one byte longer",
       .findings = "{{message = ('m'):rep(65537)}}",
       .error = "custom lint message is too long: 65,537 bytes, over the limit of 65,536"},
      {.name = "path one byte longer",
       .findings = "{{message = 'm', path = ('/'):rep(65537)}}",
       .error = "custom lint path is too long: 65,537 bytes, over the limit of 65,536"},
      {.name = "field one byte longer beside a path",
       .findings = "{{message = 'm', path = '/a', field = ('f'):rep(65537)}}",
       .error = "custom lint field is too long: 65,537 bytes, over the limit of 65,536"},
      {.name = "exactly 1 MiB of findings", .findings = many(16, "{message = ('m'):rep(65280)}"), .kept = 16},
      {.name = "one byte more",
       .findings = "(function() local out = {} for i = 1, 15 do out[i] = {message = ('m'):rep(65280)} end "
                   "out[16] = {message = ('m'):rep(65281)} return out end)()",
       .kept = 15,
       .left_out = 1},
      {.name = "4,096 empty findings", .findings = many(4096, "{message = ''}"), .kept = 4096},
      {.name = "4,097 empty findings", .findings = many(4097, "{message = ''}"), .kept = 4096, .left_out = 1},
      {.name = "a higher limit keeps them all",
       .findings = many(4097, "{message = ''}"),
       .limit = kFindingsFloor + 256,
       .kept = 4097},
      {.name = "paths count", .findings = many(16, "{message = ('m'):rep(65279), path = '/'}"), .kept = 16},
      {.name = "paths count past the limit",
       .findings = many(16, "{message = ('m'):rep(65279), path = '/a'}"),
       .kept = 15,
       .left_out = 1},
      {.name = "the help counts for every finding",
       .findings = many(2, "{message = 'm'}"),
       .help_size = 600000,
       .kept = 1,
       .left_out = 1},
      {.name = "once is fine", .findings = many(1, "{message = 'm'}"), .help_size = 600000, .kept = 1},
      {.name = "what is left out is not read",
       .findings = "(function() local out = {} for i = 1, 4097 do out[i] = {message = ''} end "
                   "out[4098] = 'no finding' out[4099] = {} return out end)()",
       .kept = 4096,
       .left_out = 3},
  };
  for (const Case& c : cases) {
    // Filled by hand because these rows set `help_size` and `findings_limit` and read `left_out`.
    // The handlers ignore their arguments, so the package is an empty object and no context is
    // set.
    RegisteredLintInput input;
    input.path = testing::kLintPath;
    input.source = returning(c.findings);
    input.handler = "check";
    input.package = std::make_shared<const JsonImage>(platform::json::Value::object());
    input.help_size = c.help_size;
    input.findings_limit = c.limit;
    auto result = lint_registered_target_script(input);
    // An empty `error` selects the success branch, so a row expecting failure must give its text;
    // its `kept` and `left_out` are then not looked at.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->findings.size(), c.kept) << c.name;
      // Entries past the limit are counted even if they are no findings: in the last row, elements
      // 4,097 to 4,099 give 3, although two of them would fail the run if they were read.
      EXPECT_EQ(result->left_out, c.left_out) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesnar::lua_lint
