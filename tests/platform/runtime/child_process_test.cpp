// Long-lived children spoken to over a channel: what the child is given
// (exactly its environment, only the descriptors it keeps, a group of its
// own), a conversation in turns, a gone child failing writes without
// SIGPIPE, and kill() and cancellation leaving no process of its group.
#include "platform/runtime/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "support/proc.h"
#include "task_outcome.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::platform::runtime {
namespace {

using testing::await_outcome;
using testing::spawn_outcome;
using vesnar::proc_testing::eventually;
using vesnar::proc_testing::live_members;
using vesnar::proc_testing::read_file;
using vesnar::proc_testing::stat_fields;

// The scripts answer with `>&0` because the channel is the child's descriptor 0 unless the spec
// names another, so one descriptor serves both directions.
ChildSpec shell(std::string script) { return ChildSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Runs `body` as a runtime task and returns its value.
template <typename Body>
auto run(Body body) {
  // Blocks the calling thread until the task ends. An exception that left the task is rethrown
  // here, so it fails the test that called run().
  auto future = spawn_outcome(std::move(body));
  auto outcome = await_outcome(future);
  if (!outcome) std::rethrow_exception(outcome.error());
  return std::move(*outcome);
}

std::unique_ptr<ChildProcess> started(const ChildSpec& spec, const asio::any_io_executor& executor) {
  // A start error becomes an exception, which run() carries from the task's coroutine to the test
  // thread.
  auto child = ChildProcess::start(spec, executor);
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

// Reads from the child until what it wrote ends with `end` or it closes the
// channel; what it wrote.
asio::awaitable<std::string> read_until(ChildProcess& child, std::string_view end = {}) {
  std::string text;
  std::array<char, 4096> buffer;
  // The test is on all the text so far, not on the last read, so an `end` split over two reads is
  // still found. Text that runs past `end` in the same read does not stop the loop, so the child
  // must pause after it. With an empty `end` only a read of 0 bytes, the closed channel, ends the
  // loop.
  while (end.empty() || !text.ends_with(end)) {
    auto read = child.read_some(buffer);
    const std::size_t n = co_await std::move(read);
    if (n == 0) break;
    text.append(buffer.data(), n);
  }
  co_return text;
}

// Everything the child writes until it closes the channel, then its status.
struct Ending {
  std::string output;
  ExitStatus status;
};

asio::awaitable<Ending> read_to_exit(ChildProcess& child) {
  Ending ending;
  // Reading comes before waiting: a child stuck writing to a full channel would not exit.
  auto reading = read_until(child);
  ending.output = co_await std::move(reading);
  auto waited = child.wait();
  ending.status = co_await std::move(waited);
  co_return ending;
}

Ending run_to_exit(ChildSpec spec) {
  return run([spec = std::move(spec)]() -> asio::awaitable<Ending> {
    // The child lives in this coroutine's frame, because read_to_exit() holds only a reference to
    // it until it finishes.
    auto child = started(spec, co_await asio::this_coro::executor);
    auto ending = read_to_exit(*child);
    co_return co_await std::move(ending);
  });
}

TEST(ChildProcess, ConversationInTurns) {
  // Each line comes back with a `!`, so `one` is answered by `one!`, while `end` is not echoed and
  // makes the shell exit with 7.
  const auto script = "while read -r line; do [ \"$line\" = end ] && exit 7; echo \"$line!\" >&0; done";
  const auto answers = run([script]() -> asio::awaitable<std::vector<std::string>> {
    auto child = started(shell(script), co_await asio::this_coro::executor);
    std::vector<std::string> answers;
    for (std::string line : {"one", "two words"}) {
      auto sent = child->write(line + "\n");
      co_await std::move(sent);
      auto answer = read_until(*child, "\n");
      answers.push_back(co_await std::move(answer));
    }
    auto sent = child->write("end\n");
    co_await std::move(sent);
    // Nothing is written after `end`, so the output is empty and the last answer is just `exit 7`.
    auto ending = read_to_exit(*child);
    const Ending end = co_await std::move(ending);
    answers.push_back(end.output + "exit " + std::to_string(end.status.value));
    co_return answers;
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"one!\n", "two words!\n", "exit 7"}));
}

TEST(ChildProcess, EnvironmentIsExactlyTheOneGiven) {
  // `env` prints to standard output, so the channel is put on descriptor 1. `C=` checks that an
  // empty value is kept as a variable.
  ChildSpec spec{.program = "/usr/bin/env", .environment = {"A=1", "B=two words", "C="}, .channel_descriptor = 1};
  const Ending ending = run_to_exit(spec);
  EXPECT_EQ(ending.output, "A=1\nB=two words\nC=\n");
  EXPECT_TRUE(ending.status.success());
}

TEST(ChildProcess, KeepsOnlyTheChannelAndTheDescriptorsItInherits) {
  // Without that flag the descriptor would survive an exec, so its absence in the child shows that
  // the start closed it.
  const int inheritable = ::dup(2);  // no close-on-exec
  ASSERT_GE(inheritable, 3);
  // The shell lists which of its own descriptors are open: 0 is the channel and 2 is inherited by
  // request, while 1 and the duplicate must be missing.
  ChildSpec spec = shell("for fd in 0 1 2 " + std::to_string(inheritable) +
                         "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd >&0; done");
  spec.inherited_descriptors = {2};
  const Ending ending = run_to_exit(spec);
  ::close(inheritable);
  EXPECT_EQ(ending.output, "0 2 ");
}

TEST(ChildProcess, LeadsASessionAndGroupOfItsOwn) {
  const Ending ending = run_to_exit(shell("echo $$ >&0; cat /proc/$$/stat >&0"));
  const std::string pid = ending.output.substr(0, ending.output.find('\n'));
  // The first line is the shell's pid, the rest its stat line. The indices below count from the
  // process state as 0 and the parent pid as 1.
  const auto fields = stat_fields(ending.output.substr(ending.output.find('\n') + 1));
  ASSERT_GE(fields.size(), 5u) << ending.output;
  EXPECT_EQ(fields[2], pid) << "process group";
  EXPECT_EQ(fields[3], pid) << "session";
  EXPECT_EQ(fields[4], "0") << "controlling terminal";
}

TEST(ChildProcess, WritingToAGoneChildFailsWithoutASignal) {
  // SIGPIPE's default action would end this test program.
  const int error = run([]() -> asio::awaitable<int> {
    auto child = started(shell("exit 0"), co_await asio::this_coro::executor);
    // The child has to be gone before the write, or the write could succeed into a channel that is
    // still open.
    auto ending = read_to_exit(*child);
    co_await std::move(ending);
    try {
      auto sent = child->write(std::string(1 << 20, 'x'));
      co_await std::move(sent);
    } catch (const asio::system_error& failed) {
      co_return failed.code().value();
    }
    // Reached only if the write succeeded; 0 matches neither accepted error.
    co_return 0;
  });
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST(ChildProcess, KillEndsTheWholeGroupAndReaps) {
  const auto [leader, alive_before, reaped] = run([]() -> asio::awaitable<std::tuple<pid_t, std::size_t, bool>> {
    // The background job is forked before `started` is written, so once that line is read the
    // group holds at least two processes.
    auto child = started(shell("sleep 600 & echo started >&0; sleep 600"), co_await asio::this_coro::executor);
    auto reading = read_until(*child, "started\n");
    co_await std::move(reading);
    const pid_t leader = child->pid();
    const std::size_t alive = live_members(leader).size();
    child->kill();
    // There is no suspension between kill() and reaped(), so the leader must be reaped by the time
    // kill() returns.
    co_return std::tuple{leader, alive, child->reaped()};
  });
  EXPECT_GE(alive_before, 2u);  // the shell or its last command, and the background job
  EXPECT_TRUE(reaped);
  // The background job is killed too; the init process reaps it.
  EXPECT_TRUE(eventually([leader = leader] { return live_members(leader).empty(); }));
}

TEST(ChildProcess, CancellingAReadLeavesTheChildToItsOwner) {
  // The child is owned outside the coroutine, so it outlives the cancelled task and the test can
  // still inspect it.
  struct Shared {
    std::unique_ptr<ChildProcess> child;
    std::atomic<bool> reading{false};
  };
  auto shared = std::make_shared<Shared>();
  TaskHandle handle;
  auto future = spawn_outcome(
      [shared]() -> asio::awaitable<std::size_t> {
        shared->child = started(shell("sleep 600"), co_await asio::this_coro::executor);
        std::array<char, 16> buffer;
        auto read = shared->child->read_some(buffer);
        // Set after `child` is stored, so a test thread that sees the flag also sees the pointer.
        // The read is not awaited yet, so the cancellation may arrive just before it or during it.
        shared->reading = true;
        co_return co_await std::move(read);
      },
      &handle);
  ASSERT_TRUE(eventually([&] { return shared->reading.load(); }));
  handle.cancel();
  // Once the outcome is here the task has ended, and the test thread has the child to itself.
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_cancellation(outcome.error()));
  const pid_t leader = shared->child->pid();
  EXPECT_FALSE(shared->child->reaped());
  EXPECT_FALSE(live_members(leader).empty());
  shared->child->kill();
  EXPECT_TRUE(shared->child->reaped());
  EXPECT_TRUE(live_members(leader).empty());
}

TEST(ChildProcess, StartFailures) {
  struct Case {
    ChildSpec spec;
    std::string message;
    int os_error;
  };
  // An `os_error` of 0 marks a spec refused for its contents, where no system error is reported.
  // The NUL case gives its length, 3, because a plain literal would be cut to `a`.
  const std::vector<Case> cases = {
      {ChildSpec{.program = "/nonexistent/vesnar-child"},
       "failed to start `/nonexistent/vesnar-child`: No such file or directory", ENOENT},
      {ChildSpec{.program = "/bin/sh", .args = {std::string("a\0b", 3)}},
       "an argument of `/bin/sh` contains a NUL byte", 0},
      {ChildSpec{.program = "/bin/sh", .environment = {"NOVALUE"}},
       "invalid environment variable for `/bin/sh`: `NOVALUE`", 0},
  };
  for (const Case& c : cases) {
    // Called straight from the test thread: a failed start is reported in the returned value, with
    // nothing to await.
    auto result = ChildProcess::start(c.spec, executor());
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind, ProcessErrorKind::failed);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().os_error, c.os_error);
  }
}

}  // namespace
}  // namespace vesnar::platform::runtime
