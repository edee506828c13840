// platform/runtime: long-lived children spoken to over a socket (see
// child_process.h). Reaping goes through detail::Child (child_spawn.h).
#include "platform/runtime/child_process.h"

// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatch with
// the frame's operator new (a false positive of its inliner at -O2).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/runtime/child_spawn.h"

namespace vesnar::platform::runtime {

namespace {

using detail::argument_vector;
using detail::c_strings;
using detail::Child;
using detail::has_nul;
using detail::os_message;
using detail::ticked;
using detail::UniqueFd;

std::unexpected<ProcessError> failure(std::string message, int os_error = 0) {
  return std::unexpected(ProcessError{ProcessErrorKind::failed, std::move(message), os_error});
}

}  // namespace

struct ChildProcess::State {
  State(const asio::any_io_executor& executor, pid_t pid) : child(pid), channel(executor), pidfd(executor) {}
  // Declared first, destroyed last: the descriptors close before the child
  // is killed and reaped.
  Child child;
  asio::local::stream_protocol::socket channel;
  asio::posix::stream_descriptor pidfd;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const noexcept { return state_->child.pid(); }

bool ChildProcess::reaped() const noexcept { return state_->child.reaped(); }

void ChildProcess::kill() noexcept {
  if (!state_->child.reaped()) state_->child.kill_and_reap();
}

std::expected<std::unique_ptr<ChildProcess>, ProcessError> ChildProcess::start(const ChildSpec& spec,
                                                                              const asio::any_io_executor& executor) {
  const std::string& program = spec.program;
  auto argv = argument_vector(program, spec.args);
  if (!argv) return failure("an argument of " + ticked(program) + " contains a NUL byte");
  std::vector<std::string> env = spec.environment;
  for (const std::string& entry : env) {
    if (has_nul(entry) || entry.find('=') == std::string::npos || entry.starts_with('=')) {
      return failure("invalid environment variable for " + ticked(program) + ": " + ticked(entry.substr(0, entry.find('='))));
    }
  }

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const int e = errno;
    return failure("failed to start " + ticked(program) + ": " + os_message(e), e);
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);

  pid_t pid = -1;
  int spawn_error = 0;
  {
    detail::SpawnAttributes spawn;
    spawn.own_session_with_default_signals();
    // Every descriptor of ours is close-on-exec or closed below, so the two
    // ends never reach the child under another number, even when one of
    // them took the number of a closed standard descriptor.
    posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), spec.channel_descriptor);
    int kept_below = spec.channel_descriptor;
    for (const int fd : spec.inherited_descriptors) kept_below = std::max(kept_below, fd);
    ++kept_below;
    for (int fd = 0; fd < kept_below; ++fd) {
      const bool kept = fd == spec.channel_descriptor ||
                        std::ranges::find(spec.inherited_descriptors, fd) != spec.inherited_descriptors.end();
      if (!kept) posix_spawn_file_actions_addclose(&spawn.actions, fd);
    }
    // The host may hold descriptors without close-on-exec; none of them is
    // the child's business.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kept_below);
    auto c_argv = c_strings(*argv);
    auto c_env = c_strings(env);
    spawn_error = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, c_argv.data(), c_env.data());
  }
  theirs.reset();
  if (spawn_error != 0) return failure("failed to start " + ticked(program) + ": " + os_message(spawn_error), spawn_error);

  auto state = std::make_unique<State>(executor, pid);
  UniqueFd pid_fd(detail::open_pidfd(pid));
  if (pid_fd.get() < 0) {
    const int e = errno;
    return failure("failed to watch " + ticked(program) + ": " + os_message(e), e);  // `state` kills and reaps
  }
  asio::error_code ec;
  state->channel.assign(asio::local::stream_protocol(), ours.get(), ec);
  if (!ec) state->channel.non_blocking(true, ec);
  if (ec) return failure("failed to watch " + ticked(program) + ": " + ec.message(), ec.value());
  ours.release();
  state->pidfd.assign(pid_fd.release());
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

asio::awaitable<void> ChildProcess::write(std::string bytes) {
  // Sent with MSG_NOSIGNAL by Asio's socket: a gone child is EPIPE. What the
  // socket takes at once is sent without a round through the reactor (most
  // requests are small); only the rest waits for room.
  asio::error_code ec;
  const std::size_t sent = state_->channel.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw asio::system_error(ec);
  if (sent == bytes.size()) co_return;
  co_await asio::async_write(state_->channel, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                             asio::use_awaitable);
}

asio::awaitable<std::size_t> ChildProcess::read_some(std::span<char> buffer) {
  asio::error_code ec;
  auto read = state_->channel.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  const std::size_t n = co_await std::move(read);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw asio::system_error(ec);
  co_return n;
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  // A readable pidfd is only a hint (see process.h): the child is reaped
  // without waiting, and waited for again while it still runs.
  while (!state_->child.reaped()) {
    auto readable = state_->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_await std::move(readable);
    if (auto status = state_->child.try_reap()) {
      if (!*status) throw asio::system_error(asio::error_code((*status).error(), asio::system_category()));
      co_return **status;
    }
  }
  throw asio::system_error(asio::error_code(ECHILD, asio::system_category()));
}

}  // namespace vesnar::platform::runtime
