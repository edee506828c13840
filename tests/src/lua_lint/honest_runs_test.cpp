// Honest rules near the instruction budget: the budget alone decides how
// they end, so each ends the same way, after the same instructions, in
// every run, however slow the machine (up to far past what the costliest
// honest work takes: the CPU clock is only a backstop).
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lua_lint/lazy_json.h"
#include "lua_lint/sandbox.h"
#include "support/manual_clock.h"

namespace vesnar::lua_lint {
namespace {

using platform::json::Value;

// A CPU clock that moves by `step` at every reading: a run on it appears to
// spend as much CPU time as its readings (one per thousand instructions at
// most) times `step`.
std::atomic<std::chrono::nanoseconds::rep> slow_cpu_ticks{0};
std::atomic<std::chrono::nanoseconds::rep> slow_cpu_step{0};
std::chrono::nanoseconds slow_cpu_clock() noexcept {
  return std::chrono::nanoseconds(slow_cpu_ticks += slow_cpu_step.load());
}

// A package of `count` variables, one id in ten not in lower case.
Value package_of(long count) {
  Value variables = Value::object();
  for (long i = 0; i < count; ++i) {
    const std::string id = i % 10 == 0 ? fmt::format("Team{}/Feature-Flag_{}", i % 37, i)
                                       : fmt::format("team{}/feature_flag_{}", i % 37, i);
    variables[id] = Value{{"id", id}, {"kind", "variable"}, {"description", fmt::format("the flag {}", i)}};
  }
  return Value{{"variables", std::move(variables)}, {"version", 1}};
}

struct Outcome {
  std::string outcome;  // "done", or the step's failure
  std::uint64_t instructions = 0;
};

Outcome run_chunk(const std::string& chunk, const JsonImage* package) {

  auto sandbox = custom_lint_lua();
  if (!sandbox) return {sandbox.error().message, 0};
  LuaSandbox& box = **sandbox;
  std::optional<std::string> failure;
  box.protect([&](lua_State* L) {
    if (package != nullptr) {
      push_lazy_json(box, L, *package);
      lua_setglobal(L, "package");
    }
    failure = box.execute(chunk, "=lint/honest.lua");
  });
  return {failure.value_or("done"), box.instructions()};
}

constexpr const char* kLimit = "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions";

TEST(HonestRuns, TheBudgetDecidesWhateverTheClock) {
  struct Case {
    const char* name;
    std::string chunk;
    long package = 0;  // variables in `package`, if any
    bool finishes = true;
  };
  const auto loop = [](long n, const char* body) {
    return fmt::format("local n, t, m, a = 0, {{}}, {{}}, ('a'):rep(300) for i = 1, {} do {} end", n, body);
  };
  const char* const format = "n = n + #string.format('%d-%s-%5.2f', i, 'x', i / 3)";
  const char* const find = "if string.find(a .. i, 'a9', 1, true) then n = n + 1 end";
  const char* const key_texts = "t[i] = 'key' .. i .. ':' .. (i * 2)";
  const char* const append = "t[#t + 1] = tostring(i)";
  const char* const counting = "m['k' .. (i % 5000)] = (m['k' .. (i % 5000)] or 0) + 1";
  const Case cases[] = {
      // Each body of the loops just below and just past the size where
      // its budget ends.
      {"format", loop(46'600, format)},
      {"format, past", loop(46'700, format), 0, false},
      {"find in 300 bytes", loop(10'400, find)},
      {"find in 300 bytes, past", loop(10'500, find), 0, false},
      {"key texts", loop(64'400, key_texts)},
      {"key texts, past", loop(64'500, key_texts), 0, false},
      {"tostring appended", loop(95'000, append)},
      {"tostring appended, past", loop(95'100, append), 0, false},
      {"counting map", loop(57'200, counting)},
      {"counting map, past", loop(57'300, counting), 0, false},
      // Honest rules at their sizes.
      {"naming report over 16,000 ids",
       "local out = {} for id in pairs(package.variables) do local name = id:lower():gsub('-', '_') "
       "if name ~= id then out[#out + 1] = string.format('%s should be named %s', id, name) end end "
       "table.sort(out)",
       16'000},
      {"47,500 finding tables",
       "local out = {} for i = 1, 47500 do out[i] = {message = 'item ' .. i .. ' needs an owner', path = '/owner'} end"},
      {"case-insensitive sort of 5,950 ids",
       "local ids = {} for id in pairs(package.variables) do ids[#ids + 1] = id end "
       "table.sort(ids, function(a, b) return a:lower() < b:lower() end)",
       5'950},
  };
  // The slow clock: every run appears to spend a third of its allowance,
  // twice what the costliest honest work takes here for a whole budget.
  slow_cpu_step = (cpu_allowance(0) / 3 / 1'001).count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<JsonImage> package;
    if (c.package > 0) package.emplace(package_of(c.package));
    const Outcome stopped = run_chunk(c.chunk, package ? &*package : nullptr);
    EXPECT_EQ(stopped.outcome, c.finishes ? "done" : kLimit);
    if (c.finishes) {
      EXPECT_GT(stopped.instructions, 700'000u);
    }
    Outcome slow;
    {
      const RunClockScope clock(&testing::ManualClock::now, &slow_cpu_clock);
      slow = run_chunk(c.chunk, package ? &*package : nullptr);
    }
    EXPECT_EQ(slow.outcome, stopped.outcome);
    EXPECT_EQ(slow.instructions, stopped.instructions);
  }
}

}  // namespace
}  // namespace vesnar::lua_lint
