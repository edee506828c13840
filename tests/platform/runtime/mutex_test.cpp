// The asynchronous mutex: waiters are served in the order they asked, a
// cancelled waiter leaves the queue untouched, and a release hands the mutex
// over without letting a newcomer barge in.
#include "platform/runtime/mutex.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "support/proc.h"
#include "task_outcome.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;
using proc_testing::eventually;
using test_support::kPatience;

// A task that holds the mutex for a while; `done` is ready when it ended.
struct Taker {
  std::future<Outcome<int>> done;
  TaskHandle handle;
};

// A mutex, the ids its holders recorded in the order they got it, and the
// signal that lets every holder go.
struct Holders {
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  // Spawns a task that takes the mutex, records `id`, holds the mutex until
  // released, then lets go.
  Taker take(int id) {
    Taker out;
    out.done = testing::spawn_outcome(
        [this, id, released = released]() -> asio::awaitable<int> {
          auto guard = co_await mutex.lock();
          {
            std::lock_guard lock(order_mutex);
            order.push_back(id);
          }
          while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
          co_return id;
        },
        &out.handle);
    return out;
  }

  // Waits until `count` tasks are queued on the mutex.
  void await_waiting(std::size_t count) const {
    eventually([&] { return mutex.waiting() >= count; });
    ASSERT_EQ(mutex.waiting(), count);
  }

  // Waits until `count` ids were recorded.
  void await_recorded(std::size_t count) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(order_mutex);
      return order.size() >= count;
    })) << "mutex never reached " << count << " holders";
  }
};

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  first.reset();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  Holders h;
  auto held = h.mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<Taker> takers;
  for (int id = 0; id < 5; ++id) {
    takers.push_back(h.take(id));
    // Each taker queues before the next one starts.
    h.await_waiting(static_cast<std::size_t>(id) + 1);
  }
  h.release.set_value();
  held.reset();
  for (auto& t : takers) ASSERT_EQ(t.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(h.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, HandOverDoesNotLetTryLockBargeIn) {
  Holders h;
  auto held = h.mutex.try_lock();
  Taker waiter = h.take(1);
  h.await_waiting(1);
  held.reset();
  // The waiter owns the mutex now, whether or not it has resumed yet.
  EXPECT_FALSE(h.mutex.try_lock());
  h.await_recorded(1);
  h.release.set_value();
  ASSERT_EQ(waiter.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(h.mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Holders h;
  auto held = h.mutex.try_lock();
  Taker first = h.take(1);
  h.await_waiting(1);
  Taker cancelled = h.take(2);
  h.await_waiting(2);
  Taker last = h.take(3);
  h.await_waiting(3);

  cancelled.handle.cancel();
  ASSERT_EQ(cancelled.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(h.mutex.waiting(), 2u);
  auto outcome = cancelled.done.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_cancellation(outcome.error()));

  h.release.set_value();
  held.reset();
  ASSERT_EQ(first.done.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(last.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(h.order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(h.mutex.try_lock());
}

}  // namespace
}  // namespace vesnar::platform::runtime
