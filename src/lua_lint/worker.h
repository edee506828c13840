// Lua runs in a worker process, where a run can really be stopped.
//
// A single Lua step can work far past every check a run makes between its
// steps: a table resize re-inserting a long chain of colliding keys, say, is
// one instruction. A thread cannot be stopped from outside, so no run
// happens in the engine's process: each registration run and handler run of
// a lint pipeline goes to a worker process (the program vesnar-lua-worker),
// which runs register_pipeline_lint_script and lint_registered_target_script
// as they are, each in a fresh sandbox, so the runs report exactly what
// they would in the engine's process.
//
// One worker serves the runs of one pipeline (a LuaWorkerSession, owned by
// the pipeline), one run at a time: it is started at the first run, reused
// by the next ones, and killed and reaped when the session is closed or
// destroyed, whether the pipeline ends normally, by an error or by
// cancellation. A worker gets the package object once, not with every run.
//
// What stops a run:
//   - its own checks (sandbox.h), in the worker as in the engine;
//   - a CPU timer the worker arms for each run a little past the run's CPU
//     allowance (cpu_allowance in sandbox.h, for the most package data the
//     run can be handed): the work of a step that no check sees ends the
//     worker there, and the run fails with the instruction limit's error as
//     the step it was in wraps it, e.g. "custom lint failed: runtime error:
//     custom lint exceeded Lua execution limits: more than 1000000
//     instructions";
//   - the task timeout the engine awaits each run for (bounded_task.h): on
//     it, and when the awaiting task is cancelled, the worker's process group
//     gets SIGKILL and the worker is reaped before the call returns;
//   - as last resorts, a soft RLIMIT_CPU some seconds past what the worker
//     has used, the end of its input (the engine has gone) between runs, and
//     outside the sanitizer builds an RLIMIT_DATA far above what the Lua
//     allocator's cap lets a run hold.
// The next run after a stopped one starts a new worker. So when a lint or a
// load returns, nothing of its runs is left: no process, thread or memory.
//
// The worker is found next to the shared object or program holding this
// code (the installed module), else in the build tree it was built in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lua_lint/handler.h"
#include "lua_lint/registration.h"

namespace vesnar::lua_lint {

// The worker's file name.
inline constexpr const char* kWorkerProgramName = "vesnar-lua-worker";

class LuaWorkerSession {
 public:
  LuaWorkerSession() noexcept;
  ~LuaWorkerSession();
  LuaWorkerSession(LuaWorkerSession&&) noexcept;
  LuaWorkerSession& operator=(LuaWorkerSession&&) noexcept;

  // One registration run, or one handler run, on the session's worker
  // (started first when none runs). Returns what the run returned, or
  //   "failed to start custom lint worker {path}: {OS text}"
  //   the step's text and the instruction limit's error, for a run its CPU
  //   timer stopped (see above).
  // Throws std::runtime_error when the worker ended without replying or
  // replied what no run returns ("custom lint worker exited with status
  // 1", "custom lint worker was killed by signal 11 (Segmentation fault)",
  // "custom lint worker sent a malformed reply"); the worker is then gone.
  // Cancelling the awaiting task kills and reaps the worker, then throws the
  // runtime's cancellation error. Runs of one session must not overlap.
  asio::awaitable<error::Result<std::vector<RawCustomLintRegistration>>> register_script(RegisterLintInput input);
  asio::awaitable<error::Result<RegisteredLintOutputs>> lint_target(RegisteredLintInput input);

  // Kills and reaps the worker, if one runs; the next run starts another.
  void close() noexcept;

  // A running worker (worker.cpp).
  struct Worker;

 private:
  std::unique_ptr<Worker> worker_;
};

// Workers of this process: how many were started, and how many of them are
// still unreaped (a worker serving a session counts until it is reaped).
struct LuaWorkerCounts {
  std::uint64_t started = 0;
  std::uint64_t running = 0;
};
LuaWorkerCounts lua_worker_counts() noexcept;

// The clocks of the runs in the workers started from now on. kStill: the
// wall clock and the CPU clock a run reads stand still, so only the
// instruction budget, the memory cap and the last-resort RLIMIT_CPU end a
// run (no CPU timer is armed), however busy the machine; for tests, as
// RunClockScope in the engine's process. kStillTimed: the same, with each
// run's CPU timer armed as with kReal, for tests of the timer.
enum class WorkerClocks : std::uint8_t { kReal, kStill, kStillTimed };

// While one lives, workers started take `clocks`. Scopes nest; they are
// meant for tests, one at a time.
class WorkerClocksScope {
 public:
  explicit WorkerClocksScope(WorkerClocks clocks) noexcept;
  ~WorkerClocksScope();
  WorkerClocksScope(const WorkerClocksScope&) = delete;
  WorkerClocksScope& operator=(const WorkerClocksScope&) = delete;

 private:
  WorkerClocks outer_;
};

// Measures the calibration of the runs' CPU allowance (sandbox.h) that every
// worker is handed, once per process; later calls return at once. Called
// before a run's timeout starts, so that the measuring (a quarter of a
// budget's CPU time, more on a slow or busy host) never counts against a run.
void calibrate_runs();

// The worker program: vesnar-lua-worker next to the shared object or program
// holding the engine's code when it is there, else the build tree's; when
// neither is there, the first (where an installed engine has it).
std::string lua_worker_program();

// While one lives, workers are started from `program` instead (a missing
// one, or one that fails): for tests. Scopes nest, one at a time.
class WorkerProgramScope {
 public:
  explicit WorkerProgramScope(std::string program);
  ~WorkerProgramScope();
  WorkerProgramScope(const WorkerProgramScope&) = delete;
  WorkerProgramScope& operator=(const WorkerProgramScope&) = delete;

 private:
  std::string outer_;
};

}  // namespace vesnar::lua_lint
