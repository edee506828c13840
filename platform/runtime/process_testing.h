// platform/runtime: a seam in run_process's wait for a child's exit, so a
// test can make something happen at exactly the point where an exit is
// hardest to notice.
#pragma once

#include <functional>

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>

namespace vesnar::platform::runtime {

// Called on the awaiting task's executor each time run_process is about to
// queue a wait on a child's pidfd: before the first wait, and again after
// every wake that found the child still running. It gets the pidfd as the
// reactor watches it and the child's pid.
using ExitWaitHook = std::function<void(asio::posix::stream_descriptor& pidfd, pid_t child)>;

// For tests: run_process calls `hook` (see ExitWaitHook) while the guard
// lives, and nothing once it is gone. Only while no child is being waited
// for when the guard is made or dropped.
class ExitWaitHookForTesting {
 public:
  explicit ExitWaitHookForTesting(ExitWaitHook hook);
  ~ExitWaitHookForTesting();
  ExitWaitHookForTesting(const ExitWaitHookForTesting&) = delete;
  ExitWaitHookForTesting& operator=(const ExitWaitHookForTesting&) = delete;
};

}  // namespace vesnar::platform::runtime
