// platform/runtime: the pieces every child we start shares (child_spawn.h).
#include "platform/runtime/child_spawn.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <sys/syscall.h>
#include <sys/wait.h>

namespace vesnar::platform::runtime::detail {

std::string os_message(int error) { return std::system_category().message(error); }

void Child::kill_and_reap() noexcept {
  // The child leads its group (setsid), so the group id is its pid; kill
  // the group before reaping so that id still names our group.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)wait(0);  // short: the child is being killed
}

std::optional<std::expected<ExitStatus, int>> Child::wait(int options) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // Whatever happened, the pid is no longer ours to signal.
  reaped_ = true;
  if (r < 0) return std::unexpected(errno);
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::signaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status)};
}

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

void SpawnAttributes::own_session_with_default_signals() {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
}

std::string ticked(std::string_view program) { return "`" + std::string(program) + "`"; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::vector<std::string>> argument_vector(const std::string& program,
                                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  for (const std::string& a : args) {
    if (has_nul(a)) return std::nullopt;
    argv.push_back(a);
  }
  return argv;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Through syscall(): glibc's <sys/pidfd.h> declares pidfd_open without C
// linkage for C++ callers.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

}  // namespace vesnar::platform::runtime::detail
