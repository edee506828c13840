// The bounded library under the run's limits: work inside one library call
// is charged to the hook counter, every call checks the run, and calls whose
// stock versions would run for minutes stop near the 2-second mark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "src/lua_lint/bounded_test_control.h"

namespace vesnar::lua_lint {
namespace {

using namespace std::chrono_literals;
using testing::kLimitsText;
using testing::TestControl;

struct Outcome {
  bool ok = false;
  std::string text;  // first result as text, or the error message
  std::chrono::steady_clock::duration elapsed{};
};

// Caps a state's memory as the sandbox does; frees and shrinks always succeed.
struct CappedAllocator {
  std::size_t used = 0;
  std::size_t cap = 0;
  static void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
    auto* self = static_cast<CappedAllocator*>(ud);
    if (ptr == nullptr) old_size = 0;
    if (new_size == 0) {
      std::free(ptr);
      self->used -= old_size;
      return nullptr;
    }
    if (new_size > old_size && self->used - old_size + new_size > self->cap) return nullptr;
    void* block = std::realloc(ptr, new_size);
    if (block != nullptr) self->used = self->used - old_size + new_size;
    return block;
  }
};

// Runs a chunk in a fresh state with the bounded library and, when asked,
// the instruction hook, both driven by `control`.
Outcome run(const std::string& code, TestControl& control, bool hook = true, std::size_t memory_cap = 0) {
  CappedAllocator allocator{0, memory_cap};
  lua_State* L = memory_cap != 0 ? lua_newstate(CappedAllocator::allocate, &allocator) : luaL_newstate();
  luaL_openlibs(L);
  Outcome out;
  if (!install_bounded_library(L, control)) {
    out.text = "install failed";
    lua_close(L);
    return out;
  }
  if (hook) control.install_hook(L);
  const auto start = std::chrono::steady_clock::now();
  if (luaL_loadbuffer(L, code.data(), code.size(), "=lint/test.lua") != LUA_OK) {
    out.text = lua_tostring(L, -1);
  } else if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
    out.text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)";
  } else {
    out.ok = true;
    std::size_t n = 0;
    const char* s = luaL_tolstring(L, -1, &n);
    out.text.assign(s, n);
  }
  out.elapsed = std::chrono::steady_clock::now() - start;
  lua_close(L);
  return out;
}

// After any run, a fresh run works as usual.
void expect_next_run_works() {
  TestControl control;
  const Outcome next = run("local k, v = ('key=value'):match('(%w+)=(%w+)') return k .. ':' .. v", control);
  EXPECT_TRUE(next.ok) << next.text;
  EXPECT_EQ(next.text, "key:value");
}

// Calls whose stock versions run for minutes or longer: each stops by itself
// with the hook's text, and by the instruction budget, which their work is
// charged to, well before the 2-second clock could.
TEST(BoundedLimits, RunawayCallsStopAtTheInstructionBudget) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"backtracking find", "return ('x'):rep(100):find(('x?'):rep(100) .. ('x'):rep(100))"},
      {"backtracking match caught by pcall",
       "for i = 1, 100 do pcall(string.match, ('a'):rep(60), ('a?'):rep(60) .. ('a'):rep(60)) end return 'done'"},
      {"move over the whole integer range", "return table.move({}, 1, math.maxinteger, 1)"},
      {"sort of long strings differing in the last byte",
       "local a = ('x'):rep(2 * 1024 * 1024) local b = a:sub(1, -2) .. 'y' "
       "local t = {a, b} while #t < 200000 do table.move(t, 1, math.min(#t, 200000 - #t), #t + 1) end "
       "table.sort(t) return 'sorted'"},
      {"many gsub calls over a megabyte",
       "local s = ('ab'):rep(1 << 19) for i = 1, 1000 do s:gsub('b', 'c') end return 'done'"},
      {"many sort calls over large tables",
       "local t = {3, 1, 2} while #t < 100000 do table.move(t, 1, #t, #t + 1) end "
       "for i = 1, 1000 do table.sort(t) end return 'done'"},
      {"gmatch over every position",
       "local n = 0 for a in (('x'):rep(1 << 20)):gmatch('x-y') do n = n + 1 end return n"},
      {"insert shifting a length of the whole integer range",
       "local t = setmetatable({}, {__len = function() return math.maxinteger - 1 end}) "
       "table.insert(t, 1, 'x') return 'inserted'"},
      {"remove shifting a length of the whole integer range",
       "local t = setmetatable({}, {__len = function() return math.maxinteger end}) "
       "return table.remove(t, 1)"},
      {"concat of empty texts over the whole integer range",
       "local strings = getmetatable('') strings.__len = function() return 0 end strings.__index = string.lower "
       "return table.concat('', '', 1, math.maxinteger)"},
      {"lazy repetitions backtracking over 40,000 bytes",
       "return string.find(string.rep('a', 40000), string.rep('a-', 25) .. 'b')"},
      {"unpacking a long list again and again",
       "local t = {1} while #t < 100000 do table.move(t, 1, #t, #t + 1) end "
       "while true do table.unpack(t) end"},
      {"bytes of a long text again and again",
       "local s = ('x'):rep(100000) while true do s:byte(1, -1) end"},
      {"counting the characters of 4 MB again and again",
       "local s = ('x'):rep(4 << 20) while true do utf8.len(s) end"},
      {"reading a numeral of 4 MB again and again",
       "local s = (' '):rep(4 << 20) .. '1' while true do tonumber(s) end"},
      {"a 1 MB needle looked for in an empty text again and again",
       "local needle = ('a'):rep(1 << 20) for i = 1, 300 do (''):find(needle) end return 'done'"},
      {"a set of 256 KB tried at every position again and again",
       "local set = '[' .. ('a'):rep(1 << 18) .. ']' local s = ('b'):rep(10) "
       "for i = 1, 100 do s:find(set) s:match(set .. '*c') s:find(set .. '-c') s:find('%f' .. set) end return 'done'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestControl control;
    const Outcome out = run(c.code, control);
    EXPECT_FALSE(out.ok) << out.text;
    EXPECT_EQ(out.text, kLimitsText);
    EXPECT_TRUE(control.tripped());
    // The budget tripped, not the clock.
    EXPECT_GT(control.instructions(), control.instruction_budget());
    expect_next_run_works();
  }
}

TEST(BoundedLimits, LargeButLinearCallsFinish) {
  struct Case {
    const char* name;
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"plain find of a 2 MB needle in 4 MB",
       "local h = ('a'):rep(4 * 1024 * 1024 - 1) .. 'b' local n = ('a'):rep(2 * 1024 * 1024 - 1) .. 'b' "
       "local i, j = h:find(n, 1, true) return i .. ',' .. j",
       "2097153,4194304"},
      {"needle without magic characters searches plainly",
       "local h = ('ab'):rep(1 << 20) .. 'abc' local i = h:find(('ab'):rep(1 << 18) .. 'c') return i",
       "1572867"},
      {"rep of empty parts", "return #string.rep('', math.maxinteger) + #('x'):rep(0) + #string.rep('', 1 << 40, '')",
       "0"},
      {"choice points far beyond a native recursion limit",
       "return #string.match(('a'):rep(3000), ('a?'):rep(5000) .. '$')", "3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestControl control;
    const Outcome out = run(c.code, control);
    EXPECT_TRUE(out.ok) << out.text;
    // Finishing at all means neither budget tripped.
    EXPECT_EQ(out.text, c.expected);
  }
}

TEST(BoundedLimits, DeepPatternsUseTheStateMemory) {
  TestControl control;
  const Outcome fits = run("return #string.match(('a'):rep(6000), ('a?'):rep(5000))", control);
  EXPECT_TRUE(fits.ok) << fits.text;
  EXPECT_EQ(fits.text, "5000");
  // A million choice points need tens of megabytes: a memory error of the
  // capped state, never a crash.
  TestControl capped;
  const Outcome out = run("return #string.match(('a'):rep(1 << 20), ('a?'):rep(1 << 20))", capped, false,
                          16 * 1024 * 1024);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "not enough memory");
}

// Work is charged to the hook counter at one instruction per step.
TEST(BoundedLimits, StepsAreChargedToTheCounter) {
  struct Case {
    const char* name;
    const char* code;
    std::uint64_t instructions;
  };
  const Case cases[] = {
      // 1 MiB examined by a plain search: 16,384 + 1 steps.
      {"plain search", "string.find(('a'):rep(1 << 20), 'b', 1, true)", 16385},
      // One step per element moved.
      {"move", "table.move({}, 1, 10 * 1024, 1)", 10240},
      // Four steps per value returned (and, for codepoint, one per 4 bytes
      // decoded, at least one).
      {"byte", "string.byte(('x'):rep(1000), 1, -1)", 4 * 1000},
      {"unpack", "table.unpack({1, 2, 3})", 4 * 3},
      {"codepoint", "utf8.codepoint('h\\u{e9}llo', 1, -1)", 2 + 4 * 5},
      // Counted before the call from its arguments, as the library reads them.
      {"byte from the end", "string.byte('abcdef', -3, -1)", 4 * 3},
      {"byte past the end", "string.byte('abc', 2, 10)", 4 * 2},
      {"byte of an empty slice", "string.byte('abc', 3, 2)", 0},
      {"byte up to position 0", "string.byte('abc', 1, 0)", 0},
      {"byte from before the start", "string.byte('abc', -10, 1)", 4 * 1},
      {"unpack of a range", "table.unpack({1, 2, 3, 4}, 2, 3)", 4 * 2},
      // One step per 4 bytes decoded, at least one.
      {"utf8.len", "utf8.len(('x'):rep(4096))", 1025},
      {"utf8.len of a range", "utf8.len(('x'):rep(4096), 2, 9)", 3},
      {"utf8.offset", "utf8.offset(('x'):rep(100), 50)", 13},
      {"utf8.offset backwards", "utf8.offset(('x'):rep(100), -10)", 3},
      {"tonumber", "tonumber(('1'):rep(400))", 101},
      {"tonumber of a number", "tonumber(5)", 1},
      // A short search still costs its step.
      {"small search", "string.find('abc', 'b')", 1},
      // What rep builds is charged by the sandbox's allocator, not here.
      {"rep", "string.rep('x', 1 << 20)", 0},
      // One step per 4 bytes of a pack format, at least one, and four per
      // value returned; unpack pays before it runs for as many values as the
      // format could ask for, one a byte and the position after them.
      {"string.unpack", "string.unpack('i1i1i1', 'abc')", 2 + 4 * (6 + 1)},
      {"string.pack", "string.pack('i4', 7)", 1 + 4},
      // The 8 continuation bytes the iterator skips to the next character.
      {"utf8.codes", "local step = utf8.codes('') step(('\\x80'):rep(8) .. 'a', 0)", 3},
      // A format call costs a step and each conversion one, besides what
      // the conversion works through. %q: 11 bytes, 4 more for the NUL and
      // 1 more for the newline.
      {"format %q", "string.format('%q', 'a\\0\\n' .. ('x'):rep(8))", 1 + 1 + 2 + 4 + 1},
      // A digit per place of precision and of the decimal exponent, all of
      // them before the point for %f.
      {"format %f of 1e308", "string.format('%.2f', 1e308)", 1 + 1 + 2 + 309},
      {"format %e of 1e-5", "string.format('%e', 1e-5)", 1 + 1 + 6 + 5},
      {"format %d of a numeral", "string.format('%d', (' '):rep(40) .. '1')", 1 + 1 + 11},
      {"format %s of a float", "string.format('%s', 1e100)", 1 + 1 + 14 + 100},
      {"format of two conversions", "string.format('%d-%s', 7, 'x')", 1 + 1 + 1},
      // A numeral read, or a float written as text, anywhere a library
      // function or string arithmetic does it.
      {"numeral argument", "string.sub('x', (' '):rep(40) .. '1')", 11},
      {"numeral in string arithmetic", "return ((' '):rep(40) .. '1') + 0", 11},
      {"numeral for math", "math.abs((' '):rep(40) .. '1')", 11},
      {"float as text", "tostring(1e100)", 14 + 100},
      // An integer written as text goes through the C library too; one
      // read as a number is not written.
      {"integer as text", "tostring(12345)", 2},
      {"integer for a text", "string.len(12345)", 2},
      {"integer read as a number", "string.sub('abc', 2, 3)", 0},
      // upper, lower and reverse go through their bytes, a step per 64.
      {"upper", "string.upper(('x'):rep(1600))", 25},
      {"reverse", "string.reverse(('x'):rep(1600))", 25},
      // A plain search: a step per 64 bytes it goes through, and one per
      // four positions where the needle's first byte matched (639 here).
      {"plain search among many candidates", "string.find(('a'):rep(640), 'ab', 1, true)", 11 + 639 / 4},
      {"float given for a text", "string.len(1e-100)", 14 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestControl control;
    const Outcome out = run(c.code, control, false);
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(control.instructions(), c.instructions);
  }
}

// Every call checks the run: an exhausted budget, an expired wall clock or a
// tripped run stops the next call at once, however small.
TEST(BoundedLimits, EveryCallChecksTheRun) {
  {
    TestControl control(1'000'000, 50ms);
    testing::ManualClock::advance(60ms);
    const Outcome out = run("return pcall(string.rep, 'x', 1)", control, false);
    EXPECT_EQ(out.text, "false");
  }
  struct Case {
    const char* name;
    const char* call;
  };
  const Case calls[] = {
      {"find", "string.find('a', 'a')"},     {"match", "string.match('a', 'a')"},
      {"gmatch", "string.gmatch('a', 'a')()"}, {"gsub", "string.gsub('a', 'a', 'b')"},
      {"rep", "string.rep('a', 2)"},         {"move", "table.move({1}, 1, 1, 2)"},
      {"sort", "table.sort({2, 1})"},
  };
  for (const Case& c : calls) {
    SCOPED_TRACE(c.name);
    // A budget of 4 instructions: the first call trips the run, and the
    // small call after it fails too although it would cost nothing.
    TestControl control(4);
    const std::string code = "local ok, e = pcall(string.find, ('a'):rep(1 << 20), '.-b') "
                             "local ok2, e2 = pcall(function() return " + std::string(c.call) + " end) "
                             "return tostring(ok) .. tostring(ok2) .. e2";
    const Outcome out = run(code, control, false);
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, std::string("falsefalse") + kLimitsText);
  }
}

// Installing twice keeps wrapping the stock functions, never our wrappers.
TEST(BoundedLimits, InstallingTwiceKeepsTheStockFunctionsWrapped) {
  TestControl control;
  testing::StatePtr L = testing::new_state();
  ASSERT_TRUE(install_bounded_library(L.get(), control));
  ASSERT_TRUE(install_bounded_library(L.get(), control));
  const char* code = "local t = {3, 1, 2} table.sort(t) return string.rep('ab', 2, ',') .. table.concat(t)";
  ASSERT_EQ(luaL_loadstring(L.get(), code), LUA_OK);
  ASSERT_EQ(lua_pcall(L.get(), 0, 1, 0), LUA_OK) << lua_tostring(L.get(), -1);
  EXPECT_STREQ(lua_tostring(L.get(), -1), "ab,ab123");
}

}  // namespace
}  // namespace vesnar::lua_lint
