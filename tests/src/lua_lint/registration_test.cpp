// Registration runs: what `register(lint)` and `lint.rule` record, and the
// one error a failing file gives.
#include "lua_lint/registration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/lua_lint/lua_test_support.h"

namespace vesnar::lua_lint {
namespace {

using testing::run_registration;

// Builds the registration a case expects. The defaults for title and help match the 'T' and 'H'
// that most scripts here pass. Because severity comes before title in the parameter list, a case
// that changes just the title must pass std::nullopt first, as the "numbers become text" row does
// to reach "2.5".
RawCustomLintRegistration make(std::string target, std::string id, std::string handler, bool callable,
                               std::optional<std::string> severity = std::nullopt, std::string title = "T",
                               std::string help = "H") {
  RawCustomLintRegistration r;
  r.target = std::move(target);
  r.id = std::move(id);
  r.title = std::move(title);
  r.help = std::move(help);
  r.severity = std::move(severity);
  r.handler = std::move(handler);
  // Whether the handler name led to something callable is part of the expected record. A missing
  // or unusable handler is no error at this stage: the registration is still kept, with false
  // here.
  r.handler_callable = callable;
  return r;
}

std::string describe(const std::vector<RawCustomLintRegistration>& registrations) {
  std::string out;
  for (const auto& r : registrations) {
    out += "{" + r.target + "|" + r.id + "|" + r.title + "|" + r.help + "|" + r.severity.value_or("<none>") + "|" +
           r.handler + "|" + (r.handler_callable ? "callable" : "not callable") + "} ";
  }
  return out;
}

// A lint file whose register body is `body`, with a global handler `h`.
std::string file(const std::string& body) {
  return "function h(package, target) end\nfunction register(lint)\n" + body + "\nend\n";
}

// ---------------------------------------------------------------------------
// Runs that succeed: the registrations recorded, in call order.

TEST(LuaRegistration, Recorded) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<RawCustomLintRegistration> expected;
  };
  // The smallest registration that is accepted: without a target it is recorded under "package=",
  // and without a severity that field stays empty. The text works both directly after lint:rule,
  // as Lua's call with a lone table argument, and inside the parentheses of lint.rule(...).
  const std::string kTable = "{id = 'a/b', title = 'T', help = 'H', handler = 'h'}";
  // Backslashes are doubled so that Lua, not C++, reads the escape: '\\27' arrives as \27, the ESC
  // byte. In a title that byte is expected back as the four characters \x1b, while in a handler
  // name it stays one byte. The rows also pin when handlers are looked up: a function defined
  // after register in the chunk still counts as callable.
  const std::vector<Case> cases = {
      {"method call", file("lint:rule" + kTable), {make("package=", "a/b", "h", true)}},
      {"plain call", file("lint.rule(" + kTable + ")"), {make("package=", "a/b", "h", true)}},
      {"two arguments: the first is ignored", file("lint.rule(42, " + kTable + ")"),
       {make("package=", "a/b", "h", true)}},
      {"explicit target",
       file("lint:rule{target = 'variable=a', id = 'a/b', title = 'T', help = 'H', handler = 'h'}"),
       {make("variable=a", "a/b", "h", true)}},
      {"empty target kept", file("lint:rule{target = '', id = 'a/b', title = 'T', help = 'H', handler = 'h'}"),
       {make("", "a/b", "h", true)}},
      {"target nil is absent", file("lint:rule{target = nil, id = 'a/b', title = 'T', help = 'H', handler = 'h'}"),
       {make("package=", "a/b", "h", true)}},
      {"severity", file("lint:rule{id = 'a/b', title = 'T', help = 'H', severity = 'Warning', handler = 'h'}"),
       {make("package=", "a/b", "h", true, "Warning")}},
      {"numbers become text", file("lint:rule{target = 1, id = 5, title = 2.5, help = 'H', handler = 'h'}"),
       {make("1", "5", "h", true, std::nullopt, "2.5")}},
      {"unknown keys ignored", file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'h', extra = {}}"),
       {make("package=", "a/b", "h", true)}},
      {"undefined handler", file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'missing'}"),
       {make("package=", "a/b", "missing", false)}},
      {"handler names a table", "t = {}\n" + file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 't'}"),
       {make("package=", "a/b", "t", false)}},
      {"handler names a string", "s = 'x'\n" + file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 's'}"),
       {make("package=", "a/b", "s", false)}},
      {"handler defined by register itself",
       file("function late() end lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'late'}"),
       {make("package=", "a/b", "late", true)}},
      {"handler defined after register in the chunk",
       "function register(lint) lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'after'} end\n"
       "function after() end",
       {make("package=", "a/b", "after", true)}},
      {"handler found through a metatable on the globals",
       "setmetatable(_G, {__index = function(_, k) if k == 'virtual' then return print end end})\n" +
           file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'virtual'}"),
       {make("package=", "a/b", "virtual", true)}},
      {"a failing handler lookup finds nothing",
       "setmetatable(_G, {__index = function(_, k) if k == 'bad' then error('no') end end})\n" +
           file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'bad'}"),
       {make("package=", "a/b", "bad", false)}},
      {"fields read through __index",
       file("lint:rule(setmetatable({}, {__index = function(_, k) return k == 'target' and 'variable=v' or "
            "k == 'severity' and 'warning' or 'h' end}))"),
       {make("variable=v", "h", "h", true, "warning", "h", "h")}},
      {"three calls in order",
       file("for i = 1, 3 do lint:rule{id = 'a/r' .. i, title = 'T', help = 'H', handler = 'h'} end"),
       {make("package=", "a/r1", "h", true), make("package=", "a/r2", "h", true), make("package=", "a/r3", "h", true)}},
      {"no calls", file(""), {}},
      {"register's return values ignored", file("return false, 'x'"), {}},
      {"an error of rule caught by pcall records nothing",
       file("assert(not pcall(lint.rule, {id = 'a/b', title = 'T', help = 'H'}))\nlint:rule" + kTable),
       {make("package=", "a/b", "h", true)}},
      {"pcall sees rule's bare message",
       file("local ok, e = pcall(lint.rule)\nlint:rule{id = 'a/b', title = e, help = 'H', handler = 'h'}"),
       {make("package=", "a/b", "h", true, std::nullopt, "lint:rule expects a single registration table")}},
      {"rule called again from a handler lookup",
       "function register(lint)\n"
       "  lint:rule{id = 'a/first', title = 'T', help = 'H', handler = 'lazy'}\n"
       "  setmetatable(_G, {__index = function(_, k)\n"
       "    for i = 1, 50 do lint:rule{id = 'a/late', title = 'T', help = 'H', handler = 'x'} end\n"
       "  end})\n"
       "end",
       [] {
         // A lambda called on the spot lets a loop build this row's list inside the initializer.
         // The script installs __index after its first rule call, so the late entries can appear
         // just because 'lazy' is looked up after that. The function returns nothing, which leaves
         // 'lazy' not callable.
         std::vector<RawCustomLintRegistration> expected{make("package=", "a/first", "lazy", false)};
         // The late registrations are kept but their handlers are not looked up in turn. Each
         // lookup of 'x' would call __index again and add 50 more, so the expected total is
         // exactly 1 + 50 = 51. The list grows while 'lazy' is being looked up, so code doing that
         // lookup must not hold a reference into a vector that can reallocate.
         for (int i = 0; i < 50; ++i) expected.push_back(make("package=", "a/late", "x", false));
         return expected;
       }()},
      {"utf-8 texts", file("lint:rule{id = 'a/b', title = 'caf\\u{e9}', help = 'H', handler = 'h'}"),
       {make("package=", "a/b", "h", true, std::nullopt, "caf\xC3\xA9")}},
      // Title and help are only shown, and leave escaped as script text; the
      // other texts are names the engine looks up or parses, and stay as
      // written (their messages escape them).
      {"title and help escaped",
       "_G['h\\27'] = print\n" +
           file("lint:rule{target = 'v\\n', id = 'a\\r', title = 'T\\27[2J', help = 'line\\nnext\\u{2066}', "
                "severity = 's\\0', handler = 'h\\27'}"),
       {make("v\n", "a\r", "h\x1b", true, std::string("s\0", 2), "T\\x1b[2J", "line\\x0anext\\xe2\\x81\\xa6")}},
  };
  for (const Case& c : cases) {
    auto result = run_registration(c.source);
    // A failed run ends the whole test here, because the lines below dereference the result, which
    // is undefined when it holds an error. The streamed text is evaluated just on failure, when
    // error() may be read.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    // The text comparison comes first for its readable output; a mismatch does not stop the
    // remaining cases.
    EXPECT_EQ(describe(*result), describe(c.expected)) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Runs that fail: one message, no registration kept.

TEST(LuaRegistration, Failures) {
  struct Case {
    std::string name;
    std::string source;
    // The complete message, compared exactly, so a change in wording or in the order of its parts
    // must be made here too.
    std::string error;
  };
  // Starts the message of errors that arise once register is being called. A chunk that fails
  // while loading, or a register global that is missing or not a function, gives a message without
  // it.
  const std::string kPrefix = "custom lint registration failed: ";
  // The rows fix which error wins: a target of the wrong type is reported before a missing id, and
  // a missing id before a missing handler. They also separate two kinds of failure after the
  // prefix. An error from rule itself follows directly, while one the script raises gets "runtime
  // error: ", even when its text is the same. A position appears for error('inside') but not for
  // error('later', 0), since level 0 tells Lua to add none.
  const std::vector<Case> cases = {
      {"no register", "function h() end", "custom lint must define register(lint)"},
      {"register is a table", "register = {}", "custom lint has invalid register function: error converting Lua table to function"},
      {"register is a string", "register = 'x'", "custom lint has invalid register function: error converting Lua string to function"},
      {"register lookup raises", "setmetatable(_G, {__index = function() error('guarded', 0) end})",
       "custom lint has invalid register function: runtime error: guarded"},
      {"chunk raises", "error('top level')", "failed to execute custom lint: runtime error: lint/x.lua:1: top level"},
      {"chunk loops", "while true do end", "failed to execute custom lint: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions"},
      {"no argument", file("lint.rule()"), kPrefix + "lint:rule expects a single registration table"},
      {"three arguments", file("lint.rule(lint, {}, {})"), kPrefix + "lint:rule expects a single registration table"},
      {"one string", file("lint.rule('x')"), kPrefix + "lint:rule expects a single registration table"},
      {"method call with a string", file("lint:rule('x')"), kPrefix + "lint:rule expects a single registration table"},
      {"id and handler missing", file("lint:rule{title = 'T', help = 'H'}"), kPrefix + "registration must contain id"},
      {"empty id", file("lint:rule{id = '', title = 'T', help = 'H', handler = 'h'}"), kPrefix + "registration must contain id"},
      {"title missing", file("lint:rule{id = 'a/b', help = 'H', handler = 'h'}"), kPrefix + "registration must contain title"},
      {"help empty", file("lint:rule{id = 'a/b', title = 'T', help = '', handler = 'h'}"), kPrefix + "registration must contain help"},
      {"handler missing", file("lint:rule{id = 'a/b', title = 'T', help = 'H'}"), kPrefix + "registration must contain handler"},
      {"id a boolean", file("lint:rule{id = true, title = 'T', help = 'H', handler = 'h'}"),
       kPrefix + "error converting Lua boolean to string (expected string or number)"},
      {"target a table before a missing id", file("lint:rule{target = {}}"),
       kPrefix + "error converting Lua table to string (expected string or number)"},
      {"severity a boolean", file("lint:rule{id = 'a/b', title = 'T', help = 'H', severity = false, handler = 'h'}"),
       kPrefix + "error converting Lua boolean to string (expected string or number)"},
      {"title not utf-8", file("lint:rule{id = 'a/b', title = '\\255', help = 'H', handler = 'h'}"),
       kPrefix + "error converting Lua string to string (invalid UTF-8)"},
      {"a failure after a recorded registration keeps nothing",
       file("lint:rule{id = 'a/b', title = 'T', help = 'H', handler = 'h'}\nerror('later', 0)"),
       kPrefix + "runtime error: later"},
      {"register raises with position", file("error('inside')"), kPrefix + "runtime error: lint/x.lua:3: inside"},
      {"a script's error with rule's text is still a runtime error",
       file("error('lint:rule expects a single registration table')"),
       kPrefix + "runtime error: lint/x.lua:3: lint:rule expects a single registration table"},
      {"register loops", file("while true do end"), kPrefix + "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions"},
      {"__index of a registration field raises", file("lint:rule(setmetatable({}, {__index = function() error('idx', 0) end}))"),
       kPrefix + "runtime error: idx"},
  };
  for (const Case& c : cases) {
    auto result = run_registration(c.source);
    // Stops before error() is read from a result that holds a value. If a script unexpectedly
    // succeeds, the message lists what it recorded.
    ASSERT_FALSE(result) << c.name << ": " << describe(*result);
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

// The chunk lacks its closing "end", so it fails while being parsed and register is never called.
TEST(LuaRegistration, SyntaxErrorNamesTheChunk) {
  auto result = run_registration("function register(lint)");
  ASSERT_FALSE(result);
  // Calling rfind with position 0 tests for a prefix: it returns 0 if the message starts with the
  // text and npos otherwise. The rest is left open because that wording comes from Lua's parser.
  EXPECT_EQ(result.error().message.rfind("failed to execute custom lint: syntax error: lint/x.lua:1: ", 0), 0u)
      << result.error().message;
}

TEST(LuaRegistration, ChunkNameFollowsThePath) {
  // Calls the registration function directly because run_registration fixes the path to
  // lint/x.lua. The top-level error stops the chunk before register would be looked for, so
  // defining none does not matter.
  auto result = register_pipeline_lint_script({"pkg/lint/sub/n.lua", "error('x')"});
  ASSERT_FALSE(result);
  // The label drops the leading "pkg/" but keeps the directory below "lint", so pkg/lint/sub/n.lua
  // is reported as lint/sub/n.lua.
  EXPECT_EQ(result.error().message, "failed to execute custom lint: runtime error: lint/sub/n.lua:1: x");
}

}  // namespace
}  // namespace vesnar::lua_lint
