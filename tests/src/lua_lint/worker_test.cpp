// Lua runs in the worker process: a run reports byte for byte what the same
// run reports in the engine's process; one worker serves a session's runs
// in turn; a step no check sees is stopped by the worker's CPU timer, or
// by the task timeout, and the next run gets a new worker; and once a call
// has returned, no worker of it is left. The suite's workers read clocks
// that stand still (manual_clock.cpp) unless a test says otherwise.
#include "lua_lint/worker.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_lint/bounded_task.h"
#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/registration.h"
#include "lua_lint/sandbox.h"
#include "support/proc.h"

namespace vesnar::lua_lint {
namespace {

namespace runtime = platform::runtime;
using platform::json::Value;

// Runs `start()` (a run on a session) as a bounded task labelled "custom
// lint" on the runtime and returns its result.
template <typename Start>
auto bounded(Start start, const char* label = kHandlerTaskLabel) {
  using R = typename std::invoke_result_t<Start&>::value_type;
  std::promise<runtime::Outcome<R>> done;
  runtime::spawn([label, start]() mutable { return bounded_lua_task(label, std::move(start)); },
                 [&done](runtime::Outcome<R> outcome) { done.set_value(std::move(outcome)); });
  auto outcome = done.get_future().get();
  if (!outcome) std::rethrow_exception(outcome.error());
  return std::move(*outcome);
}

// A result as one text: every byte of every field, or the error.
std::string shown(const error::Result<RegisteredLintOutputs>& result) {
  if (!result) return "error: " + result.error().message;
  std::string out;
  for (const auto& finding : result->findings) {
    out += "[" + finding.message + (finding.path ? "|" + *finding.path : "|-") + "]";
  }
  return out + " left out " + std::to_string(result->left_out);
}

std::string shown(const error::Result<std::vector<RawCustomLintRegistration>>& result) {
  if (!result) return "error: " + result.error().message;
  std::string out;
  for (const auto& r : result.value()) {
    out += "[" + r.target + "|" + r.id + "|" + r.title + "|" + r.help + "|" + r.severity.value_or("-") + "|" +
           r.handler + "|" + (r.handler_callable ? "callable" : "not callable") + "]";
  }
  return out;
}

// JSON nested `depth` levels deep in arrays, built in memory.
Value nested(std::size_t depth) {
  Value value = Value::array();
  for (std::size_t i = 1; i < depth; ++i) value = Value::array({std::move(value)});
  return value;
}

// A handler describing every member of its target, keys sorted bytewise,
// values as %q writes them with their Lua types.
constexpr const char* kDescribeTarget = R"(
function check(package, target)
  local keys = {}
  for k in pairs(target) do keys[#keys + 1] = k end
  table.sort(keys)
  local out = {}
  for _, k in ipairs(keys) do
    local v = target[k]
    local text = type(v) == "number" and string.format("%q", v) .. " " .. math.type(v)
                 or type(v) == "string" and string.format("%q", v) or type(v)
    out[#out + 1] = {message = k .. "=" .. text, path = "/" .. k}
  end
  out[#out + 1] = {message = "package " .. type(package)}
  return out
end)";

TEST(LuaWorker, RunsReportWhatTheyReportInTheEnginesProcess) {
  struct Case {
    std::string name;
    std::string source;
    Value package;  // discarded: no package object
    Value context;
    std::size_t findings_limit = kFindingsFloor;
  };
  Value kinds = Value::object();
  kinds["i64 min"] = std::numeric_limits<std::int64_t>::min();
  kinds["u64 max"] = std::numeric_limits<std::uint64_t>::max();
  kinds["u64 small"] = std::uint64_t{7};
  kinds["negative zero"] = -0.0;
  kinds["float"] = 0.1;
  kinds["integral float"] = 3.0;
  kinds["null"] = nullptr;
  kinds["true"] = true;
  kinds["empty"] = "";
  kinds[std::string("nul\0key", 7)] = std::string("a\0b", 3);
  kinds["\xff invalid key"] = "\xc3\x28 invalid text";
  kinds[""] = Value::array({1, Value::object()});
  const std::string long_message = "return {{message = ('x'):rep(65536)}}";
  const std::vector<Case> cases = {
      {"every kind of JSON value, NUL bytes and invalid UTF-8", kDescribeTarget, Value::object(), kinds},
      {"no package object", kDescribeTarget, Value(Value::value_t::discarded), Value::object()},
      {"findings with NUL bytes and invalid UTF-8",
       "function check() return {{message = 'a\\0b\\255c\\27[31m', path = '/k\\0ey'}, {message = '', field = ''}} end",
       Value::object(), Value::object()},
      {"message of 64 KiB", "function check() " + long_message + " end", Value::object(), Value::object()},
      {"message past 64 KiB", "function check() return {{message = ('x'):rep(65537)}} end", Value::object(),
       Value::object()},
      {"findings at the limit", "function check() local t = {} for i = 1, 10 do t[i] = {message = ('m'):rep(300)} end "
                                "return t end",
       Value::object(), Value::object(), 4 * (kFindingOverhead + 300)},
      {"error with NUL bytes and invalid UTF-8", "function check() error('\\0\\255\\n', 0) end", Value::object(),
       Value::object()},
      {"error text past 64 KiB", "function check() error(('y'):rep(70000), 0) end", Value::object(), Value::object()},
      {"context deeper than the conversion cap", kDescribeTarget, Value::object(), Value{{"deep", nested(600)}}},
      {"package deeper than the conversion cap", kDescribeTarget, Value{{"deep", nested(600)}}, Value::object()},
      {"package read through", "function check(p) return {{message = p.a.b[2] .. #p.list}} end",
       Value{{"a", {{"b", {"x", "y"}}}}, {"list", Value::array({1, 2, 3})}}, Value::object()},
      {"handler not a function", "check = 5", Value::object(), Value::object()},
      {"syntax error", "function check(", Value::object(), Value::object()},
      {"memory cap", "function check() local s = ('x'):rep(1 << 25) end", Value::object(), Value::object()},
      {"instruction budget", "function check() while true do end end", Value::object(), Value::object()},
  };
  LuaWorkerSession worker;
  for (const Case& c : cases) {
    RegisteredLintInput input;
    input.path = "lint/x.lua";
    input.source = c.source;
    input.handler = "check";
    if (!c.package.is_discarded()) input.package = std::make_shared<const JsonImage>(c.package);
    input.context = c.context;
    input.help_size = 5;
    input.findings_limit = c.findings_limit;
    const std::string in_process = shown(lint_registered_target_script(input));
    EXPECT_EQ(shown(bounded([&worker, input] { return worker.lint_target(input); })), in_process) << c.name;
  }
}

TEST(LuaWorker, RegistrationsReportWhatTheyReportInTheEnginesProcess) {
  struct Case {
    std::string name;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"raw texts", R"(function check() end
function register(lint)
  lint:rule({target = "variable=a\0b", id = "acme/x\0", title = "T\27[31m", help = "H\0", severity = "w\0",
             handler = "check"})
  lint.rule({id = 5, title = "T", help = "H", handler = "missing"})
end)"},
      {"invalid UTF-8 target", "function register(lint) lint:rule({target = '\\255', id = 'a/b', title = 'T', "
                               "help = 'H', handler = 'h'}) end"},
      {"no register", "x = 1"},
      {"register fails", "function register(lint) error('no\\0way', 0) end"},
      {"nothing registered", "function register(lint) end"},
  };
  LuaWorkerSession worker;
  for (const Case& c : cases) {
    const RegisterLintInput input{"lint/r.lua", c.source};
    const std::string in_process = shown(register_pipeline_lint_script(input));
    EXPECT_EQ(shown(bounded([&worker, input] { return worker.register_script(input); }, kRegistrationTaskLabel)),
              in_process)
        << c.name;
  }
}

// A handler reporting the package's "v".
RegisteredLintInput reading_v(std::shared_ptr<const JsonImage> package) {
  RegisteredLintInput input;
  input.path = "lint/v.lua";
  input.source = "function check(package) return {{message = tostring(package.v)}} end";
  input.handler = "check";
  input.package = std::move(package);
  input.context = Value::object();
  return input;
}

TEST(LuaWorker, OneWorkerServesTheSessionsRunsInTurn) {
  const LuaWorkerCounts before = lua_worker_counts();
  const auto one = std::make_shared<const JsonImage>(Value{{"v", 1}});
  const auto two = std::make_shared<const JsonImage>(Value{{"v", 2}});
  const auto two_again = std::make_shared<const JsonImage>(Value{{"v", 2}});
  const auto float_two = std::make_shared<const JsonImage>(Value{{"v", 2.0}});
  LuaWorkerSession worker;
  std::vector<std::string> seen;
  for (const auto& package : {one, one, two, two_again, float_two, one}) {
    seen.push_back(shown(bounded([&worker, input = reading_v(package)] { return worker.lint_target(input); })));
    const auto registration = bounded(
        [&worker] { return worker.register_script({"lint/r.lua", "function register(lint) end"}); },
        kRegistrationTaskLabel);
    EXPECT_TRUE(registration);
  }
  // Each run sees its own package object, whatever the worker held before.
  EXPECT_EQ(seen, (std::vector<std::string>{"[1|-] left out 0", "[1|-] left out 0", "[2|-] left out 0",
                                            "[2|-] left out 0", "[2.0|-] left out 0", "[1|-] left out 0"}));
  EXPECT_EQ(lua_worker_counts().started, before.started + 1);
  EXPECT_EQ(lua_worker_counts().running, before.running + 1);
  worker.close();
  EXPECT_EQ(lua_worker_counts().running, before.running);
}

// The workers that are children of this process and still run.
std::vector<pid_t> live_workers() {
  return vesnar::proc_testing::live_children(vesnar::lua_lint::kWorkerProgramName);
}

// Integer keys that all collide once the table's hash part reaches 2^18
// slots: the resize to that size re-inserts each along one chain, work in
// the square of their number inside a single instruction.
constexpr const char* kResizeChain = "local m = 262143 local t = {} for i = 1, 131073 do t[i * m] = true end";

TEST(LuaWorker, AStepNoCheckSeesIsStoppedByTheWorkersCpuTimer) {
  const WorkerClocksScope timed(WorkerClocks::kStillTimed);
  const LuaWorkerCounts before = lua_worker_counts();
  const std::string limit = "runtime error: custom lint exceeded Lua execution limits: more than 1000000 instructions";
  LuaWorkerSession worker;
  const auto package = std::make_shared<const JsonImage>(Value{{"v", 1}});
  struct Case {
    std::string name;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in the handler", std::string("function check() ") + kResizeChain + " end", "custom lint failed: " + limit},
      {"in the chunk", std::string(kResizeChain) + " function check() end", "failed to execute custom lint: " + limit},
  };
  for (const Case& c : cases) {
    RegisteredLintInput input = reading_v(package);
    input.source = c.source;
    EXPECT_EQ(shown(bounded([&worker, input] { return worker.lint_target(input); })), "error: " + c.expected)
        << c.name;
    // The stopped worker is gone, reaped, before the call returned.
    EXPECT_EQ(lua_worker_counts().running, before.running) << c.name;
    // The next run gets a worker of its own, with the package sent again.
    EXPECT_EQ(shown(bounded([&worker, input = reading_v(package)] { return worker.lint_target(input); })),
              "[1|-] left out 0");
  }
  const auto registration = bounded(
      [&worker] {
        return worker.register_script({"lint/r.lua", std::string("function register(lint) ") + kResizeChain + " end"});
      },
      kRegistrationTaskLabel);
  EXPECT_EQ(shown(registration), "error: custom lint registration failed: " + limit);
  worker.close();
  EXPECT_EQ(lua_worker_counts().started, before.started + 3);
  EXPECT_EQ(lua_worker_counts().running, before.running);
  EXPECT_EQ(live_workers(), std::vector<pid_t>{});
}

TEST(LuaWorker, TheTaskTimeoutKillsAWorkerNoTimerStops) {
  // Without the CPU timer (the suite's clocks), only the timeout ends the
  // step: the run was still busy, and the worker goes before the call
  // returns. Whatever the timeout meets (a worker starting, the step), the
  // run ends by it.
  const LuaWorkerCounts before = lua_worker_counts();
  LuaWorkerSession worker;
  RegisteredLintInput input = reading_v(std::make_shared<const JsonImage>(Value{{"v", 1}}));
  {
    const TaskTimeoutScope timeout(std::chrono::milliseconds(200));
    RegisteredLintInput chain = input;
    chain.source = std::string("function check() ") + kResizeChain + " end";
    EXPECT_EQ(shown(bounded([&worker, chain] { return worker.lint_target(chain); })),
              "error: custom lint exceeded execution timeout");
    EXPECT_EQ(lua_worker_counts().running, before.running);
    EXPECT_EQ(live_workers(), std::vector<pid_t>{});
  }
  EXPECT_EQ(shown(bounded([&worker, input] { return worker.lint_target(input); })), "[1|-] left out 0");
}

TEST(LuaWorker, AWorkerThatCannotStartOrDiesFailsTheRun) {
  const LuaWorkerCounts before = lua_worker_counts();
  struct Case {
    std::string program;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/vesnar-lua-worker",
       "error: failed to start custom lint worker /nonexistent/vesnar-lua-worker: No such file or directory"},
      {"/bin/false", "error: custom lint task failed: custom lint worker exited with status 1"},
  };
  for (const Case& c : cases) {
    const WorkerProgramScope program(c.program);
    LuaWorkerSession worker;
    RegisteredLintInput input = reading_v(nullptr);
    EXPECT_EQ(shown(bounded([&worker, input] { return worker.lint_target(input); })), c.expected) << c.program;
  }
  EXPECT_EQ(lua_worker_counts().running, before.running);
}

}  // namespace
}  // namespace vesnar::lua_lint
