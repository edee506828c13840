// sdk::refresh loop: the one background task of a refreshing package.
//
// The loop waits one period (or until told to stop), runs one attempt
// (attempt.h), and repeats. After a failed attempt it logs a warning and
// waits an extra backoff delay first (policy.h), so the next attempt comes
// the delay plus one period after the failure. The first attempt comes one
// period after the start.
//
// Stopping: a true value on the shutdown channel, or its sender gone, ends
// the loop at its next wait; a change made during an attempt is seen by the
// next wait at once. A false value restarts the current wait with a full
// period. The loop writes no record and emits no event when it stops.
//
// Waits come from a timer source: the runtime's steady timers in
// production, a manual clock in tests. A wait that is due (a zero period)
// resumes through the executor, so back-to-back attempts still let other
// work of the same executor run.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/timer_source.h"
#include "platform/runtime/watch.h"
#include "sdk/options.h"
#include "sdk/refresh/policy.h"
#include "sdk/refresh/state.h"

namespace vesnar::sdk::refresh {

// The handle of a running loop: abort it with `task.cancel()` (it stops at
// its current wait, an attempt included); `done` turns true when the loop
// task has ended, after it let go of its copy of the state.
struct RefreshLoopTask {
  platform::runtime::TaskHandle task;
  platform::runtime::WatchReceiver<bool> done;
};

// Starts the loop as a task on the io_context behind `executor` and returns
// at once.
RefreshLoopTask spawn_refresh_loop(std::string source, LoadOptions options, RefreshPolicy policy, Duration period,
                                   RefreshState state, platform::runtime::WatchReceiver<bool> shutdown,
                                   std::shared_ptr<platform::runtime::TimerSource> timers,
                                   asio::io_context::executor_type executor);

}  // namespace vesnar::sdk::refresh
