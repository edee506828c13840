// Child processes: arguments and environment as given, output captured in
// full, exit statuses, the child's own session with /dev/null as input,
// lookup on PATH, and deadlines and cancellation that leave no process of
// the child's group alive.
#include "platform/runtime/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/process_testing.h"
#include "platform/runtime/runtime.h"
#include "support/proc.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesnar::proc_testing::eventually;
using vesnar::proc_testing::live_members;
using vesnar::proc_testing::read_file;
using vesnar::proc_testing::stat_fields;
using vesnar::test_support::kPatience;

// Runs `command` as a runtime task; gives up the test after the tests'
// patience.
ProcessResult run(Command command) {
  auto promise = std::make_shared<std::promise<Outcome<ProcessResult>>>();
  auto future = promise->get_future();
  spawn([command = std::move(command)]() mutable { return run_process(std::move(command)); },
        [promise](Outcome<ProcessResult> outcome) { promise->set_value(std::move(outcome)); });
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "run_process did not finish";
    std::abort();
  }
  auto outcome = future.get();
  if (!outcome) std::rethrow_exception(outcome.error());
  return std::move(*outcome);
}

Command shell(std::string script, std::vector<std::string> extra = {}) {
  Command c{.program = "sh", .args = {"-c", std::move(script), "sh"}};
  for (auto& e : extra) c.args.push_back(std::move(e));
  return c;
}

// A fresh directory under the system temporary location, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesnar-process-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_executable(const fs::path& path, const std::string& text, bool executable = true) {
  std::ofstream(path) << text;
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// ---------------------------------------------------------------------------
// What the child is given

TEST(Process, ArgumentsArePassedVerbatim) {
  // The shell prints its own argv as the kernel holds it: NUL-separated.
  const std::vector<std::string> args = {"a b", "", "*", "$HOME", "'q'", "\"d\"", "-x", "line\nbreak", "\xff\xfe", ";|&"};
  auto result = run(shell("cat /proc/$$/cmdline", args));
  ASSERT_TRUE(result) << result.error().message;
  std::string expected = std::string("sh") + '\0' + "-c" + '\0' + "cat /proc/$$/cmdline" + '\0' + "sh" + '\0';
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(result->standard_output, expected);
  EXPECT_EQ(result->standard_error, "");
  EXPECT_TRUE(result->status.success());
}

TEST(Process, ArgumentWithNulIsRefused) {
  auto result = run(Command{.program = "true", .args = {std::string("a\0b", 3)}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessErrorKind::failed);
  EXPECT_EQ(result.error().message, "an argument of `true` contains a NUL byte");
}

TEST(Process, EnvironmentIsEdited) {
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_", "bare prefix", 1);
  ::setenv("git_lower", "kept", 1);
  ::setenv("GITX", "kept", 1);
  ::setenv("VESNAR_TEST_REPLACED", "old", 1);
  ::setenv("VESNAR_TEST_REMOVED", "gone", 1);
  Command c{.program = "env"};
  c.environment = {EnvEdit::remove_prefix("GIT_"), EnvEdit::set("VESNAR_TEST_REPLACED", "new=value"),
                   EnvEdit::remove("VESNAR_TEST_REMOVED"), EnvEdit::set("VESNAR_TEST_ADDED", ""),
                   EnvEdit::set("GIT_TERMINAL_PROMPT", "0")};
  auto result = run(c);
  for (const char* n : {"GIT_DIR", "GIT_", "git_lower", "GITX", "VESNAR_TEST_REPLACED", "VESNAR_TEST_REMOVED"}) {
    ::unsetenv(n);
  }
  ASSERT_TRUE(result) << result.error().message;

  std::multimap<std::string, std::string> env;
  std::istringstream lines(result->standard_output);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    env.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"GIT_DIR", std::nullopt},
      {"GIT_", std::nullopt},
      {"git_lower", "kept"},
      {"GITX", "kept"},
      {"VESNAR_TEST_REPLACED", "new=value"},
      {"VESNAR_TEST_REMOVED", std::nullopt},
      {"VESNAR_TEST_ADDED", ""},
      // A set after the prefix removal stands.
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.value) {
      EXPECT_EQ(env.count(c.name), 0u);
    } else {
      ASSERT_EQ(env.count(c.name), 1u);
      EXPECT_EQ(env.find(c.name)->second, *c.value);
    }
  }
  EXPECT_EQ(env.count("PATH"), 1u);
}

TEST(Process, BadEnvironmentNamesAreRefused) {
  for (const std::string& name : std::vector<std::string>{"", "A=B", std::string("A\0B", 3)}) {
    Command c{.program = "true", .environment = {EnvEdit::set(name, "v")}};
    auto result = run(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessErrorKind::failed);
    EXPECT_EQ(result.error().os_error, 0);
  }
}

TEST(Process, StandardInputIsTheNullDevice) {
  // `cat` ends at once on /dev/null; anything else (a terminal, an inherited
  // pipe) would either show up in the link or block.
  auto result = run(shell("readlink /proc/$$/fd/0; cat; echo end"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "/dev/null\nend\n");
}

TEST(Process, ChildLeadsItsOwnSessionWithoutTerminal) {
  auto result = run(shell("echo $$; cat /proc/$$/stat"));
  ASSERT_TRUE(result) << result.error().message;
  auto newline = result->standard_output.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string pid = result->standard_output.substr(0, newline);
  auto fields = stat_fields(result->standard_output.substr(newline + 1));
  ASSERT_GE(fields.size(), 5u);
  EXPECT_EQ(fields[2], pid) << "process group";
  EXPECT_EQ(fields[3], pid) << "session";
  EXPECT_EQ(fields[4], "0") << "controlling terminal";
}

TEST(Process, DescriptorsDoNotLeakIntoTheChildOrStayOpen) {
  ASSERT_TRUE(run(shell("true")));  // the runtime's own descriptors exist from here
  int inheritable = ::dup(2);         // no close-on-exec
  ASSERT_GE(inheritable, 3);
  const std::size_t before = open_descriptor_count();
  auto result = run(shell("if [ -e /proc/$$/fd/" + std::to_string(inheritable) + " ]; then echo leaked; else echo closed; fi"));
  ::close(inheritable);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "closed\n");
  EXPECT_EQ(open_descriptor_count(), before - 1) << "pipes or pidfd left open";
}

TEST(Process, WorkingDirectory) {
  TempDir dir;
  auto result = run(Command{.program = "pwd", .working_directory = dir.path});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, fs::canonical(dir.path).string() + "\n");

  // A relative program path is taken from the working directory.
  write_executable(dir.path / "local-tool", "#!/bin/sh\necho local\n");
  result = run(Command{.program = "./local-tool", .working_directory = dir.path});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "local\n");

  const std::vector<std::tuple<fs::path, std::string, int>> bad = {
      {dir.path / "missing", "failed to start `pwd` in `" + (dir.path / "missing").string() + "`: No such file or directory",
       ENOENT},
      {dir.path / "local-tool", "failed to start `pwd` in `" + (dir.path / "local-tool").string() + "`: Not a directory",
       ENOTDIR},
  };
  for (const auto& [where, message, os_error] : bad) {
    auto r = run(Command{.program = "pwd", .working_directory = where});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessErrorKind::failed);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().os_error, os_error);
  }
}

// ---------------------------------------------------------------------------
// What comes back

TEST(Process, ExitStatuses) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"exit 0", {ExitStatus::Kind::exited, 0}},
      {"exit 3", {ExitStatus::Kind::exited, 3}},
      {"exit 255", {ExitStatus::Kind::exited, 255}},
      {"kill -TERM $$", {ExitStatus::Kind::signaled, SIGTERM}},
      {"kill -KILL $$", {ExitStatus::Kind::signaled, SIGKILL}},
      {"kill -PIPE $$", {ExitStatus::Kind::signaled, SIGPIPE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run(shell(c.script));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->status.success(), c.status.kind == ExitStatus::Kind::exited && c.status.value == 0);
  }
}

TEST(Process, SignalsStartAtTheirDefaults) {
  // Ignored signals of the host are not inherited: a Python host ignores
  // SIGPIPE, and a git writing into a closed pipe must die of it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_term {};
  struct sigaction old_pipe {};
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  // exec: the shell itself blocks signals around its own forks, so only a
  // process that replaced it shows the mask and dispositions it was given.
  auto result = run(shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status"));
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(result) << result.error().message;
  // The shell itself may ignore a few signals, but not these two, and
  // nothing is blocked.
  std::istringstream lines(result->standard_output);
  std::string blk;
  std::string ign;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:")) blk = line.substr(7);
    if (line.starts_with("SigIgn:")) ign = line.substr(7);
  }
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGTERM - 1)), 0u);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, LargeOutputOnBothPipes) {
  // 4 MB on each stream, alternating in chunks larger than a pipe holds: a
  // reader that drained one stream to its end first would deadlock.
  auto result = run(Command{
      .program = "/usr/bin/python3",
      .args = {"-c",
               "import sys\n"
               "for i in range(40):\n"
               "    sys.stdout.write('o' * 100000); sys.stdout.flush()\n"
               "    sys.stderr.write('e' * 100000); sys.stderr.flush()\n"
               "sys.stdout.buffer.write(b'\\0\\xff')\n"}});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->standard_output.size(), 4'000'002u);
  ASSERT_EQ(result->standard_error.size(), 4'000'000u);
  EXPECT_EQ(result->standard_output.find_first_not_of('o'), 4'000'000u);
  EXPECT_EQ(result->standard_output.substr(4'000'000), std::string("\0\xff", 2));
  EXPECT_EQ(result->standard_error.find_first_not_of('e'), std::string::npos);
}

TEST(Process, OutputBeyondTheLimitIsReadAndDropped) {
  // 8 MB on each stream against a 64 KiB limit: the child is never blocked
  // on a full pipe; the first bytes of standard output are kept, and the
  // last of standard error, where a tool says why it failed (its writes
  // there are smaller than the limit, so the kept end spans several).
  Command c{.program = "/usr/bin/python3",
            .args = {"-c",
                     "import sys\n"
                     "for i in range(80):\n"
                     "    sys.stdout.write(str(i % 10) * 100000); sys.stdout.flush()\n"
                     "    sys.stderr.write(str(i % 10) * 50000); sys.stderr.flush()\n"
                     "    sys.stderr.write(str(i % 10) * 50000); sys.stderr.flush()\n"
                     "sys.stderr.write('last words')\n"}};
  c.max_output_bytes = 65536;
  auto result = run(std::move(c));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->standard_output, std::string(65536, '0'));
  EXPECT_EQ(result->standard_error, std::string(65536 - 10, '9') + "last words");
}

TEST(Process, ManyChildrenAtOnce) {
  constexpr int kChildren = 24;
  std::vector<std::future<Outcome<ProcessResult>>> futures;
  for (int i = 0; i < kChildren; ++i) {
    auto promise = std::make_shared<std::promise<Outcome<ProcessResult>>>();
    futures.push_back(promise->get_future());
    spawn([i]() { return run_process(shell("echo out" + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2; exit " + std::to_string(i))); },
          [promise](Outcome<ProcessResult> outcome) { promise->set_value(std::move(outcome)); });
  }
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_EQ(futures[i].wait_for(kPatience), std::future_status::ready);
    auto outcome = futures[i].get();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().message;
    EXPECT_EQ((*outcome)->standard_output, "out" + std::to_string(i) + "\n");
    EXPECT_EQ((*outcome)->standard_error, "err" + std::to_string(i) + "\n");
    EXPECT_EQ((*outcome)->status, (ExitStatus{ExitStatus::Kind::exited, i}));
  }
}

TEST(Process, ChildClosingItsOutputEarlyStillReportsItsExit) {
  auto result = run(shell("echo before; exec >&- 2>&-; sleep 0.2; exit 4"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "before\n");
  EXPECT_EQ(result->status, (ExitStatus{ExitStatus::Kind::exited, 4}));
}

// The job sleeps for longer than run() waits: a result that waited for it
// (or for the pipes it holds) would never come.
TEST(Process, BackgroundJobHoldingThePipesDoesNotDelayTheResult) {
  TempDir dir;
  const auto pid_file = dir.path / "pid";
  auto result = run(shell("echo $$ > \"$1\"; sleep 3600 & echo done; echo err >&2", {pid_file.string()}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "done\n");
  EXPECT_EQ(result->standard_error, "err\n");
  // The job is left alone on a normal exit; clean it up here.
  const pid_t group = std::stoi(read_file(pid_file));
  EXPECT_FALSE(live_members(group).empty());
  ::kill(-group, SIGKILL);
}

// ---------------------------------------------------------------------------
// Lookup on PATH

TEST(Process, FindProgram) {
  TempDir dir;
  fs::create_directory(dir.path / "a");
  fs::create_directory(dir.path / "b");
  fs::create_directory(dir.path / "b" / "dir-tool");
  write_executable(dir.path / "a" / "plain", "data", /*executable=*/false);
  write_executable(dir.path / "b" / "plain", "#!/bin/sh\n");
  write_executable(dir.path / "a" / "tool", "#!/bin/sh\n");
  write_executable(dir.path / "b" / "tool", "#!/bin/sh\n");
  const std::string a = (dir.path / "a").string();
  const std::string b = (dir.path / "b").string();

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"tool", a + ":" + b, a + "/tool"},
      {"tool", b + ":" + a, b + "/tool"},
      {"tool", a + "/:" + b, a + "/tool"},
      // Not executable, or a directory: the search goes on.
      {"plain", a + ":" + b, b + "/plain"},
      {"dir-tool", b, std::nullopt},
      {"tool", "", std::nullopt},
      {"tool", "::" + b + ":", b + "/tool"},
      {"missing", a + ":" + b, std::nullopt},
      {"", a, std::nullopt},
      // A name with a slash is used as it stands.
      {"./tool", "", "./tool"},
      {"/no/such/tool", a, "/no/such/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.path);
    EXPECT_EQ(find_program(c.name, c.path), c.found);
  }
}

TEST(Process, ToolNotFound) {
  struct Case {
    Command command;
    std::string message;
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {Command{.program = "vesnar-no-such-tool"}, "`vesnar-no-such-tool` was not found on PATH"},
      {Command{.program = "git", .environment = {EnvEdit::set("PATH", dir.path.string())}},
       "`git` was not found on PATH"},
      {Command{.program = (dir.path / "missing").string()}, "`" + (dir.path / "missing").string() + "` was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = run(c.command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessErrorKind::not_found);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(Process, LookupUsesTheChildsPath) {
  TempDir dir;
  write_executable(dir.path / "vesnar-fake-tool", "#!/bin/sh\necho fake \"$@\"\n");
  // Also first on PATH when it shadows a real program.
  write_executable(dir.path / "env", "#!/bin/sh\necho shadowed\n");
  const std::string path = dir.path.string() + ":" + std::getenv("PATH");
  auto result = run(Command{.program = "vesnar-fake-tool", .args = {"x"}, .environment = {EnvEdit::set("PATH", path)}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "fake x\n");
  result = run(Command{.program = "env", .environment = {EnvEdit::set("PATH", path)}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->standard_output, "shadowed\n");
}

TEST(Process, UnstartableProgramFails) {
  TempDir dir;
  write_executable(dir.path / "no-exec", "#!/bin/sh\n", /*executable=*/false);
  auto result = run(Command{.program = (dir.path / "no-exec").string()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessErrorKind::failed);
  EXPECT_EQ(result.error().message, "failed to start `" + (dir.path / "no-exec").string() + "`: Permission denied");
  EXPECT_EQ(result.error().os_error, EACCES);
}

// ---------------------------------------------------------------------------
// Deadlines and cancellation

// A child that records its pid and its background child's pid, then sleeps
// with that background child holding its output pipes, both for longer than
// run() waits: only a kill ends them in time.
Command sleeper(const fs::path& pid_file) {
  return shell("sleep 3600 & echo $$ $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 3600", {pid_file.string()});
}

std::pair<pid_t, pid_t> read_pids(const fs::path& pid_file) {
  std::istringstream in(read_file(pid_file));
  pid_t leader = 0;
  pid_t job = 0;
  in >> leader >> job;
  return {leader, job};
}

// Killed members may stay zombies until their new parent reaps them; they
// must not be running.
void expect_group_gone(pid_t leader) {
  EXPECT_TRUE(eventually([&] { return live_members(leader).empty(); })) << "a process of the group survived";
  // The leader was reaped: it is no longer our child at all.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(leader, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The deadline must pass once the sleeper has recorded its pids: a killed
// run that had not got that far is run again with twice the time.
TEST(Process, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path / "pids";
  ASSERT_TRUE(vesnar::test_support::with_growing_deadline(500ms, [&](std::chrono::milliseconds timeout) {
    fs::remove(pid_file);
    Command c = sleeper(pid_file);
    c.timeout = timeout;
    auto start = std::chrono::steady_clock::now();
    auto result = run(c);
    auto took = std::chrono::steady_clock::now() - start;
    if (result) {
      ADD_FAILURE() << "the sleeper was not stopped";
      return true;
    }
    EXPECT_EQ(result.error().kind, ProcessErrorKind::timed_out);
    EXPECT_EQ(result.error().message, "`sh` did not finish in time");
    EXPECT_GE(took, timeout);
    return fs::exists(pid_file);
  })) << "the sleeper never recorded its pids before its deadline";
  ASSERT_TRUE(fs::exists(pid_file));
  auto [leader, job] = read_pids(pid_file);
  EXPECT_NE(job, 0);
  expect_group_gone(leader);
}

TEST(Process, DeadlineNotReached) {
  // The largest deadline must mean "never", not overflow into "now".
  for (auto limit : {std::chrono::steady_clock::duration(1h), std::chrono::steady_clock::duration::max()}) {
    Command c = shell("sleep 0.1; echo quick");
    c.timeout = limit;
    auto result = run(c);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->standard_output, "quick\n");
  }
}

TEST(Process, CancellationKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path / "pids";
  auto promise = std::make_shared<std::promise<Outcome<ProcessResult>>>();
  auto future = promise->get_future();
  TaskHandle handle = spawn([c = sleeper(pid_file)]() mutable { return run_process(std::move(c)); },
                            [promise](Outcome<ProcessResult> outcome) { promise->set_value(std::move(outcome)); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  auto [leader, job] = read_pids(pid_file);
  // The shell, its foreground sleep and its background job are running
  // (`mv` may still be finishing).
  EXPECT_TRUE(eventually([&] { return live_members(leader).size() == 3; })) << [&] {
    std::string out;
    for (pid_t p : live_members(leader)) out += read_file("/proc/" + std::to_string(p) + "/stat") + "\n";
    return out;
  }();
  (void)job;
  handle.cancel();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_cancellation(outcome.error()));
  expect_group_gone(leader);
}

// The reactor may report a child's pidfd readable while the child runs: an
// event it took for a descriptor that was closed before the event was
// handled reaches the descriptor that reuses its bookkeeping. Forced here on
// an io_context this thread runs: the reactor takes the events of three
// readable pipes, then the handler queued before them closes the pipes and
// starts the child, whose pipes and pidfd take over their bookkeeping, and
// the events are handled after it. The run must wait on, not block the
// executor until the child ends (a cancellation or a deadline could not be
// carried out meanwhile); should it block, a watcher lets the child go after
// the tests' patience so that the test fails instead of hanging.
TEST(Process, ReadinessWithoutAnExitDoesNotHoldTheExecutor) {
  TempDir dir;
  const fs::path release = dir.path / "release";
  asio::io_context io;
  std::vector<asio::posix::stream_descriptor> closed;
  std::vector<int> write_ends;
  for (int i = 0; i < 3; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    write_ends.push_back(fds[1]);
    closed.emplace_back(io, fds[0]);
  }
  std::optional<ProcessResult> result;
  asio::post(io, [&] {
    for (auto& d : closed) d.close();
    asio::co_spawn(io, run_process(shell("while [ ! -f \"$1\" ]; do sleep 0.01; done; echo done", {release.string()})),
                   [&](std::exception_ptr error, ProcessResult r) {
                     EXPECT_FALSE(error);
                     result = std::move(r);
                   });
  });

  std::mutex mutex;
  std::condition_variable cv;
  bool handled = false;
  bool let_go = false;
  std::thread watcher([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, kPatience, [&] { return handled; })) return;
    let_go = true;
    std::ofstream(release.string()) << "";
  });
  io.poll();  // the handler, then the events it outlived
  {
    std::lock_guard lock(mutex);
    handled = true;
  }
  cv.notify_all();
  watcher.join();
  EXPECT_FALSE(let_go) << "the run held the executor until its child ended";
  EXPECT_FALSE(result);

  std::ofstream(release.string()) << "";
  while (!result && io.run_one_for(kPatience) > 0) {
  }
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_TRUE((*result)->status.success());
  EXPECT_EQ((*result)->standard_output, "done\n");
  for (int fd : write_ends) ::close(fd);
}


// The reactor reports a pidfd's readiness once, as an edge, to whatever wait
// is queued then. An exit whose edge comes while no wait is queued (before
// the first, or after a stale wake and before the next) must still be seen.
// The hook forces that order: where the first wait is about to be queued it
// ends the child and blocks until a wait of its own on the same pidfd,
// completed on the context's other thread, has taken the exit's edge. The
// run must then report the exit; missing it, it would only end at the
// deadline.
TEST(Process, AnExitWhoseReadinessCameBeforeTheWaitIsSeen) {
  asio::io_context io;
  bool forced = false;
  ExitWaitHookForTesting hook([&](asio::posix::stream_descriptor& pidfd, pid_t child) {
    if (std::exchange(forced, true)) return;
    std::promise<void> edge_taken;
    pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                     asio::bind_executor(io.get_executor(), [&](asio::error_code) { edge_taken.set_value(); }));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    edge_taken.get_future().wait();
  });
  Command c{.program = "sleep", .args = {"600"}};
  c.timeout = 10s;  // a backstop only: the exit is there when the wait is queued
  std::optional<ProcessResult> result;
  asio::co_spawn(asio::make_strand(io), run_process(std::move(c)), [&](std::exception_ptr error, ProcessResult r) {
    EXPECT_FALSE(error);
    result = std::move(r);
  });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_TRUE(forced);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ((*result)->status, (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));
}

}  // namespace
}  // namespace vesnar::platform::runtime
