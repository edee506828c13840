// The asynchronous mutex: waiters are served in the order they asked, a
// cancelled waiter leaves the queue untouched, and a release hands the mutex
// over without letting a newcomer barge in.
#include "platform/runtime/mutex.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Spawns a task that takes the mutex, records `id`, holds the mutex until
// `release` is ready, then lets go. The returned future is ready when the
// task ended.
struct Taker {
  std::future<Outcome<int>> done;
  TaskHandle handle;
};

Taker take(AsyncMutex& mutex, int id, std::vector<int>& order, std::mutex& order_mutex,
           std::shared_future<void> release) {
  auto promise = std::make_shared<std::promise<Outcome<int>>>();
  Taker out{promise->get_future(), {}};
  out.handle = spawn(
      [&mutex, id, &order, &order_mutex, release]() -> asio::awaitable<int> {
        auto guard = co_await mutex.lock();
        {
          std::lock_guard lock(order_mutex);
          order.push_back(id);
        }
        while (release.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
        co_return id;
      },
      [promise](Outcome<int> o) { promise->set_value(std::move(o)); });
  return out;
}

// Waits until `count` tasks are queued on the mutex.
void await_waiting(const AsyncMutex& mutex, std::size_t count) {
  for (int i = 0; i < 5000 && mutex.waiting() < count; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mutex.waiting(), count);
}

// Waits until `count` ids were recorded.
void await_recorded(const std::vector<int>& order, std::mutex& order_mutex, std::size_t count) {
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(order_mutex);
      if (order.size() >= count) return;
    }
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "mutex never reached " << count << " holders";
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  first.reset();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<Taker> takers;
  for (int id = 0; id < 5; ++id) {
    takers.push_back(take(mutex, id, order, order_mutex, released));
    // Each taker queues before the next one starts.
    await_waiting(mutex, static_cast<std::size_t>(id) + 1);
  }
  release.set_value();
  held.reset();
  for (auto& t : takers) ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, HandOverDoesNotLetTryLockBargeIn) {
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  auto held = mutex.try_lock();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Taker waiter = take(mutex, 1, order, order_mutex, released);
  await_waiting(mutex, 1);
  held.reset();
  // The waiter owns the mutex now, whether or not it has resumed yet.
  EXPECT_FALSE(mutex.try_lock());
  await_recorded(order, order_mutex, 1);
  release.set_value();
  ASSERT_EQ(waiter.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  auto held = mutex.try_lock();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Taker first = take(mutex, 1, order, order_mutex, released);
  await_waiting(mutex, 1);
  Taker cancelled = take(mutex, 2, order, order_mutex, released);
  await_waiting(mutex, 2);
  Taker last = take(mutex, 3, order, order_mutex, released);
  await_waiting(mutex, 3);

  cancelled.handle.cancel();
  ASSERT_EQ(cancelled.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mutex.waiting(), 2u);
  auto outcome = cancelled.done.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_cancellation(outcome.error()));

  release.set_value();
  held.reset();
  ASSERT_EQ(first.done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(last.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace vesnar::platform::runtime
