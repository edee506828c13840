// The sandboxed state: chunk names, libraries and removed globals, limits,
// error texts, JSON values handed to scripts, and hostile scripts that must
// end by themselves with a clean error.
#include "lua_lint/sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lua_lint/convert.h"
#include "lua_lint/lazy_json.h"
#include "src/lua_lint/lua_test_support.h"
#include "support/manual_clock.h"

namespace vesnar::lua_lint {
namespace {

using platform::json::Value;
using testing::check_text;
using testing::reporting;
using testing::run_check;
using testing::run_registration;

// ---------------------------------------------------------------------------
// Chunk names: the label starts at the last component named "lint".

TEST(LuaChunkName, Table) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"lint/naming.lua", "=lint/naming.lua"},
      {"a/lint/b/lint/c.lua", "=lint/c.lua"},
      {"vendor/lint/x/y.lua", "=lint/x/y.lua"},
      {"lint/lint/a.lua", "=lint/a.lua"},
      {"checks/c.lua", "=lint/c.lua"},
      {"c.lua", "=lint/c.lua"},
      {"/abs/./lint/../lint/z.lua", "=lint/z.lua"},
      {"Lint/c.lua", "=lint/c.lua"},  // case-sensitive
      {"lint", "=lint"},
      {"", "=lint/custom.lua"},
      {"/", "=lint/custom.lua"},
      {"./..", "=lint/custom.lua"},
      {"a/..", "=lint/custom.lua"},
      {"checks/\xff.lua", "=lint/\xEF\xBF\xBD.lua"},
  };
  for (const Case& c : cases) EXPECT_EQ(lua_chunk_name(c.path), c.name) << c.path;
}

TEST(LuaChunkName, RuntimeErrorsShowTheLabel) {
  EXPECT_EQ(check_text("\n\nfunction check() error('boom') end"),
            "error: custom lint failed: runtime error: lint/x.lua:3: boom");
}

// ---------------------------------------------------------------------------
// Libraries: base, table, string, utf8, math; nine globals removed.

TEST(LuaSandbox, GlobalsAndLibraries) {
  struct Case {
    std::string expression;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"type(os)", "nil"},
      {"type(io)", "nil"},
      {"type(_G.package)", "nil"},
      {"type(require)", "nil"},
      {"type(dofile)", "nil"},
      {"type(loadfile)", "nil"},
      {"type(load)", "nil"},
      {"type(collectgarbage)", "nil"},
      {"type(debug)", "nil"},
      {"type(coroutine)", "nil"},
      {"type(string.dump) .. type(('').dump)", "nilnil"},
      {"type(_G.os) .. type(_ENV.io) .. type(rawget(_G, 'load')) .. type(rawget(_ENV, 'debug'))", "nilnilnilnil"},
      {"type(_G.collectgarbage) .. type(_G.package) .. type(_G.require)", "nilnilnil"},
      {"type(print) .. type(pcall) .. type(xpcall) .. type(setmetatable)", "functionfunctionfunctionfunction"},
      {"string.format('%d-%s', 7, 'x')", "7-x"},
      {"(function() local t = {1} table.insert(t, 2) return table.concat(t, ',') end)()", "1,2"},
      {"tostring(math.floor(3.7))", "3"},
      {"utf8.char(233)", "\xC3\xA9"},
      {"(function() local n = 0 for _ in pairs({a = 1, b = 2}) do n = n + 1 end return tostring(n) end)()", "2"},
      {"('abc'):upper()", "ABC"},
      {"tostring(2^53)", "9.007199254741e+15"},
      {"_VERSION", "Lua 5.4"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_text(reporting(c.expression)), c.expected) << c.expression;
}

// Every function a script is given runs in a real handler run: a wrapper
// that charges a function must hand it whatever it needs (math.random reads
// its generator state from an upvalue). The cases name each function they
// call, and the second test checks that they name every function there is.
struct LibraryCall {
  std::string function;    // "string.find", a base function's bare name, "__add" of the string metatable
  std::string expression;  // what the handler reports, through show(...)
  std::string expected;
};

const std::vector<LibraryCall>& library_calls() {
  static const std::vector<LibraryCall> calls = {
      {"assert", "show(assert(1, 'm'))", "1,m"},
      {"error", "show(pcall(error, 'boom', 0))", "false,boom"},
      {"getmetatable", "show(getmetatable('').__index == string)", "true"},
      {"ipairs", "(function() local n = 0 for i, v in ipairs({5, 6}) do n = n + i * v end return show(n) end)()",
       "17"},
      {"next", "show(next({7}))", "1,7"},
      {"pairs", "(function() local n = 0 for k, v in pairs({a = 1, b = 2}) do n = n + v end return show(n) end)()",
       "3"},
      {"pcall", "show(pcall(function(a) return a, 2 end, 1))", "true,1,2"},
      {"print", "show(print('x', 1))", ""},
      {"rawequal", "show(rawequal('a', 'a'), rawequal({}, {}))", "true,false"},
      {"rawget", "show(rawget(setmetatable({}, {__index = {a = 1}}), 'a'), rawget({a = 2}, 'a'))", "nil,2"},
      {"rawlen", "show(rawlen({1, 2}), rawlen('abc'))", "2,3"},
      {"rawset", "show(rawset({}, 'a', 1).a)", "1"},
      {"select", "show(select('#', 1, nil, 3), select(-1, 'a', 'b'))", "3,b"},
      {"setmetatable", "show(setmetatable({}, {__index = {a = 1}}).a)", "1"},
      {"tonumber", "show(tonumber('0x10'), tonumber('z', 36), tonumber(' 1.5 '), tonumber('x'))", "16,35,1.5,nil"},
      {"tostring", "show(tostring(1.5), tostring(nil), tostring(7))", "1.5,nil,7"},
      {"type", "show(type(nil), type({}), type(print))", "nil,table,function"},
      {"warn", "show(warn('x'))", ""},
      {"xpcall", "show(xpcall(error, function(m) return 'handled ' .. m end, 'e'))", "false,handled e"},
      {"xpcall", "show(xpcall(function(a) return a end, print, 4))", "true,4"},

      {"string.byte", "show(('AB'):byte(1, -1))", "65,66"},
      {"string.char", "show(string.char(72, 105))", "Hi"},
      {"string.find", "show(('a.b'):find('.', 1, true), ('hello'):find('l+'))", "2,3,4"},
      {"string.format", "show(string.format('%5.1f|%d|%s|%q', 3.14159, 7, 'x', 1))", "  3.1|7|x|1"},
      {"string.gmatch", "(function() local t = {} for w in ('a b c'):gmatch('%a') do t[#t + 1] = w end "
                        "return show(table.concat(t)) end)()",
       "abc"},
      {"string.gsub", "show(('abc'):gsub('%w', {a = 1}))", "1bc,3"},
      {"string.len", "show(('abc'):len())", "3"},
      {"string.lower", "show(('ABC'):lower())", "abc"},
      {"string.match", "show(('key=val'):match('(%w+)=(%w+)'))", "key,val"},
      {"string.pack", "show(#string.pack('i4z', 7, 'ab'))", "7"},
      {"string.packsize", "show(string.packsize('i4i2'))", "6"},
      {"string.rep", "show(('ab'):rep(3, '-'))", "ab-ab-ab"},
      {"string.reverse", "show(('abc'):reverse())", "cba"},
      {"string.sub", "show(('hello'):sub(2, 3), ('hello'):sub(-2))", "el,lo"},
      {"string.unpack", "show(string.unpack('i4', string.pack('i4', 7)))", "7,5"},
      {"string.upper", "show(('abc'):upper())", "ABC"},

      {"__add", "show('10' + 1)", "11"},
      {"__sub", "show('10' - 1)", "9"},
      {"__mul", "show('2' * '3')", "6"},
      {"__div", "show('7' / '2')", "3.5"},
      {"__mod", "show('7' % '4')", "3"},
      {"__pow", "show('2' ^ '3')", "8.0"},
      {"__unm", "show(-'2')", "-2"},
      {"__idiv", "show('7' // '2')", "3"},

      {"table.concat", "show(table.concat({1, 2, 3}, '-'))", "1-2-3"},
      {"table.insert", "(function() local t = {1, 3} table.insert(t, 2, 2) table.insert(t, 4) "
                       "return show(table.concat(t)) end)()",
       "1234"},
      {"table.move", "show(table.concat(table.move({1, 2, 3}, 1, 3, 2), ''))", "1123"},
      {"table.pack", "show(table.pack(1, nil, 3).n)", "3"},
      {"table.remove", "show(table.remove({1, 2, 3}), table.remove({1, 2, 3}, 1))", "3,1"},
      {"table.sort", "(function() local t = {3, 1, 2} table.sort(t) local u = {'a', 'c', 'b'} "
                     "table.sort(u, function(x, y) return x > y end) return show(table.concat(t), table.concat(u)) end)()",
       "123,cba"},
      {"table.unpack", "show(table.unpack({1, 2, 3}, 2))", "2,3"},

      {"utf8.char", "show(utf8.char(72, 233))", "H\xC3\xA9"},
      {"utf8.codes", "(function() local t = {} for p, c in utf8.codes('h\\u{E9}') do t[#t + 1] = p .. ':' .. c end "
                     "return show(table.concat(t, ' ')) end)()",
       "1:104 2:233"},
      {"utf8.codepoint", "show(utf8.codepoint('h\\u{E9}', 1, -1))", "104,233"},
      {"utf8.len", "show(utf8.len('h\\u{E9}'), utf8.len('\\xff'))", "2,nil,1"},
      {"utf8.offset", "show(utf8.offset('h\\u{E9}x', 3))", "4"},

      {"math.abs", "show(math.abs(-3))", "3"},
      {"math.acos", "show(math.acos(1))", "0.0"},
      // Lua 5.3's math functions, which the linked library keeps.
      {"math.atan2", "show(math.atan2(0, 1))", "0.0"},
      {"math.cosh", "show(math.cosh(0))", "1.0"},
      {"math.frexp", "show(math.frexp(8))", "0.5,4"},
      {"math.ldexp", "show(math.ldexp(0.5, 4))", "8.0"},
      {"math.log10", "show(math.log10(100))", "2.0"},
      {"math.pow", "show(math.pow(2, 3))", "8.0"},
      {"math.sinh", "show(math.sinh(0))", "0.0"},
      {"math.tanh", "show(math.tanh(0))", "0.0"},
      {"math.asin", "show(math.asin(0))", "0.0"},
      {"math.atan", "show(math.atan(0, 1))", "0.0"},
      {"math.ceil", "show(math.ceil(1.2))", "2"},
      {"math.cos", "show(math.cos(0))", "1.0"},
      {"math.deg", "show(math.deg(math.pi))", "180.0"},
      {"math.exp", "show(math.exp(0))", "1.0"},
      {"math.floor", "show(math.floor(1.8), math.floor('2'))", "1,2"},
      {"math.fmod", "show(math.fmod(7, 3), math.fmod(-7.5, 2))", "1,-1.5"},
      {"math.log", "show(math.log(8, 2), math.log(1))", "3.0,0.0"},
      {"math.max", "show(math.max(1, 5, 3))", "5"},
      {"math.min", "show(math.min(4, 2, 3))", "2"},
      {"math.modf", "show(math.modf(3.5))", "3,0.5"},
      {"math.rad", "show(math.rad(180) == math.pi)", "true"},
      {"math.sin", "show(math.sin(0))", "0.0"},
      {"math.sqrt", "show(math.sqrt(16))", "4.0"},
      {"math.tan", "show(math.tan(0))", "0.0"},
      {"math.tointeger", "show(math.tointeger(3.0), math.tointeger(3.5))", "3,nil"},
      {"math.type", "show(math.type(1), math.type(1.0), math.type('1'))", "integer,float,nil"},
      {"math.ult", "show(math.ult(1, -1))", "true"},
      {"math.random", "(function() local x = math.random() return show(x >= 0 and x < 1) end)()", "true"},
      {"math.random", "(function() local x = math.random(6) return show(x >= 1 and x <= 6) end)()", "true"},
      {"math.random", "show(math.random(3, 3), math.type(math.random(0)))", "3,integer"},
      {"math.randomseed", "show(math.randomseed(42))", "42,0"},
      // Same input, same output: a run starts seeded as randomseed() seeds,
      // the same in every run, whatever the time or the addresses.
      {"math.randomseed", "(function() local a = math.random(1 << 40) math.randomseed() "
                          "return show(a == math.random(1 << 40)) end)()",
       "true"},
  };
  return calls;
}

const char* const kShow = R"(
local function show(...)
  local t = {}
  for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end
  return table.concat(t, ',')
end
)";

TEST(LuaSandbox, EveryLibraryFunctionRuns) {
  ::testing::internal::CaptureStdout();
  std::string printed;
  for (const LibraryCall& call : library_calls()) {
    EXPECT_EQ(check_text(kShow + reporting(call.expression)), call.expected) << call.function << ": " << call.expression;
    if (call.function == "print") printed = "x\t1\n";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed);
}

TEST(LuaSandbox, LibraryCallsCoverEveryFunction) {
  std::set<std::string> covered;
  for (const LibraryCall& call : library_calls()) covered.insert(call.function);
  const char* const list = R"(
function check()
  local names = {}
  local function add(prefix, t)
    for k, v in pairs(t) do if type(v) == 'function' then names[#names + 1] = prefix .. k end end
  end
  add('', _G)
  add('string.', string)
  add('table.', table)
  add('utf8.', utf8)
  add('math.', math)
  add('', getmetatable(''))
  table.sort(names)
  local out = {}
  for i, name in ipairs(names) do out[i] = {message = name} end
  return out
end
)";
  auto findings = run_check(list);
  ASSERT_TRUE(findings) << findings.error().message;
  std::set<std::string> functions;
  for (const auto& finding : *findings) functions.insert(finding.message);
  functions.erase("check");
  EXPECT_EQ(functions, covered);
}

// Same input, same output: the generator draws the same in every run.
TEST(LuaSandbox, RandomDrawsAreTheSameInEveryRun) {
  const std::string draws = kShow + reporting("show(math.random(1 << 50), math.random(), math.random(10, 20))");
  const std::string first = check_text(draws);
  EXPECT_EQ(first.find("error"), std::string::npos) << first;
  EXPECT_EQ(check_text(draws), first);
}

TEST(LuaSandbox, PrintIsKept) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(check_text("print('from lint', 1)\n" + reporting("'ok'")), "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "from lint\t1\n");
}

// What print writes: script text escaped (control characters other than
// tab, the characters that reorder or break a line, bytes that are not
// UTF-8, one escape per byte), everything else as it is, and one line per
// call.
TEST(LuaSandbox, PrintEscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string print;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"print('\\27[2J\\27[31mFAKE LOG LINE')", "\\x1b[2J\\x1b[31mFAKE LOG LINE\n"},
      {"print('tab\\tand\\nnewline')", "tab\tand\\x0anewline\n"},
      {"print('cr\\rnul\\0del\\127bell\\7')", "cr\\x0dnul\\x00del\\x7fbell\\x07\n"},
      {"print('caf\\u{e9} \\u{1F600}')", "caf\u00e9 \U0001F600\n"},
      {"print('csi\\u{9b}31m')", "csi\\xc2\\x9b31m\n"},
      {"print('bad\\xff\\xc3(')", "bad\\xff\\xc3(\n"},
      {"print('back\\\\x1b')", "back\\x1b\n"},
      {"print(1, nil, true, 2.5)", "1\tnil\ttrue\t2.5\n"},
      {"print(setmetatable({}, {__tostring = function() return '\\27t' end}))", "\\x1bt\n"},
      {"print()", "\n"},
      // The bidirectional embeddings, overrides and isolates; their
      // neighbours are written as they are.
      {"print('a\\u{202A}b')", "a\\xe2\\x80\\xaab\n"},
      {"print('a\\u{202B}b')", "a\\xe2\\x80\\xabb\n"},
      {"print('a\\u{202C}b')", "a\\xe2\\x80\\xacb\n"},
      {"print('a\\u{202D}b')", "a\\xe2\\x80\\xadb\n"},
      {"print('a\\u{202E}b')", "a\\xe2\\x80\\xaeb\n"},
      {"print('a\\u{2066}b')", "a\\xe2\\x81\\xa6b\n"},
      {"print('a\\u{2067}b')", "a\\xe2\\x81\\xa7b\n"},
      {"print('a\\u{2068}b')", "a\\xe2\\x81\\xa8b\n"},
      {"print('a\\u{2069}b')", "a\\xe2\\x81\\xa9b\n"},
      {"print('a\\u{061C}b\\u{200E}c\\u{200F}d')", "a\\xd8\\x9cb\\xe2\\x80\\x8ec\\xe2\\x80\\x8fd\n"},
      {"print('a\\u{2028}b\\u{2029}c\\u{FEFF}d')", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\\xef\\xbb\\xbfd\n"},
      {"print('a\\u{202F}b')", "a\u202fb\n"},
      {"print('a\\u{2065}b')", "a\u2065b\n"},
      {"print('a\\u{206A}b')", "a\u206ab\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const std::string result = check_text(c.print + "\n" + reporting("'ok'"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written) << c.print;
    EXPECT_EQ(result, "ok") << c.print;
  }
}

// A state writes at most kPrintBudget bytes; the first character that does
// not fit ends its output, closing the line. The next run starts afresh.
TEST(LuaSandbox, PrintStopsAtItsBudget) {
  ::testing::internal::CaptureStdout();
  const std::string result = check_text(
      "for i = 1, 1000 do print(('x'):rep(99)) end print('after')\n" + reporting("'ok'"));
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, "ok");
  std::string expected;
  for (int i = 0; i < 655; ++i) expected += std::string(99, 'x') + "\n";
  expected += std::string(35, 'x') + "\n";
  ASSERT_EQ(expected.size(), kPrintBudget);
  EXPECT_EQ(lines, expected);

  // Escapes count as what they write, and are never cut.
  ::testing::internal::CaptureStdout();
  check_text("print(('\\27'):rep(20000))\n" + reporting("'ok'"));
  const std::string escapes = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(escapes.size(), 16383u * 4 + 1);
  EXPECT_EQ(escapes.substr(escapes.size() - 5), "\\x1b\n");

  ::testing::internal::CaptureStdout();
  check_text("print('next run')\n" + reporting("'ok'"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "next run\n");
}

// With standard output a full pipe nobody reads, print writes nothing and
// the run goes on: it neither blocks nor fails. (A print that waited for a
// reader would hang this test, which reads only after the run.)
TEST(LuaSandbox, PrintIntoAFullPipeDoesNotBlockTheRun) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'h');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  const std::string result = check_text("for i = 1, 1000 do print(('x'):rep(99)) end\n" + reporting("'done'"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string drained;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) drained.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(result, "done");
  // Only what filled the pipe: the run's output was dropped.
  EXPECT_EQ(drained.find('x'), std::string::npos);
}

TEST(LuaSandbox, NoStateSurvivesARun) {
  // A run that changes shared things: the string metatable, a global, a
  // library table. The next run sees the stock ones again.
  EXPECT_EQ(check_text("getmetatable('').__index = function() return function() return 'hijacked' end end\n"
                       "string.upper = nil\nleftover = 1\n" +
                       reporting("('x'):upper()")),
            "hijacked");
  EXPECT_EQ(check_text(reporting("('x'):upper() .. tostring(leftover) .. type(string.upper)")), "Xnilfunction");
}

// ---------------------------------------------------------------------------
// Limits.

TEST(LuaSandbox, FreshStateStartsWithinLimits) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox) << sandbox.error().message;
  EXPECT_FALSE((*sandbox)->tripped());
  EXPECT_EQ((*sandbox)->instructions(), 0u);
  EXPECT_GT((*sandbox)->memory_used(), 0u);
  EXPECT_LT((*sandbox)->memory_used(), kMemoryLimit / 16);
}

TEST(LuaSandbox, InstructionCounterSaturates) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  (*sandbox)->add_instructions(UINT64_MAX - 5);
  (*sandbox)->add_instructions(1000);
  EXPECT_EQ((*sandbox)->instructions(), UINT64_MAX);
}

TEST(LuaSandbox, BudgetEndsAfterAboutAMillionInstructions) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  LuaSandbox& box = **sandbox;
  std::optional<std::string> failure;
  int status = box.protect([&](lua_State*) { failure = box.execute("local i = 0 while true do i = i + 1 end", "=t"); });
  ASSERT_EQ(status, LUA_OK);
  EXPECT_EQ(failure, "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
  EXPECT_TRUE(box.tripped());
  // The 1,000,001st instruction trips before it runs.
  EXPECT_EQ(box.instructions(), 1'000'001u);
}

TEST(LuaSandbox, ClockBudgetTripsAtTheNextHookCall) {
  // Time spent before any script instruction (here: by the host) counts:
  // the clock runs from the hook's installation, and exactly 2 seconds
  // still pass. The suite's clock moves only when the test moves it.
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "past the budget" : "at the budget");
    auto sandbox = custom_lint_lua();
    ASSERT_TRUE(sandbox);
    LuaSandbox& box = **sandbox;
    testing::ManualClock::advance(past ? kWallClockBudget + std::chrono::nanoseconds(1) : kWallClockBudget);
    std::optional<std::string> failure;
    ASSERT_EQ(box.protect([&](lua_State*) { failure = box.execute("for i = 1, 5000 do end", "=t"); }), LUA_OK);
    if (!past) {
      EXPECT_EQ(failure, std::nullopt);
      continue;
    }
    EXPECT_EQ(failure, "runtime error: custom lint exceeded Lua execution limits: more than 2 seconds");
    // The clock is read once a thousand instructions.
    EXPECT_EQ(box.instructions(), 1'000u);
  }
}

// Whatever its instructions cost, a run whose thread spends more CPU time
// than its allowance (the backstop far above what honest work spends) ends
// as a run past its budget; exactly the allowance still passes. The suite's CPU clock moves only when the test
// moves it: here by the host, between the hook's installation and the
// first instruction, or inside a library call.
TEST(LuaSandbox, CpuTimePastTheAllowanceEndsTheRunByItsBudget) {
  using std::chrono::nanoseconds;
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "past the allowance" : "at the allowance");
    auto sandbox = custom_lint_lua();
    ASSERT_TRUE(sandbox);
    LuaSandbox& box = **sandbox;
    testing::ManualClock::advance_cpu(past ? cpu_allowance(0) + nanoseconds(1) : cpu_allowance(0));
    std::optional<std::string> failure;
    ASSERT_EQ(box.protect([&](lua_State*) { failure = box.execute("for i = 1, 5000 do end", "=t"); }), LUA_OK);
    if (!past) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_LT(box.instructions(), 100'000u);
      continue;
    }
    EXPECT_EQ(failure, "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
    EXPECT_EQ(box.instructions(), kInstructionBudget + 1);
  }

  // A library call checks the allowance as it checks the budget, before it
  // runs, once the clock is due (here: a hook period of instructions has
  // been counted; called from the host, so that no hook runs in between).
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  LuaSandbox& box = **sandbox;
  box.add_instructions(kHookPeriod);
  const int status = box.protect([](lua_State* L) {
    testing::ManualClock::advance_cpu(cpu_allowance(0) + nanoseconds(1));
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "find");
    lua_pushliteral(L, "abc");
    lua_pushliteral(L, "c");
    lua_call(L, 2, 1);
  });
  EXPECT_EQ(box.step_result(status),
            "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
}

// Running one chunk in a fresh sandbox: how it ended and the instructions
// it was charged.
struct ChunkRun {
  std::optional<std::string> failure;
  std::uint64_t instructions = 0;
};

ChunkRun run_chunk(const std::string& chunk) {
  ChunkRun run;
  auto sandbox = custom_lint_lua();
  if (!sandbox) {
    run.failure = sandbox.error().message;
    return run;
  }
  LuaSandbox& box = **sandbox;
  EXPECT_EQ(box.protect([&](lua_State*) { run.failure = box.execute(chunk, "=t"); }), LUA_OK);
  run.instructions = box.instructions();
  return run;
}

// Instructions counted for running `chunk`, which must succeed.
std::uint64_t counted_instructions(const std::string& chunk) {
  const ChunkRun run = run_chunk(chunk);
  EXPECT_EQ(run.failure, std::nullopt) << chunk;
  return run.instructions;
}

// Work that one instruction or library call does in proportion to its input
// is charged to the budget, so such runs end by the budget, in milliseconds,
// and not by the 2-second clock.
TEST(LuaSandbox, WorkInsideInstructionsEndsByTheBudget) {
  const char* const chunks[] = {
      "string.find(string.rep('a', 40000), string.rep('a-', 25) .. 'b')",
      "local s = ('x'):rep(2 << 20) while true do local t = s .. s end",
      "local s = ('x'):rep(2 << 20) while true do local t = string.format('%s%s', s, s) end",
      "local s = ('x'):rep(4 << 20) while true do local t = s:upper() end",
      "while true do local s = ('x'):rep(4 << 20) end",
      "local t = {} for i = 1, 10000 do t[i] = 'xxxxxxxxxx' end while true do table.concat(t) end",
      // Long strings compared, or looked up as keys, by instructions and by
      // the base functions: two of 4 MiB alike but for their last byte, or
      // equal but distinct.
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' while true do local c = a == b end",
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'y' while true do local c = a < b end",
      "local a = ('\\0'):rep(4 << 20) local b = a:sub(1, -2) .. '\\1' while true do local c = a <= b end",
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' local t = {[a] = 1} while true do local c = t[b] end",
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' local t = {[a] = 1} while true do t[b] = 2 end",
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' while true do rawequal(a, b) end",
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' local t = {[a] = 1} while true do rawget(t, b) end",
      "local a = ('x'):rep(4 << 20) local b = a:sub(1, -2) .. 'x' local t = {[a] = 1} while true do next(t, b) end",
      // One lookup along 2,000 tables that each hold a key of 1 MiB alike
      // but for its last byte.
      "local a = ('x'):rep(1 << 20) local b = a:sub(1, -2) .. 'y' local t = {[a] = 1} "
      "for i = 1, 1999 do t = setmetatable({[a] = 1}, {__index = t}) end local c = t[b]",
      // Library calls working without allocating: items unpacked, format
      // bytes read, bytes skipped, digits worked out, bytes quoted.
      "local f, s = ('i1'):rep(200000), ('\\1'):rep(200000) while true do string.unpack(f, s) end",
      "local f = (' '):rep(4 << 20) while true do string.packsize(f) end",
      "local s = ('\\x80'):rep(4 << 20) local step = utf8.codes('') while true do step(s, 0) end",
      "while true do local s = string.format('%99.99f', 1e308) end",
      "local s = ('\\1'):rep(1 << 20) while true do local q = string.format('%q', s) end",
      // The same work ending in an error, caught.
      "local s = ('\\x80'):rep(4 << 20) .. '\\xff' local step = utf8.codes('') while true do pcall(step, s, 0) end",
      "local s = ('a'):rep(200000) .. '\\xff' while true do pcall(utf8.codepoint, s, 1, -1) end",
      "local s = ('x'):rep(4 << 20) while true do pcall(string.unpack, 'z', s) end",
      // Numerals read and floats written wherever Lua converts them.
      "local s = (' '):rep(4 << 20) .. '1' while true do local y = s + 0 end",
      "local s = (' '):rep(4 << 20) .. '1' while true do local y = ('x'):sub(s) end",
      "local s = (' '):rep(4 << 20) .. '1' while true do for i = 1, s do end end",
      "local s = ('a'):rep(4 << 20) while true do pcall(math.abs, s) end",
      "local x = 1e308 while true do local s = x .. '' end",
      "while true do local s = tostring(1e308) end",
      // Every extra argument copied by `...`.
      "local t = {} for i = 1, 100000 do t[i] = i end "
      "local function f(...) while true do local n = select('#', ...) end end f(table.unpack(t))",
  };
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    const ChunkRun run = run_chunk(chunk);
    EXPECT_EQ(run.failure, "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
    EXPECT_GT(run.instructions, kInstructionBudget);
  }
}

// What comparing strings and looking string keys up costs beyond the
// instructions themselves: the same code run 100 times on long operands
// and on short ones differs by 100 times the charge, one step per 64 bytes
// the operation may examine and four per NUL byte an ordering goes through.
TEST(LuaSandbox, StringComparisonsAndKeysCostTheirBytes) {
  const std::string strings =
      "local A = ('x'):rep(65536) local B = A:sub(1, -2) .. 'x' local C = A:sub(2) "
      "local D = 'y' .. A:sub(2) local E = A:sub(1, -2) .. 'y' "
      "local N = ('\\0'):rep(100) local M = N:sub(1, -2) .. '\\1' ";
  struct Case {
    const char* name;
    const char* operands;  // x and y on the long side
    const char* prelude;
    const char* body;
    std::uint64_t steps;
  };
  const Case cases[] = {
      {"== of distinct equal strings", "A, B", "", "local c = x == y", 1024},
      {"~= of distinct equal strings", "A, B", "", "local c = x ~= y", 1024},
      {"== of one string", "A, A", "", "local c = x == y", 0},
      {"== of lengths that differ", "A, C", "", "local c = x == y", 0},
      {"== with a short constant", "A, B", "", "local c = x == 'x'", 0},
      {"< alike but for the last byte", "A, E", "", "local c = x < y", 1023},
      {"< differing at the first byte", "A, D", "", "local c = x < y", 0},
      {"<= through 99 NUL bytes", "N, M", "", "local c = x <= y", 1 + 4 * 99},
      {"t[k]", "A, B", "local t = {[x] = 1}", "local c = t[y]", 1024},
      {"t[k] = v", "A, B", "local t = {[x] = 1}", "t[y] = 2", 1024},
      {"t[k] along an __index chain of three tables", "A, B",
       "local t = {[x] = 1} for i = 1, 2 do t = setmetatable({}, {__index = t}) end", "local c = t[y]", 3 * 1024},
      {"t[k] ending in an __index function", "A, B", "local t = setmetatable({}, {__index = function() end})",
       "local c = t[y]", 1024},
      {"a string indexed by a string", "A, B", "", "local c = x[y]", 1024},
      {"rawequal", "A, B", "", "rawequal(x, y)", 1024},
      {"rawget", "A, B", "local t = {[x] = 1}", "rawget(t, y)", 1024},
      {"rawset", "A, B", "local t = {[x] = 1}", "rawset(t, y, 2)", 1024},
      {"next", "A, B", "local t = {[x] = 1}", "next(t, y)", 1024},
      {"table.sort through 99 NUL bytes", "N, M", "local t = {x, y}", "table.sort(t)", 1 + 4 * 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prelude may be charged too: it is left out by running the body
    // no time at all as well.
    const auto charged = [&](int times) {
      const auto run = [&](const std::string& operands) {
        return counted_instructions(strings + "local x, y = " + operands + " " + c.prelude + " for i = 1, " +
                                    std::to_string(times) + " do " + c.body + " end");
      };
      return run(c.operands) - run("'p', 'p'");
    };
    EXPECT_EQ(charged(100) - charged(0), 100 * c.steps);
  }
}

// What the instructions converting values or copying `...` cost beyond
// themselves: the same code run 100 times on costly operands and on cheap
// ones differs by 100 times the charge.
TEST(LuaSandbox, ConversionsAndVarargsCostTheirWork) {
  struct Case {
    const char* name;
    const char* costly;  // x on the costly side
    const char* cheap;   // x on the cheap side
    const char* body;
    std::uint64_t steps;
    const char* prelude = "";  // run once before the loop
  };
  const Case cases[] = {
      // 14 digits of precision and 100 of exponent.
      // (Run once before, so that the texts they make exist already.)
      {"a float written by ..", "1e100", "'1'", "local c = x .. 'y'", 114, "local c = x .. 'y'"},
      {"two floats written by ..", "1e100", "'1'", "local c = x .. x", 228, "local c = x .. x"},
      // An integer written by `..` goes through the C library.
      {"an integer written by ..", "1", "'1'", "local c = x .. 'y'", 2, "local c = x .. 'y'"},
      // 401 bytes read, one step per 4 and one more, against 1 for '1'.
      {"a numeral as a for bound", "(' '):rep(400) .. '1'", "'1'", "for j = x, 0 do end", 100},
      {"a numeral in arithmetic", "(' '):rep(400) .. '1'", "'1'", "local c = x + 0", 100},
      // table.unpack returns 10 values (four steps each), and g's `...`
      // copies them (the stack grows for them before the loop).
      {"varargs", "{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}", "{}", "g(table.unpack(x))", 4 * 10 + 10, "g(table.unpack(x))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto charged = [&](const char* x, int times) {
      return counted_instructions(std::string("local function g(...) local n = select('#', ...) end local x = ") + x +
                                  " " + c.prelude + " for i = 1, " + std::to_string(times) + " do " + c.body + " end");
    };
    const auto difference = [&](int times) { return charged(c.costly, times) - charged(c.cheap, times); };
    EXPECT_EQ(difference(100) - difference(0), 100 * c.steps);
  }
}

// A method name is a constant, which the hook does not read: it is charged
// as long as the longest constant of the chunk, so a method looked up by a
// name of 1 MiB ends by the budget.
TEST(LuaSandbox, LongMethodNamesCostTheirBytes) {
  const std::string name(1 << 20, 'm');
  const ChunkRun run =
      run_chunk("local t = {[('m'):rep(1 << 20)] = function() end} while true do t:" + name + "() end");
  EXPECT_EQ(run.failure, "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
  EXPECT_GT(run.instructions, kInstructionBudget);
}

TEST(LuaSandbox, AChargePastTheBudgetTripsTheNextInstruction) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  LuaSandbox& box = **sandbox;
  box.add_instructions(kInstructionBudget + 1);
  std::optional<std::string> failure;
  ASSERT_EQ(box.protect([&](lua_State*) { failure = box.execute("local a = 1 local b = 2", "=t"); }), LUA_OK);
  EXPECT_EQ(failure, "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
  // The first instruction trips before it runs.
  EXPECT_EQ(box.instructions(), kInstructionBudget + 1 + 1);
}

TEST(LuaSandbox, LoadingTheChunkCostsNoInstructions) {
  // A chunk holding a MiB constant costs the instructions it runs, as the
  // same chunk with a one-byte constant does.
  std::uint64_t counted[2] = {};
  for (const std::size_t size : {std::size_t{1}, std::size_t{1} << 20}) {
    auto sandbox = custom_lint_lua();
    ASSERT_TRUE(sandbox);
    LuaSandbox& box = **sandbox;
    const std::string chunk = "local s = '" + std::string(size, 'x') + "'";
    std::optional<std::string> failure;
    ASSERT_EQ(box.protect([&](lua_State*) { failure = box.execute(chunk, "=t"); }), LUA_OK);
    EXPECT_EQ(failure, std::nullopt);
    counted[size == 1 ? 0 : 1] = box.instructions();
  }
  EXPECT_EQ(counted[0], counted[1]);
  EXPECT_LT(counted[1], 10u);
}

TEST(LuaSandbox, ChargesCountAgainstTheCap) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  LuaSandbox& box = **sandbox;
  std::size_t before = box.memory_used();
  int status = box.protect([&](lua_State* L) { box.charge(L, 1000); });
  ASSERT_EQ(status, LUA_OK);
  EXPECT_EQ(box.memory_used(), before + 1000 + kChargePerItem);
  status = box.protect([&](lua_State* L) { box.charge(L, kMemoryLimit); });
  ASSERT_EQ(status, LUA_ERRMEM);
  EXPECT_EQ(box.failure_text(status), "memory error: custom lint memory limit of 16 MiB reached");
  // Lua's own allocations now fail as well, and nothing aborts.
  status = box.protect([&](lua_State* L) { box.charge(L, kMemoryLimit - box.memory_used() - kChargePerItem); });
  ASSERT_EQ(status, LUA_OK);
  EXPECT_EQ(box.execute("local s = string.rep('x', 100)", "=t"), "memory error: custom lint memory limit of 16 MiB reached");
}

// An allocation refused at the cap that Lua's emergency collection then
// makes room for goes on: only one that fails for good ends the run. Here
// 20 MiB of garbage pass through a heap holding 10 MiB.
TEST(LuaSandbox, GarbageAtTheCapIsCollected) {
  EXPECT_EQ(check_text(reporting("(function() local keep, n = {}, 0 for i = 1, 10 do keep[i] = ('k'):rep(1 << 20) end "
                                 "for i = 1, 10 do n = n + #(('x'):rep(1 << 20) .. i) end return tostring(n) end)()")),
            std::to_string(10 * (1 << 20) + 11));
}

TEST(LuaSandbox, PanicThrowsInsteadOfAborting) {
  // Host code never raises outside a protected call; if it ever did, the
  // process must live and the state must still close.
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  lua_State* L = (*sandbox)->state();
  lua_pushliteral(L, "unprotected");
  try {
    lua_error(L);
    ADD_FAILURE() << "lua_error returned";
  } catch (const LuaPanic& panic) {
    EXPECT_STREQ(panic.what(), "unprotected");
  }
}

// ---------------------------------------------------------------------------
// The text of an error value.

TEST(LuaSandbox, ErrorValueTexts) {
  struct Case {
    std::string raise;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"error('plain', 0)", "plain"},
      {"error('at line')", "lint/x.lua:1: at line"},
      {"error(42)", "42"},
      {"error(1.5)", "1.5"},
      {"error(nil)", "(error object is a nil value)"},
      {"error()", "(error object is a nil value)"},
      {"error({})", "(error object is a table value)"},
      {"error(true)", "(error object is a boolean value)"},
      {"error(print)", "(error object is a function value)"},
      {"error(setmetatable({}, {__tostring = function() return 'shown' end}))", "shown"},
      {"error(setmetatable({}, {__tostring = function() error('inner') end}))", "(error object is a table value)"},
      {"error(setmetatable({}, {__tostring = function() while true do end end}))", "(error object is a table value)"},
      {"error(setmetatable({}, {__tostring = function() return {} end}))", "(error object is a table value)"},
      {"error(setmetatable({}, {__tostring = function() return 7 end}))", "(error object is a table value)"},
      // Escaped as script text, bytes that are not UTF-8 included.
      {"error('\\255', 0)", "\\xff"},
      {"error('a\\0b', 0)", "a\\x00b"},
      {"error('\\27[2J\\r\\nfake\\u{202E}txt\\u{2028}', 0)", "\\x1b[2J\\x0d\\x0afake\\xe2\\x80\\xaetxt\\xe2\\x80\\xa8"},
      // Texts past 64 KiB keep their first 64 KiB, in whole characters.
      {"error(('x'):rep(65536), 0)", std::string(65536, 'x')},
      {"error(('x'):rep(100000), 0)", std::string(65536, 'x') + " ... (truncated from 100000 bytes)"},
      {"error('a' .. ('\\u{e9}'):rep(40000), 0)",
       "a" + [] { std::string e; for (int i = 0; i < 32767; ++i) e += "\u00e9"; return e; }() +
           " ... (truncated from 80001 bytes)"},
      {"error(setmetatable({}, {__tostring = function() return ('y'):rep(70000) end}))",
       std::string(65536, 'y') + " ... (truncated from 70000 bytes)"},
      // The cut counts the escapes and never splits one.
      {"error('a' .. ('\\27'):rep(20000), 0)",
       "a" + [] { std::string e; for (int i = 0; i < 16383; ++i) e += "\\x1b"; return e; }() +
           " ... (truncated from 20001 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_text("function check() " + c.raise + " end"), "error: custom lint failed: runtime error: " + c.text)
        << c.raise;
  }
}

TEST(LuaSandbox, SyntaxErrorsNameTheChunk) {
  std::string text = check_text("function check(");
  EXPECT_EQ(text.rfind("error: failed to execute custom lint: syntax error: lint/x.lua:1: ", 0), 0u) << text;
}

TEST(LuaSandbox, BinaryChunksAreRefused) {
  std::string text = check_text(std::string("\x1bLuaT\0\x19\x93\r\n\x1a\n", 12));
  EXPECT_EQ(text.rfind("error: failed to execute custom lint: syntax error: ", 0), 0u) << text;
  EXPECT_NE(text.find("binary chunk"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Replaced base functions.

TEST(LuaSandbox, SetmetatableRefusesGc) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"setmetatable({}, {__gc = function() end})",
       "error: custom lint failed: runtime error: lint/x.lua:1: __gc metamethods are not allowed in custom lint"},
      {"setmetatable({}, {__gc = false})",
       "error: custom lint failed: runtime error: lint/x.lua:1: __gc metamethods are not allowed in custom lint"},
      // Added later, __gc marks nothing: Lua only looks when the metatable is set.
      {"local mt = {} setmetatable({}, mt) mt.__gc = function() while true do end end return {{message = 'ok'}}",
       "ok"},
      {"local t = setmetatable({}, {__index = {v = 'inherited'}}) return {{message = t.v}}", "inherited"},
      {"local t = setmetatable({}, {__metatable = 'locked'}) setmetatable(t, {})",
       "error: custom lint failed: runtime error: lint/x.lua:1: cannot change a protected metatable"},
      {"local t = setmetatable({}, {}) setmetatable(t, nil) return {{message = tostring(getmetatable(t))}}", "nil"},
      {"setmetatable({}, 1)",
       "error: custom lint failed: runtime error: lint/x.lua:1: bad argument #2 to 'setmetatable' (nil or table "
       "expected, got number)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_text("function check() " + c.body + " end"), c.expected) << c.body;
}

// No table is weak: a metatable holding __mode is refused, and no table
// can be given the field afterwards, whatever the way of writing it. (The
// collector settles a weak-keyed table's entries in one step no hook sees:
// 60,013 keys chained through one, in scattered order, take it seconds.)
TEST(LuaSandbox, WeakTablesAreRefused) {
  const std::string refusal = "error: custom lint failed: runtime error: lint/x.lua:1: " + std::string(kModeRefusal);
  EXPECT_EQ(refusal,
            "error: custom lint failed: runtime error: lint/x.lua:1: weak tables (__mode) are not allowed in custom lint");
  const char* const refused[] = {
      "setmetatable({}, {__mode = 'k'})",
      "setmetatable({}, {__mode = 'v'})",
      "setmetatable({}, {__mode = 'kv'})",
      "local mt = {} setmetatable({}, mt) mt.__mode = 'k'",
      "local mt = {} setmetatable({}, mt) mt['__' .. 'mode'] = 'k'",
      "local mt = {} setmetatable({}, mt) rawset(mt, '__mode', 'k')",
      "local mt = {__mode = 'k'}",
      "local mt = {['__' .. 'mode'] = 'v'}",
      "setmetatable({}, _ENV) __mode = 'k'",
      // The issue's chain: 60,013 keys, each holding the next through a
      // weak-keyed table, in scattered order.
      "local weak = setmetatable({}, {__mode = 'k'}) local keys = {} for i = 1, 60013 do keys[i] = {} end "
      "for i = 1, 60012 do weak[keys[i * 7919 % 60013 + 1]] = keys[(i + 1) * 7919 % 60013 + 1] end keys = nil",
  };
  for (const char* body : refused) {
    EXPECT_EQ(check_text("function check() " + std::string(body) + " end"), refusal) << body;
  }
  // A caught refusal leaves nothing weak behind; clearing the field, and
  // other fields, are allowed.
  EXPECT_EQ(check_text(reporting("(function() local mt = {} local t = setmetatable({}, mt) "
                                 "local ok = pcall(function() mt.__mode = 'k' end) "
                                 "mt.__mode = nil rawset(mt, '__mode', nil) mt.__index = {} "
                                 "return tostring(ok) .. ' ' .. tostring(rawget(mt, '__mode')) end)()")),
            "false nil");
}

// No script code runs with the hook off. Lua calls finalizers that way, and
// no path gives a table a __gc: setmetatable refuses it, and the metatables
// the engine sets (the array marker every converted array carries, the lazy
// tables' one) are out of the script's reach. A finalizer that ran, even
// while the state closes, would leave a note.
TEST(LuaSandbox, NoScriptCodeRunsWithTheHookOff) {
  const char* const attempts = R"(
local function finalizer() note('finalizer ran') end
local attempts = {
  function() getmetatable(plain.list).__gc = finalizer end,
  function() rawset(getmetatable(plain.list), '__gc', finalizer) end,
  function() setmetatable(plain.list, {__gc = finalizer}) end,
  function() setmetatable(plain.list, nil) end,
  function() getmetatable(lazy.object.inner).__gc = finalizer end,
  function() getmetatable(lazy).__gc = finalizer end,
  function() setmetatable({}, {__gc = finalizer}) end,
  -- Lua looks for __gc only when the metatable is set.
  function() local mt = {} setmetatable({}, mt) mt.__gc = finalizer end,
  -- Strings are never finalized.
  function() getmetatable('').__gc = finalizer end,
}
for i, attempt in ipairs(attempts) do note(i .. (pcall(attempt) and ' done' or ' refused')) end
)";
  std::vector<std::string> notes;
  {
    auto sandbox = custom_lint_lua();
    ASSERT_TRUE(sandbox);
    LuaSandbox& box = **sandbox;
    const Value data = Value::parse(R"({"list": [1, 2], "object": {"inner": [3]}})");
    const JsonImage image(data);
    std::optional<std::string> failure;
    ASSERT_EQ(box.protect([&](lua_State* L) {
      lua_pushlightuserdata(L, &notes);
      lua_pushcclosure(
          L,
          [](lua_State* L) {
            static_cast<std::vector<std::string>*>(lua_touserdata(L, lua_upvalueindex(1)))
                ->emplace_back(luaL_checkstring(L, 1));
            return 0;
          },
          1);
      lua_setglobal(L, "note");
      push_json(box, L, data);
      lua_setglobal(L, "plain");
      push_lazy_json(box, L, image);
      lua_setglobal(L, "lazy");
      failure = box.execute(attempts, "=attempts");
      if (failure) return;
      // Arrays converted after the attempts carry the marker as it was.
      push_json(box, L, data);
      lua_setglobal(L, "later");
      failure = box.execute("note(getmetatable(later.list)) note(tostring(getmetatable(later.object)))", "=later");
    }), LUA_OK);
    EXPECT_EQ(failure, std::nullopt);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"1 refused", "2 refused", "3 refused", "4 refused", "5 refused",
                                             "6 refused", "7 refused", "8 done", "9 done", "array", "nil"}));
}

TEST(LuaSandbox, XpcallReturnsAsTheStockOne) {
  struct Case {
    std::string call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"xpcall(function(a, b) return a + b, 'x' end, print, 1, 2)", "true 3 x"},
      {"xpcall(function() error('e', 0) end, function(m) return 'handled ' .. m end)", "false handled e"},
      {"xpcall(function() error({}) end, function(m) return type(m), 'dropped' end)", "false table"},
      {"xpcall(function() error('e') end, function(m) error('again') end)", "false error in error handling"},
      {"xpcall(error, function(m) return m end, 'direct', 0)", "false direct"},
  };
  for (const Case& c : cases) {
    std::string source =
        "function check() local r = table.pack(" + c.call +
        ") local parts = {} for i = 1, r.n do parts[i] = tostring(r[i]) end"
        " return {{message = table.concat(parts, ' ')}} end";
    EXPECT_EQ(check_text(source), c.expected) << c.call;
  }
  EXPECT_EQ(check_text("function check() xpcall(print) end"),
            "error: custom lint failed: runtime error: lint/x.lua:1: bad argument #2 to 'xpcall' (function expected, "
            "got no value)");
}

// ---------------------------------------------------------------------------
// JSON values handed to scripts.

TEST(LuaSandbox, JsonArgumentsAsLuaValues) {
  Value target = Value::parse(R"({"a": null, "empty": [], "obj": {}, "list": [1, "two", null],
                                  "big": 18446744073709551615, "max": 9223372036854775807,
                                  "neg": -3, "f": 1.0, "t": true})");
  struct Case {
    std::string expression;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // null is present, a light userdata, never nil
      {"type(target.a)", "userdata"},
      {"tostring(target.a ~= nil)", "true"},
      {"(function() for k in pairs(target) do if k == 'a' then return 'present' end end return 'absent' end)()",
       "present"},
      {"tostring(target.list[3] ~= nil and #target.list)", "3"},
      // arrays carry the marker, objects do not
      {"tostring(#target.empty)", "0"},
      {"tostring(getmetatable(target.empty) ~= nil)", "true"},
      {"tostring(getmetatable(target.empty) == getmetatable(target.list))", "true"},
      {"tostring(getmetatable(target.obj))", "nil"},
      {"tostring(getmetatable(target))", "nil"},
      // numbers
      {"math.type(target.big) .. ' ' .. tostring(target.big == 2^64)", "float true"},
      {"math.type(target.max) .. ' ' .. tostring(target.max == math.maxinteger)", "integer true"},
      {"math.type(target.neg)", "integer"},
      {"math.type(target.f)", "float"},
      {"tostring(target.t)", "true"},
      {"target.list[2]", "two"},
      {"tostring(package.version)", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_text(reporting(c.expression), Value::parse(R"({"version": 1})"), target), c.expected)
        << c.expression;
  }
}

TEST(LuaSandbox, JsonRoundTrip) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  LuaSandbox& box = **sandbox;
  struct Case {
    std::string json;
  };
  const std::vector<Case> cases = {
      {"null"}, {"true"}, {"-7"}, {"2.5"}, {R"("t\u00e9")"}, {"[]"}, {"{}"}, {"[null,[],{}]"},
      {R"({"a":null,"b":[1,{"c":[]}]})"},
  };
  for (const Case& c : cases) {
    Value value = Value::parse(c.json);
    std::optional<std::expected<Value, std::string>> back;
    int status = box.protect([&](lua_State* L) {
      push_json(box, L, value);
      back.emplace(lua_to_json(box, L, -1));
    });
    ASSERT_EQ(status, LUA_OK) << c.json;
    ASSERT_TRUE(*back) << c.json << ": " << back->error();
    EXPECT_TRUE(platform::json::equal(**back, value)) << c.json << " came back as " << (*back)->dump();
  }
}

TEST(LuaSandbox, LuaToJsonRefusals) {
  auto sandbox = custom_lint_lua();
  ASSERT_TRUE(sandbox);
  LuaSandbox& box = **sandbox;
  struct Case {
    std::string expression;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"print", "error converting Lua function to JSON"},
      {"'\\255'", "error converting Lua string to JSON (invalid UTF-8)"},
      {"{1, x = 2}", "error converting Lua table to JSON (mixed keys)"},
      {"{[2] = 1}", "error converting Lua table to JSON (mixed keys)"},
      {"(function() local t = {} t[1] = t return t end)()",
       "error converting Lua table to JSON (nesting deeper than the limit of 517 levels)"},
  };
  for (const Case& c : cases) {
    std::optional<std::expected<Value, std::string>> converted;
    std::optional<std::string> failure;
    int status = box.protect([&](lua_State* L) {
      failure = box.execute("value = " + c.expression, "=t");
      lua_getglobal(L, "value");
      converted.emplace(lua_to_json(box, L, -1));
    });
    ASSERT_EQ(status, LUA_OK) << c.expression;
    ASSERT_FALSE(failure) << *failure;
    ASSERT_FALSE(*converted) << c.expression;
    EXPECT_EQ(converted->error(), c.error) << c.expression;
  }
}

// Values as deep as the cap reach the handler, and a script walks them
// recursively, to and fro; one level more fails as an error.
TEST(LuaSandbox, DeepJsonFailsAsAnError) {
  const std::string walk = R"(
local function depth(v)
  if type(v) ~= "table" then return 0 end
  local deepest = 0
  for _, member in pairs(v) do deepest = math.max(deepest, depth(member)) end
  return deepest + 1
end
local function back(v) return {member = type(v) == "table" and back(v[1] or v.a) or v} end
function check(package, target)
  return {{message = depth(package) .. " " .. depth(target) .. " " .. depth(back(target))}}
end)";
  for (std::size_t levels : {kMaxConversionDepth, kMaxConversionDepth + 1}) {
    Value deep = Value::array();
    Value mixed = 1;
    for (std::size_t i = 0; i < levels; ++i) {
      deep = Value::array({deep});
      mixed = i % 2 == 0 ? Value::array({mixed}) : Value{{"a", mixed}};
    }
    const std::string figures = std::to_string(levels + 1) + " " + std::to_string(levels) + " ";
    if (levels == kMaxConversionDepth) {
      EXPECT_EQ(check_text(walk, deep, mixed), figures + std::to_string(levels + 1));
      continue;
    }
    EXPECT_EQ(check_text(walk, deep),
              "error: failed to prepare Lua package: error converting JSON to Lua (nesting deeper than the limit of "
              "517 levels)");
    EXPECT_EQ(check_text(walk, Value::object(), mixed),
              "error: failed to prepare Lua context: error converting JSON to Lua (nesting deeper than the limit of "
              "517 levels)");
  }
}

// ---------------------------------------------------------------------------
// Hostile scripts. Every row must end by itself, with a clean error, and
// leave the next run working.

struct BadInput {
  std::string name;
  std::string source;  // a lint file with a handler `check`, or with `register`
  bool registration;
  std::vector<std::string> any_of;  // the error contains one of these
};

const char* const kLimits = "custom lint exceeded Lua execution limits";
const char* const kMemory = "memory error: custom lint memory limit of 16 MiB reached";
const char* const kGcRefusal = "__gc metamethods are not allowed in custom lint";

std::string nested_braces(int depth) {
  return "function check() return " + std::string(depth, '{') + std::string(depth, '}') + " end";
}

std::vector<BadInput> bad_inputs() {
  return {
      {"endless loop", "function check() while true do end end", false, {kLimits}},
      {"pcall in a loop", "function check() while true do pcall(function() while true do end end) end end", false,
       {kLimits}},
      {"nested pcalls",
       "function check() pcall(pcall, pcall, function() while true do end end) return {{message = 'escaped'}} end",
       false,
       {kLimits}},
      {"catching the trip and returning findings",
       "function check() pcall(function() while true do end end) return {{message = 'escaped'}} end", false,
       {kLimits}},
      {"xpcall whose handler loops",
       "function check() xpcall(function() error('x') end, function() while true do end end) return {} end", false,
       {kLimits}},
      {"xpcall whose body and handler loop",
       "function check() xpcall(function() while true do end end, function() while true do end end) end", false,
       {kLimits}},
      {"looping __close", "function check() do local x <close> = setmetatable({}, {__close = function() while true do end end}) end end",
       false, {kLimits}},
      {"looping __close run by the trip's unwinding",
       "function check() local x <close> = setmetatable({}, {__close = function() while true do end end}) "
       "while true do end end",
       false,
       {kLimits}},
      {"looping __gc", "function check() setmetatable({}, {__gc = function() while true do end end}) end", false,
       {kGcRefusal}},
      {"__gc refused in a loop",
       "function check() for i = 1, 100 do assert(not pcall(setmetatable, {}, {__gc = function() while true do end end})) "
       "end error('refused every time', 0) end",
       false,
       {"runtime error: refused every time"}},
      {"string.rep beyond the cap", "function check() return string.rep('x', 1 << 25) end", false, {kMemory}},
      {"growing table",
       "function check() local t, i = {}, 0 while true do i = i + 1 t[i] = string.rep('x', 1000) .. i end end",
       false,
       {kMemory}},
      // A refused allocation ends the run: Lua collects the whole heap
      // before it refuses, so retrying would spend the run collecting.
      {"memory errors caught in a loop", "function check() while true do pcall(string.rep, 'x', 1 << 24) end end",
       false, {kMemory}},
      {"a concatenation refused with a full heap, retried",
       "function check() local t = {} for i = 1, 100000 do t[i] = {i} end local s = ('x'):rep(1 << 20) "
       "while true do pcall(function() return s .. s .. s .. s .. s .. s .. s .. s end) end end",
       false,
       {kMemory}},
      // A C function run as the error unwinds (a to-be-closed value's
      // __close, an xpcall handler) allocates before the next instruction.
      {"a refused allocation unwound through a __close that allocates",
       "function check() for i = 1, 10 do pcall(function() local g <close> = setmetatable({}, {__close = "
       "string.upper}) return ('x'):rep(1 << 25) end) end return {{message = 'escaped'}} end",
       false,
       {kMemory}},
      {"a refused allocation handled by an xpcall handler that allocates",
       "function check() for i = 1, 10 do xpcall(string.rep, string.upper, 'x', 1 << 25) end "
       "return {{message = 'escaped'}} end",
       false,
       {kMemory}},
      // 500,001 values ask Lua for its largest stack, which passes the cap.
      {"a stack refused at the cap, caught in a loop",
       "function check() local s = ('a'):rep(500000) .. '\\xff' while true do pcall(utf8.codepoint, s, 1, -1) end end",
       false,
       {kMemory}},
      {"a refused allocation caught, then a small one",
       "function check() pcall(string.rep, 'x', 1 << 24) local t = {} for i = 1, 10 do t[i] = i end end", false,
       {kMemory}},
      {"deep recursion", "function check() local function f() return f() + 1 end return f() end", false,
       {"stack overflow", kMemory, kLimits}},
      {"one 10 MB message listed 100,000 times",
       "function check() local d = {message = string.rep('x', 10 << 20)} local r = {} for i = 1, 100000 do r[i] = d "
       "end return r end",
       false,
       {kMemory}},
      {"lint:rule in a loop with a 10 MB title",
       "function register(lint) local t = string.rep('x', 10 << 20) for i = 1, 100000 do lint:rule{id = 'a/b', "
       "title = t, help = 'h', handler = 'h'} end end",
       true,
       {kMemory}},
      {"recursive __index",
       "function check() local t = setmetatable({}, {}) getmetatable(t).__index = function(s, k) return s[k] end "
       "return t.x end",
       false,
       {"stack overflow"}},
      {"recursive __tostring",
       "function check() local t = setmetatable({}, {__tostring = function(s) return tostring(s) end}) return "
       "tostring(t) end",
       false,
       {"C stack overflow"}},
      {"gsub calling gsub",
       "function check() local function f(s) return (s:gsub('.', f)) end return f('ab') end", false,
       {"C stack overflow"}},
      {"60,000 nested braces", nested_braces(60'000), false, {"C stack overflow"}},
      {"lint:rule from its own table's __index",
       "function register(lint) local t = {} setmetatable(t, {__index = function(s, k) lint:rule(s) end}) "
       "lint:rule(t) end",
       true,
       {"C stack overflow"}},
  };
}

TEST(LuaSandbox, BadInput) {
  // The suite's clock stands still: every row ends by a limit it reaches by
  // its own work, or by its own error.
  for (const BadInput& row : bad_inputs()) {
    std::string error;
    if (row.registration) {
      auto result = run_registration(row.source);
      ASSERT_FALSE(result) << row.name;
      error = result.error().message;
    } else {
      auto result = run_check(row.source);
      ASSERT_FALSE(result) << row.name;
      error = result.error().message;
    }
    bool matched = false;
    for (const std::string& text : row.any_of) matched = matched || error.find(text) != std::string::npos;
    EXPECT_TRUE(matched) << row.name << ": " << error;
    EXPECT_EQ(check_text(reporting("'next run'")), "next run") << "after " << row.name;
  }
}

TEST(LuaSandbox, LoopingHandlerGivesTheLimitsText) {
  EXPECT_EQ(check_text("function check() while true do end end"),
            "error: custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions");
}

}  // namespace
}  // namespace vesnar::lua_lint
