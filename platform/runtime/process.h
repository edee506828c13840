// platform/runtime: child processes for runtime tasks.
//
// run_process() starts a program from an argument list (no shell is ever
// involved), collects its standard output and standard error (the first and
// the last Command::max_output_bytes of them), and returns its exit status.
// The child
//
//   - is looked up on PATH unless its name contains a "/" (find_program);
//   - gets the caller's environment with the edits of Command::environment
//     applied in order (e.g. every variable beginning "GIT_" removed);
//   - reads standard input from /dev/null and inherits no descriptor of
//     ours beyond 0, 1 and 2;
//   - starts in a session of its own (setsid), so it has no controlling
//     terminal to prompt on, and leads its own process group;
//   - starts with every signal at its default action and none blocked, even
//     when the host process ignores SIGPIPE.
//
// Deadline and cancellation: when Command::timeout passes first, or when the
// awaiting task is cancelled, the whole process group (the child and
// everything it started and left in its group) gets SIGKILL and the child is
// reaped before run_process returns or throws. So no grandchild outlives a
// killed child, unless it moved to a session of its own.
//
// Normal exit: run_process returns once the child has exited; output the
// child wrote is all collected. A process the child left running in its
// group (a background job) is not killed, and its later output is not
// waited for, even when it still holds the output pipes.
//
// How it waits, without a thread per child: the output pipes and a pidfd of
// the child (Linux 5.3 or later) are watched by the runtime's reactor as
// asio posix descriptors; once its pidfd is reported readable the child is
// reaped by a waitpid that does not wait (the reactor can report readiness
// that is not there; the wait then goes on). Only after a SIGKILL (timeout,
// cancellation) is the child reaped by a blocking waitpid on the awaiting
// thread, which returns as soon as the killed process has gone. SIGCHLD is
// not used. The host must not set SIGCHLD to SIG_IGN (the kernel would then
// reap children itself and the exit status would be lost: reported as a
// `failed` error).
//
// Threads: run_process must be awaited from a coroutine whose executor runs
// one handler at a time: a runtime::spawn task (its own strand) or a
// single-threaded io_context. It spawns helper coroutines on that executor.
// Any number of children may run at once from any number of tasks.
//
// The PATH lookup and the spawn itself (vfork and exec) run inline on the
// awaiting thread; both are short.
//
//   runtime::Command git{.program = "git", .args = {"rev-parse", "HEAD"}};
//   git.working_directory = checkout;
//   git.environment = {runtime::EnvEdit::remove_prefix("GIT_")};
//   git.timeout = std::chrono::seconds(60);
//   auto job = runtime::run_process(std::move(git));
//   runtime::ProcessResult result = co_await std::move(job);
//   if (!result && result.error().kind == runtime::ProcessErrorKind::not_found) ...
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace vesnar::platform::runtime {

// One change to the child's environment.
struct EnvEdit {
  enum class Kind {
    set,            // set `name` to `value`, replacing any earlier value
    remove,         // remove the variable `name`
    remove_prefix,  // remove every variable whose name begins with `name`
                    // (case-sensitive: "GIT_" removes GIT_DIR, not git_dir)
  };
  Kind kind;
  std::string name;
  std::string value;  // only for `set`

  static EnvEdit set(std::string name, std::string value) { return {Kind::set, std::move(name), std::move(value)}; }
  static EnvEdit remove(std::string name) { return {Kind::remove, std::move(name), {}}; }
  static EnvEdit remove_prefix(std::string prefix) { return {Kind::remove_prefix, std::move(prefix), {}}; }
};

struct Command {
  // A name looked up on PATH, or (when it contains "/") a path used as it
  // stands, relative paths against the working directory. Also the child's
  // argv[0].
  std::string program{};
  // argv[1...], passed verbatim.
  std::vector<std::string> args{};
  // Where the child starts; the caller's current directory when empty.
  std::optional<std::filesystem::path> working_directory{};
  // Applied in order to a copy of the caller's environment.
  std::vector<EnvEdit> environment{};
  // Limit on the child's whole run (start to exit); none when empty.
  std::optional<std::chrono::steady_clock::duration> timeout{};
  // Most bytes kept of each of standard output and standard error: the
  // first ones of standard output, the last ones of standard error (where a
  // tool says why it failed). What is not kept is read (so the child never
  // blocks on a full pipe) and dropped. For children whose output an
  // untrusted peer can inflate.
  std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
};

struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int value = 0;  // the exit code (0-255), or the number of the signal that ended the child

  bool success() const noexcept { return kind == Kind::exited && value == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessOutput {
  ExitStatus status;
  std::string standard_output;  // bytes as written, not decoded; at most
  std::string standard_error;   // Command::max_output_bytes of each (see there)
};

enum class ProcessErrorKind {
  not_found,  // the program is not on PATH (or its path does not exist); nothing ran
  timed_out,  // Command::timeout passed; the group was killed and the child reaped
  failed,     // anything else: bad argument or environment text, bad working
              // directory, the OS refused to start it, its output could not be read
};

struct ProcessError {
  ProcessErrorKind kind;
  // Lower case, no final period, names the program in backticks:
  //   not_found  "`git` was not found on PATH" ("`./x` was not found" for a path)
  //   timed_out  "`git` did not finish in time"
  //   failed     e.g. "failed to start `git`: Permission denied"
  std::string message;
  // The OS error number behind a `failed` error (EACCES for the example
  // above), for callers that word their own message; 0 when none is behind
  // it (a refused argument, an output read that failed otherwise).
  int os_error = 0;
};

using ProcessResult = std::expected<ProcessOutput, ProcessError>;

// Runs `command` to its end (see the top of this file).
// Returns the exit status and the captured output when the child ran and
// exited (by itself or by a signal, whatever the exit code), else a
// ProcessError. Throws asio::system_error(operation_aborted) when the
// awaiting task is cancelled, after killing the group and reaping the child.
asio::awaitable<ProcessResult> run_process(Command command);

// Where a program named `name` is found along `search_path` (a PATH value):
// the first "<dir>/<name>" that is a regular file the caller may execute.
// Empty directory entries are skipped (they would mean the current
// directory). A name containing "/" is returned unchanged without a check.
// Returns nothing for an empty name or when no directory holds it.
// Touches the file system (stat, access): a handful of calls.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// The PATH used when the child's environment has none: the system default.
std::string default_search_path();

}  // namespace vesnar::platform::runtime
