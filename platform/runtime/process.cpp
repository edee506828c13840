// platform/runtime: child processes (see process.h for the contract). The
// child's owner, which reaps it exactly once, is in child_spawn.h.
#include "platform/runtime/process.h"

// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatch with
// the frame's operator new (a false positive of its inliner at -O2).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/child_spawn.h"
#include "platform/runtime/process_testing.h"
#include "platform/runtime/runtime.h"

extern char** environ;

namespace vesnar::platform::runtime {

namespace {

using detail::argument_vector;
using detail::c_strings;
using detail::Child;
using detail::has_nul;
using detail::open_pidfd;
using detail::os_message;
using detail::SpawnAttributes;
using detail::ticked;
using detail::UniqueFd;

ProcessError error_of(ProcessErrorKind kind, std::string message) { return ProcessError{kind, std::move(message)}; }

// ---------------------------------------------------------------------------
// Preparing the child's environment and argument vector

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::expected<std::vector<std::string>, ProcessError> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const EnvEdit& edit : command.environment) {
    const bool bad_name = edit.name.empty() || edit.name.find('=') != std::string::npos || has_nul(edit.name);
    if (edit.kind == EnvEdit::Kind::set && (bad_name || has_nul(edit.value))) {
      return std::unexpected(error_of(ProcessErrorKind::failed, "invalid environment variable for " +
                                                                   ticked(command.program) + ": " + ticked(edit.name)));
    }
    switch (edit.kind) {
      case EnvEdit::Kind::set:
        std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == edit.name; });
        env.push_back(edit.name + "=" + edit.value);
        break;
      case EnvEdit::Kind::remove:
        std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == edit.name; });
        break;
      case EnvEdit::Kind::remove_prefix:
        std::erase_if(env, [&](const std::string& entry) { return name_of(entry).starts_with(edit.name); });
        break;
    }
  }
  return env;
}

std::optional<std::string_view> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}


// ---------------------------------------------------------------------------
// The child

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Only our end is non-blocking: the child's writes must block as usual.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// ---------------------------------------------------------------------------
// Waiting for output and exit

// One output stream's text and which end of it is kept.
struct Sink {
  std::string text;
  bool tail = false;
};

// What the helper coroutines of one run share. All of them run on the
// awaiting coroutine's executor, one at a time, so no lock is needed.
struct Run {
  Run(const asio::any_io_executor& ex, std::size_t output_limit)
      : out(ex), err(ex), pidfd(ex), limit(output_limit) {}
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor pidfd;
  Sink out_text;
  Sink err_text{.text = {}, .tail = true};
  const std::size_t limit;  // bytes kept per stream; the rest is read and dropped
  bool exited = false;
  std::optional<std::expected<ExitStatus, int>> status;
};

// Keeps the first `limit` bytes, or for a tail the last `limit` bytes (the
// oldest are cut away once twice that is held, so each byte is moved at
// most once); a chatty child cannot grow our memory past twice the limit.
void keep(Sink& sink, std::size_t limit, const char* data, std::size_t n) {
  std::string& text = sink.text;
  if (!sink.tail) {
    if (text.size() < limit) text.append(data, std::min(n, limit - text.size()));
    return;
  }
  if (n >= limit) {
    text.assign(data + (n - limit), limit);
    return;
  }
  text.append(data, n);
  if (text.size() > limit && text.size() - limit > limit) text.erase(0, text.size() - limit);
}

// Reads what is in the pipe now, without waiting for more.
void drain(asio::posix::stream_descriptor& pipe, Sink& sink, std::size_t limit) {
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t n = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    if (n > 0) {
      keep(sink, limit, buffer.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // end of file, nothing more for now (EAGAIN), or an error
    }
  }
}

asio::awaitable<void> read_pipe(Run& run, asio::posix::stream_descriptor& pipe, Sink& sink) {
  std::vector<char> buffer(65536);
  for (;;) {
    if (run.exited) {
      // The child has exited: what it wrote is in the pipe already. Whoever
      // else still holds the write end is not waited for.
      drain(pipe, sink, run.limit);
      co_return;
    }
    asio::error_code ec;
    auto read = pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(read);
    keep(sink, run.limit, buffer.data(), n);
    if (!ec) continue;
    if (ec == asio::error::eof) co_return;
    // Cancelled by wait_exit: the check at the top drains and ends.
    if (ec == asio::error::operation_aborted && run.exited) continue;
    throw asio::system_error(ec);
  }
}

ExitWaitHook& exit_wait_hook() {
  static ExitWaitHook hook;
  return hook;
}

asio::awaitable<void> wait_exit(Run& run, Child& child) {
  // A readable pidfd is only a hint: the reactor may hand this wait an event
  // it took for a descriptor that was closed meanwhile and whose bookkeeping
  // the pidfd reuses. A waitpid that blocked on a running child would hold
  // the task's executor, and with it the deadline and cancellation that
  // could end the child, for as long as the child runs. An exit that comes
  // between such a wake and the next wait is not lost although the reactor
  // watches edges: a wait queued on a descriptor with no other wait re-arms
  // it (EPOLL_CTL_MOD), and the kernel reports a readiness already there.
  for (;;) {
    if (const ExitWaitHook& hook = exit_wait_hook()) hook(run.pidfd, child.pid());
    auto readable = run.pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_await std::move(readable);
    if (auto status = child.try_reap()) {
      run.status = std::move(*status);
      break;
    }
  }
  run.exited = true;
  // Stop waiting for end of file: each reader drains the pipe and ends.
  run.out.cancel();
  run.err.cancel();
}

// Completes when the child has exited and its output is read; throws when a
// read fails or when cancelled.
asio::awaitable<void> communicate(Run& run, Child& child) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, read_pipe(run, run.out, run.out_text), asio::experimental::deferred),
      asio::co_spawn(ex, read_pipe(run, run.err, run.err_text), asio::experimental::deferred),
      asio::co_spawn(ex, wait_exit(run, child), asio::experimental::deferred));
  // One failure ends the wait (the others are cancelled): a child we no
  // longer read from could block forever on a full pipe.
  auto wait = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto [order, out_error, err_error, exit_error] = co_await std::move(wait);
  (void)order;
  // Prefer a real failure over the cancellations it caused.
  std::exception_ptr first;
  for (const std::exception_ptr& e : {exit_error, out_error, err_error}) {
    if (!e) continue;
    if (!first || (is_cancellation(first) && !is_cancellation(e))) first = e;
  }
  if (first) std::rethrow_exception(first);
}

// The OS error number a failed read carries, or 0.
int exception_os_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code().category() == std::system_category() ? e.code().value() : 0;
  } catch (...) {
    return 0;
  }
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

ExitWaitHookForTesting::ExitWaitHookForTesting(ExitWaitHook hook) { exit_wait_hook() = std::move(hook); }

ExitWaitHookForTesting::~ExitWaitHookForTesting() { exit_wait_hook() = nullptr; }

// ---------------------------------------------------------------------------
// Program lookup

std::string default_search_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// ---------------------------------------------------------------------------
// Running

asio::awaitable<ProcessResult> run_process(Command command) {
  const std::string& program = command.program;
  auto failed = [&](std::string what, int os_error = 0) {
    ProcessError error = error_of(ProcessErrorKind::failed, std::move(what));
    error.os_error = os_error;
    return std::unexpected(std::move(error));
  };

  // Everything that can be refused is refused before anything starts.
  auto env = child_environment(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto argv = argument_vector(program, command.args);
  if (!argv) co_return failed("an argument of " + ticked(program) + " contains a NUL byte");
  const bool by_path = program.find('/') != std::string::npos;
  std::string search_path;
  if (auto path = lookup(*env, "PATH")) {
    search_path = std::string(*path);
  } else {
    search_path = default_search_path();
  }
  std::optional<std::string> executable = find_program(program, search_path);
  if (!executable) {
    co_return std::unexpected(error_of(ProcessErrorKind::not_found, ticked(program) + " was not found on PATH"));
  }
  if (command.working_directory) {
    struct stat st;
    const int stat_error = ::stat(command.working_directory->c_str(), &st) != 0 ? errno
                           : S_ISDIR(st.st_mode)                                 ? 0
                                                                                 : ENOTDIR;
    if (stat_error != 0) {
      co_return failed("failed to start " + ticked(program) + " in " + ticked(command.working_directory->string()) +
                           ": " + os_message(stat_error),
                       stat_error);
    }
  }

  auto out_pipe = make_pipe();
  if (!out_pipe) {
    co_return failed("failed to start " + ticked(program) + ": " + os_message(out_pipe.error()), out_pipe.error());
  }
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    co_return failed("failed to start " + ticked(program) + ": " + os_message(err_pipe.error()), err_pipe.error());
  }

  pid_t pid = -1;
  int spawn_error = 0;
  {
    SpawnAttributes spawn;
    spawn.own_session_with_default_signals();
    if (command.working_directory) {
      posix_spawn_file_actions_addchdir_np(&spawn.actions, command.working_directory->c_str());
    }
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out_pipe->write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err_pipe->write_end.get(), 2);
    // The host may hold descriptors without close-on-exec; none of them is
    // the child's business.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    auto c_argv = c_strings(*argv);
    auto c_env = c_strings(*env);
    spawn_error = ::posix_spawn(&pid, executable->c_str(), &spawn.actions, &spawn.attr, c_argv.data(), c_env.data());
  }
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  if (spawn_error == ENOENT && by_path) {
    co_return std::unexpected(error_of(ProcessErrorKind::not_found, ticked(program) + " was not found"));
  }
  if (spawn_error != 0) {
    co_return failed("failed to start " + ticked(program) + ": " + os_message(spawn_error), spawn_error);
  }

  Child child(pid);
  UniqueFd pid_fd(open_pidfd(pid));
  if (pid_fd.get() < 0) {
    const int e = errno;
    child.kill_and_reap();
    co_return failed("failed to watch " + ticked(program) + ": " + os_message(e), e);
  }

  auto ex = co_await asio::this_coro::executor;
  // From here the descriptors belong to `run`, and `child` kills and reaps
  // on every way out that did not reap it.
  Run run(ex, command.max_output_bytes);
  run.out.assign(out_pipe->read_end.get());
  out_pipe->read_end.release();
  run.err.assign(err_pipe->read_end.get());
  err_pipe->read_end.release();
  run.pidfd.assign(pid_fd.get());
  pid_fd.release();

  std::exception_ptr failure;
  bool timed_out = false;
  try {
    if (command.timeout) {
      auto job = with_timeout(*command.timeout, communicate(run, child));
      auto outcome = co_await std::move(job);
      timed_out = !outcome.has_value();
    } else {
      auto job = communicate(run, child);
      co_await std::move(job);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) {
    if (!child.reaped()) child.kill_and_reap();
    std::rethrow_exception(failure);
  }
  if (timed_out) {
    if (!child.reaped()) child.kill_and_reap();
    co_return std::unexpected(error_of(ProcessErrorKind::timed_out, ticked(program) + " did not finish in time"));
  }
  if (failure) {
    if (!child.reaped()) child.kill_and_reap();
    co_return failed("failed to read the output of " + ticked(program) + ": " + exception_text(failure),
                     exception_os_error(failure));
  }
  if (!run.status || !*run.status) {
    const int wait_error = run.status ? run.status->error() : ECHILD;
    co_return failed("failed to wait for " + ticked(program) + ": " + os_message(wait_error), wait_error);
  }
  std::string& err = run.err_text.text;
  if (err.size() > run.limit) err.erase(0, err.size() - run.limit);
  co_return ProcessOutput{**run.status, std::move(run.out_text.text), std::move(err)};
}

}  // namespace vesnar::platform::runtime
