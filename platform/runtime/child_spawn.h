// platform/runtime: pieces shared by the two ways of running a child
// (run_process in process.h, ChildProcess in child_process.h): owned
// descriptors, the spawn attributes every child starts with, and the owner of
// a started child that reaps it exactly once.
//
// Invariant guarded here: a child we started is reaped exactly once, and its
// process group is signalled only while the child is still unreaped, so the
// group id cannot have been reused by an unrelated process.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/runtime/process.h"

namespace vesnar::platform::runtime::detail {

// The OS's text for an error number ("No such file or directory").
std::string os_message(int error);

// A descriptor closed when it goes out of scope, unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Owns a started child until it is reaped. Dropping an unreaped child kills
// its whole group first: this is the cleanup of every path that gives up
// on a child (timeout, cancellation, an error while waiting).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return reaped_; }

  // Reaps the child if it has exited; nothing while it still runs. The error
  // is waitpid's error number.
  std::optional<std::expected<ExitStatus, int>> try_reap() { return wait(WNOHANG); }

  // SIGKILL to the child's group, then a wait that returns as soon as the
  // killed child has gone.
  void kill_and_reap() noexcept;

 private:
  std::optional<std::expected<ExitStatus, int>> wait(int options);

  pid_t pid_;
  bool reaped_ = false;
};

// Spawn attributes and file actions, released with the object.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A session and process group of the child's own (so it has no
  // controlling terminal and its whole group can be killed), every signal
  // at its default action and none blocked, even when the host ignores
  // SIGPIPE.
  void own_session_with_default_signals();
};

// "`program`", as messages name a program.
std::string ticked(std::string_view program);

bool has_nul(std::string_view text);

// The argument vector of `program` run with `args`: the program, then the
// arguments; nothing when an argument holds a NUL byte (exec would cut it).
std::optional<std::vector<std::string>> argument_vector(const std::string& program,
                                                        const std::vector<std::string>& args);

// argv or envp for exec: pointers to the texts, then a null pointer. The
// texts must outlive the result and stay unchanged.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// A pidfd of the child (Linux 5.3 or later), or -1 with errno set.
int open_pidfd(pid_t pid);

}  // namespace vesnar::platform::runtime::detail
