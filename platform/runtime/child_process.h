// platform/runtime: a long-lived child process that a task converses with.
//
// run_process (process.h) runs a command to its end; a ChildProcess is a
// child started once and then spoken to, request by request, over a
// channel: a connected Unix stream socket whose other end is the child's
// descriptor ChildSpec::channel_descriptor (its standard input by default),
// which it reads and writes like a pipe. The child
//
//   - is the program at ChildSpec::program, used as it stands (no PATH
//     lookup, no shell);
//   - gets exactly ChildSpec::environment, nothing of the caller's;
//   - keeps the caller's descriptors listed in
//     ChildSpec::inherited_descriptors under their numbers (1 and 2, so it
//     writes where the caller writes) and inherits no other;
//   - starts in a session of its own, leading its own process group, with
//     every signal at its default action and none blocked.
//
// Writes on the channel never raise SIGPIPE in the caller: a child that has
// gone makes a write fail with EPIPE. The child is reaped exactly once:
// wait() after its end of file, or kill(), which sends SIGKILL to its whole
// group and reaps it before returning; the destructor kills a child that
// was not reaped.
//
// Threads: one task uses a ChildProcess at a time, on the executor given to
// start() (a runtime::spawn task's strand). Reads, writes and wait() are
// awaited on the reactor, without a thread of their own; cancelling the
// awaiting task interrupts them (asio::system_error, operation_aborted) and
// leaves the child as it is, for its owner to kill.
//
//   runtime::ChildSpec spec{.program = "/usr/lib/x/helper", .args = {"--serve"}};
//   auto started = runtime::ChildProcess::start(spec, co_await asio::this_coro::executor);
//   if (!started) ...  // started.error().message: "failed to start `/usr/lib/x/helper`: ..."
//   co_await (*started)->write(request);
//   std::size_t n = co_await (*started)->read_some(buffer);  // 0: the child closed its end
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/runtime/process.h"

namespace vesnar::platform::runtime {

struct ChildSpec {
  // The executable's path, also the child's argv[0].
  std::string program{};
  // argv[1...], passed verbatim.
  std::vector<std::string> args{};
  // The child's whole environment, one "NAME=value" each.
  std::vector<std::string> environment{};
  // The child's number for its end of the channel.
  int channel_descriptor = 0;
  // Descriptors of the caller the child keeps under the same numbers; one
  // the caller has not open stays closed in the child.
  std::vector<int> inherited_descriptors{};
};

class ChildProcess {
 public:
  // Starts the child. Errors (`failed`, with the OS error number):
  //   "failed to start `<program>`: <OS text>"   (ENOENT: no such program)
  //   "an argument of `<program>` contains a NUL byte" (and the like for the
  //   environment), "failed to watch `<program>`: <OS text>".
  static std::expected<std::unique_ptr<ChildProcess>, ProcessError> start(const ChildSpec& spec,
                                                                          const asio::any_io_executor& executor);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept;

  // Writes all of `bytes` to the channel (held by the awaitable, as its
  // coroutine starts only when awaited). Throws asio::system_error when the
  // channel is broken (the child has gone: EPIPE) or the task is cancelled.
  asio::awaitable<void> write(std::string bytes);

  // Waits until the child has written something and reads at most
  // buffer.size() bytes of it; 0 at end of file (the child has closed its
  // end, usually by exiting). Throws asio::system_error on a failed read or
  // when the task is cancelled.
  asio::awaitable<std::size_t> read_some(std::span<char> buffer);

  // Waits for the child to exit and reaps it: its status. Meant for after
  // end of file, when the child is ending. Throws asio::system_error when
  // the task is cancelled (the child is left as it is) or the wait fails.
  asio::awaitable<ExitStatus> wait();

  // Sends SIGKILL to the child's process group and reaps the child, unless
  // it is reaped already. Blocks the calling thread until the killed child
  // has gone, which takes moments.
  void kill() noexcept;

  bool reaped() const noexcept;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesnar::platform::runtime
