// The process-wide runtime: lazy creation, tasks and their outcomes,
// cancellation of timers and blocking awaits, timeouts, many tasks at once.
#include "platform/runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/proc.h"
#include "task_outcome.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;

std::size_t os_thread_count() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Taken while the test program is loaded, before any test runs.
const bool kStartedAtLoad = started();
const std::size_t kThreadsAtLoad = os_thread_count();

using proc_testing::eventually;
using testing::await_outcome;
using testing::spawn_outcome;

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
}

// Sets a flag when destroyed: shows that a task's cleanup ran.
struct Guard {
  std::atomic<bool>* destroyed;
  ~Guard() { destroyed->store(true); }
};

TEST(Runtime, NothingCreatedUntilFirstUse) {
  EXPECT_FALSE(kStartedAtLoad);
  EXPECT_EQ(kThreadsAtLoad, 1u);
  auto future = spawn_outcome([]() -> asio::awaitable<int> { co_return 1; });
  EXPECT_EQ(*await_outcome(future), 1);
  EXPECT_TRUE(started());
  EXPECT_GE(worker_count(), 1u);
}

TEST(Runtime, TaskOutcomes) {
  auto value = spawn_outcome([]() -> asio::awaitable<std::string> {
    co_await sleep_for(1ms);
    co_return "done";
  });
  EXPECT_EQ(*await_outcome(value), "done");

  auto nothing = spawn_outcome([]() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(await_outcome(nothing).has_value());

  auto thrown = spawn_outcome([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::logic_error("body failed");
  });
  auto outcome = await_outcome(thrown);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(is_cancellation(outcome.error()));
  EXPECT_EQ(error_text(outcome.error()), "body failed");
}

TEST(Runtime, CancelledSleepingTaskUnwinds) {
  std::atomic<bool> cleaned_up{false};
  std::atomic<bool> woke_normally{false};
  std::atomic<bool> sleeping{false};
  TaskHandle handle;
  auto future = spawn_outcome(
      [&]() -> asio::awaitable<void> {
        Guard guard{&cleaned_up};
        sleeping = true;
        co_await sleep_for(1h);
        woke_normally = true;
      },
      &handle);
  ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
  EXPECT_FALSE(handle.finished());
  handle.cancel();
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
  EXPECT_TRUE(cleaned_up.load());
  EXPECT_FALSE(woke_normally.load());
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
  // Cancelling a finished task, twice, is harmless.
  handle.cancel();
  handle.cancel();
}

// A task that catches the cancellation cannot wait again.
TEST(Runtime, CancelledTaskCannotWaitAgain) {
  std::atomic<bool> sleeping{false};
  TaskHandle handle;
  auto future = spawn_outcome(
      [&]() -> asio::awaitable<int> {
        try {
          sleeping = true;
          co_await sleep_for(1h);
        } catch (const asio::system_error&) {
        }
        co_await sleep_for(1h);
        co_return 1;
      },
      &handle);
  ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
  handle.cancel();
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
}

TEST(Runtime, CancelRightAfterSpawnNeverHangs) {
  for (int i = 0; i < 200; ++i) {
    TaskHandle handle;
    auto future = spawn_outcome([]() -> asio::awaitable<void> { co_await sleep_for(1h); }, &handle);
    handle.cancel();
    auto outcome = await_outcome(future);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(is_cancellation(outcome.error()));
  }
}

TEST(Runtime, RunBlockingRunsOffTheWorkers) {
  auto future = spawn_outcome([]() -> asio::awaitable<bool> {
    auto worker = std::this_thread::get_id();
    auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return job_thread != worker;
  });
  EXPECT_TRUE(*await_outcome(future));

  auto failing = spawn_outcome([]() -> asio::awaitable<int> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  });
  auto outcome = await_outcome(failing);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "disk gone");

  auto unit = spawn_outcome([]() -> asio::awaitable<void> { co_await run_blocking([] {}); });
  EXPECT_TRUE(await_outcome(unit).has_value());

  // Move-only results travel back.
  auto boxed = spawn_outcome([]() -> asio::awaitable<int> {
    auto box = co_await run_blocking([] { return std::make_unique<int>(41); });
    co_return *box + 1;
  });
  EXPECT_EQ(*await_outcome(boxed), 42);
}

// Counts live instances, so a dropped result can be seen being destroyed.
struct Tracked {
  static inline std::atomic<int> live{0};
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};

TEST(Runtime, CancelledBlockingAwaitDropsTheResult) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_finished{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> cleaned_up{false};
  TaskHandle handle;
  auto future = spawn_outcome(
      [&]() -> asio::awaitable<void> {
        Guard guard{&cleaned_up};
        Tracked result = co_await run_blocking([&] {
          job_started = true;
          released.wait();
          Tracked made;
          job_finished = true;
          return made;
        });
        resumed = true;
      },
      &handle);
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));
  handle.cancel();
  // The awaiter ends while the job is still blocked.
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
  EXPECT_TRUE(cleaned_up.load());
  EXPECT_FALSE(job_finished.load());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return job_finished.load(); }));
  EXPECT_TRUE(eventually([&] { return Tracked::live.load() == 0; }));
  EXPECT_FALSE(resumed.load());
}

TEST(Runtime, WithTimeout) {
  // The task wins: no machine is slow enough for its deadline to come first.
  auto fast = spawn_outcome([]() -> asio::awaitable<int> {
    auto r = co_await with_timeout(1h, []() -> asio::awaitable<int> { co_return 5; }());
    co_return r ? *r : -1;
  });
  EXPECT_EQ(*await_outcome(fast), 5);

  // The deadline wins: the inner task is cancelled and cleaned up first.
  std::atomic<bool> cleaned_up{false};
  auto slow = spawn_outcome([&]() -> asio::awaitable<bool> {
    auto inner = [](std::atomic<bool>* flag) -> asio::awaitable<void> {
      Guard guard{flag};
      co_await sleep_for(1h);
    };
    auto r = co_await with_timeout(5ms, inner(&cleaned_up));
    co_return !r.has_value() && cleaned_up.load();
  });
  EXPECT_TRUE(*await_outcome(slow));

  // The deadline wins over a blocking job, which goes on unseen. The job
  // is held until then, so a slow machine cannot let it finish first.
  std::promise<void> release_job;
  std::shared_future<void> job_released = release_job.get_future().share();
  auto blocked = spawn_outcome([job_released]() -> asio::awaitable<bool> {
    // The job and the timed awaitable are made outside the co_await: g++ 12
    // may destroy the temporaries of a co_await expression twice, and these
    // hold a shared future.
    auto job = run_blocking([job_released] {
      job_released.wait();
      return 1;
    });
    auto timed = with_timeout(5ms, std::move(job));
    auto r = co_await std::move(timed);
    co_return !r.has_value();
  });
  EXPECT_TRUE(*await_outcome(blocked));
  release_job.set_value();

  // An exception of the task passes through.
  auto failing = spawn_outcome([]() -> asio::awaitable<int> {
    auto r = co_await with_timeout(1h, []() -> asio::awaitable<int> {
      throw std::runtime_error("inner failed");
      co_return 0;
    }());
    co_return r.value_or(0);
  });
  auto outcome = await_outcome(failing);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "inner failed");
}

TEST(Runtime, CancellingTheOuterTaskInterruptsATimeout) {
  std::atomic<bool> inner_cleaned{false};
  std::atomic<bool> waiting{false};
  TaskHandle handle;
  auto future = spawn_outcome(
      [&]() -> asio::awaitable<void> {
        auto inner = [](std::atomic<bool>* flag, std::atomic<bool>* started) -> asio::awaitable<void> {
          Guard guard{flag};
          started->store(true);
          co_await sleep_for(1h);
        };
        co_await with_timeout(1h, inner(&inner_cleaned, &waiting));
      },
      &handle);
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  handle.cancel();
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
  EXPECT_TRUE(inner_cleaned.load());
}

TEST(Runtime, ThousandConcurrentTasksComplete) {
  constexpr int kTasks = 1000;
  std::atomic<int> waiting{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    spawn(
        [&, i]() -> asio::awaitable<int> {
          ++waiting;
          // Every task is parked on a timer at the same time as the others.
          while (waiting.load() < kTasks) co_await sleep_for(1ms);
          co_return co_await run_blocking([i] { return i; });
        },
        [&, i](Outcome<int> outcome) {
          if (outcome && *outcome == i && ++done == kTasks) all_done.set_value();
        });
  }
  ASSERT_EQ(all_done.get_future().wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(done.load(), kTasks);
}

}  // namespace
}  // namespace vesnar::platform::runtime

namespace vesnar::platform::runtime {
namespace {

TEST(Runtime, SpawnOnRunsOnTheGivenIoContextAndItsTasksSpawnThere) {
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  std::thread::id outer_thread, inner_thread;
  bool outer_done = false;
  spawn_on(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        outer_thread = std::this_thread::get_id();
        // The task runs on a strand; the io_context underneath is the test's.
        const auto here = io_executor_of(co_await asio::this_coro::executor);
        EXPECT_TRUE(here == io.get_executor());
        spawn_on(
            here,
            [&]() -> asio::awaitable<void> {
              inner_thread = std::this_thread::get_id();
              co_return;
            },
            [](Outcome<void>) {});
      },
      [&](Outcome<void> outcome) { outer_done = outcome.has_value(); });
  io.run();
  EXPECT_TRUE(outer_done);
  EXPECT_EQ(outer_thread, io_thread);
  EXPECT_EQ(inner_thread, io_thread);

  // Inside an ordinary task the runtime's own io_context is found.
  auto future = spawn_outcome([]() -> asio::awaitable<bool> {
    const auto here = io_executor_of(co_await asio::this_coro::executor);
    co_return here == io_executor_of(asio::any_io_executor(executor()));
  });
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
}

}  // namespace
}  // namespace vesnar::platform::runtime
