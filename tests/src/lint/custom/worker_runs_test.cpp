// A lint's Lua runs in their worker: one worker serves the whole pipeline;
// a step no check sees ends its run at the run's CPU limit, and the next
// run goes on in a new worker; and once the lint has returned, or has been
// cancelled in the middle of a run, none of its workers is left.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engine/package_dir.h"
#include "custom_run.h"
#include "lua_lint/bounded_task.h"
#include "lua_lint/worker.h"
#include "support/patience.h"
#include "support/proc.h"

namespace {

using namespace vesnar::testing;
using vesnar::lua_lint::lua_worker_counts;
using vesnar::lua_lint::LuaWorkerCounts;
using vesnar::lua_lint::WorkerClocks;
using vesnar::lua_lint::WorkerClocksScope;
namespace runtime = vesnar::platform::runtime;

// Integer keys that all collide once the table's hash part reaches 2^18
// slots: the resize to that size re-inserts each along one chain, seconds of
// work inside a single instruction.
constexpr const char* kResizeChain = "local m = 262143 local t = {} for i = 1, 131073 do t[i * m] = true end";

constexpr const char* kVariable = "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"x\"\n";

// A package of the variables a, b and c and one lint file.
void write_package(const PackageDir& pkg, const std::string& lint_file) {
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  for (const char* id : {"a", "b", "c"}) pkg.write(std::string("variables/") + id + ".toml", kVariable);
  pkg.write("lint/rule.lua", lint_file);
}

// A variable= warning rule whose handler runs `body` for the variable `on`
// and reports every variable it judged.
std::string rule_running_on(const std::string& on, const std::string& body) {
  return "function judge(package, variable)\n  if variable.id == '" + on + "' then " + body +
         " end\n  return {{message = 'judged ' .. variable.id}}\nend\n"
         "function register(lint)\n  lint:rule({target = 'variable=', id = 'acme/judge', title = 'Judge', "
         "help = 'Judges.', severity = 'warning', handler = 'judge'})\nend\n";
}

// The messages of a lint's diagnostics, in its order.
std::vector<std::string> messages(const PackageDir& pkg) {
  std::vector<std::string> out;
  for (const auto& diagnostic : builtins::lint_to_policy(pkg.root)) out.push_back(diagnostic.message);
  return out;
}

// The workers that are children of this process and still run.
std::vector<pid_t> live_workers() {
  return vesnar::proc_testing::live_children(vesnar::lua_lint::kWorkerProgramName);
}

TEST(CustomLintWorker, OneWorkerServesTheWholeLint) {
  PackageDir pkg;
  write_package(pkg, rule_running_on("none", ""));
  const LuaWorkerCounts before = lua_worker_counts();
  // The registration run and the three handler runs.
  EXPECT_EQ(messages(pkg), (std::vector<std::string>{"judged a", "judged b", "judged c"}));
  EXPECT_EQ(lua_worker_counts().started, before.started + 1);
  EXPECT_EQ(lua_worker_counts().running, before.running);
}

// The lint of a package whose rule runs the resize chain on b: the runs on
// a and c judge their variables; the run on b fails with `failure`. Neither
// worker (the run on c gets its own) is left when the lint returns.
void expect_b_fails(const std::string& name, const std::string& failure,
                    std::chrono::steady_clock::duration timeout = std::chrono::hours(24)) {
  PackageDir pkg;
  write_package(pkg, rule_running_on("b", kResizeChain));
  const LuaWorkerCounts before = lua_worker_counts();
  std::vector<std::string> found;
  {
    const vesnar::lua_lint::TaskTimeoutScope scope(timeout);
    found = messages(pkg);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"judged a", "custom lint handler failed in lint/rule.lua: " + failure,
                                             "judged c"}))
      << name;
  EXPECT_EQ(lua_worker_counts().started, before.started + 2) << name;
  EXPECT_EQ(lua_worker_counts().running, before.running) << name;
  EXPECT_EQ(live_workers(), std::vector<pid_t>{}) << name;
}

TEST(CustomLintWorker, AStepNoCheckSeesIsStoppedByItsCpuTimer) {
  // The lint's clocks stand still: only the worker's timer can end the step.
  const WorkerClocksScope timed(WorkerClocks::kStillTimed);
  expect_b_fails("timer",
                 "custom lint failed: runtime error: custom lint exceeded Lua execution limits: more than 1000000 "
                 "instructions");
}

TEST(CustomLintWorker, AStepNoTimerStopsIsStoppedAtTheTimeout) {
  // No CPU timer either (the suite's clocks): the run's timeout kills the
  // worker. A timeout that a busy machine makes the quick runs miss as well
  // is tried again, twice as long; the step takes far longer than any tried.
  const LuaWorkerCounts before = lua_worker_counts();
  const bool met = vesnar::test_support::with_growing_deadline(std::chrono::milliseconds(250), [](auto timeout) {
    PackageDir pkg;
    write_package(pkg, rule_running_on("b", kResizeChain));
    const vesnar::lua_lint::TaskTimeoutScope scope(timeout);
    return messages(pkg) == std::vector<std::string>{
                                "judged a",
                                "custom lint handler failed in lint/rule.lua: custom lint exceeded execution timeout",
                                "judged c",
                            };
  });
  EXPECT_TRUE(met);
  EXPECT_EQ(lua_worker_counts().running, before.running);
  EXPECT_EQ(live_workers(), std::vector<pid_t>{});
}

TEST(CustomLintWorker, CancellingALintInTheMiddleOfARunLeavesNoWorker) {
  // The registration run never ends by itself here (no CPU timer: the
  // suite's clocks stand still); cancelling the lint ends it.
  PackageDir pkg;
  write_package(pkg, std::string("function register(lint) ") + kResizeChain + " end");
  const LuaWorkerCounts before = lua_worker_counts();
  std::promise<runtime::Outcome<vesnar::error::Result<vesnar::lint::PackageLintSnapshot>>> done;
  runtime::TaskHandle lint = runtime::spawn(
      [root = pkg.root] { return builtins::lint_snapshot(root); },
      [&done](runtime::Outcome<vesnar::error::Result<vesnar::lint::PackageLintSnapshot>> outcome) {
        done.set_value(std::move(outcome));
      });
  ASSERT_TRUE(vesnar::proc_testing::eventually([&] { return lua_worker_counts().running > before.running; }));
  lint.cancel();
  auto outcome = done.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(runtime::is_cancellation(outcome.error()));
  EXPECT_EQ(lua_worker_counts().running, before.running);
  EXPECT_EQ(live_workers(), std::vector<pid_t>{});
}

}  // namespace
