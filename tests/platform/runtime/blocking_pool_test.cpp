// The elastic blocking pool: growth on demand, the thread cap, retirement of
// idle threads, and jobs that fail.
#include "platform/runtime/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/proc.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;

using proc_testing::eventually;

// Threads of these pools retire only when a test waits for that: a
// retirement during a stall of a busy machine would change the counts.
constexpr std::chrono::milliseconds kLongIdleTimeout = std::chrono::hours(1);

// Jobs that wait for each other only finish if every one has its own thread:
// a pool that queues a job behind a running one while it may still grow
// deadlocks here.
TEST(BlockingPool, GrowsSoNoJobWaitsBehindAnother) {
  constexpr int kJobs = 32;
  BlockingPool pool(BlockingPool::Options{.idle_timeout = kLongIdleTimeout});
  std::latch all_running(kJobs);
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      all_running.arrive_and_wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kJobs; }));
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

// Idle threads are reused before new ones start.
TEST(BlockingPool, ReusesIdleThreads) {
  BlockingPool pool(BlockingPool::Options{.idle_timeout = kLongIdleTimeout});
  for (int round = 0; round < 20; ++round) {
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, CapQueuesJobsBeyondMaxThreads) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 2, .idle_timeout = kLongIdleTimeout});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i) {
    pool.post([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == 10; }));
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 8, .idle_timeout = 20ms});
  std::latch started(4);
  for (int i = 0; i < 4; ++i) pool.post([&] { started.arrive_and_wait(); });
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // A retired pool still runs new work.
  std::promise<int> result;
  pool.post([&] { result.set_value(7); });
  EXPECT_EQ(result.get_future().get(), 7);
}

TEST(BlockingPool, ThrowingJobDoesNotStopThePool) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 1, .idle_timeout = kLongIdleTimeout});
  pool.post([] { throw std::runtime_error("job failed"); });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, DestructorWaitsForQueuedJobs) {
  std::atomic<int> finished{0};
  {
    BlockingPool pool(BlockingPool::Options{.max_threads = 1, .idle_timeout = kLongIdleTimeout});
    for (int i = 0; i < 5; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(2ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 5);
}

}  // namespace
}  // namespace vesnar::platform::runtime
