// The watch channel: a change made while nobody waits is seen by the next
// wait, several sends are one change, closing wakes waiters, a cancelled
// wait marks nothing seen, and a wait that is due never completes inline.
#include "platform/runtime/watch.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "task_outcome.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Spawns `changed()` on the runtime; the future holds its outcome.
std::future<Outcome<bool>> spawn_changed(WatchReceiver<int>& rx, TaskHandle* handle = nullptr) {
  return testing::spawn_outcome([&rx]() -> asio::awaitable<bool> { co_return co_await rx.changed(); }, handle);
}

using testing::await_outcome;

TEST(Watch, ChangeMadeWhileNobodyWaitsIsSeenByTheNextWait) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_TRUE(rx.has_changed());  // borrow() marks nothing seen
  auto future = spawn_changed(rx);
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  // Two sends were one change: nothing is left unseen.
  EXPECT_FALSE(rx.has_changed());
  auto next = spawn_changed(rx);
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  tx.send(2);  // an equal value is a change too
  auto woken = await_outcome(next);
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
}

TEST(Watch, SubscriberStartsWithTheCurrentValueSeen) {
  WatchSender<int> tx(0);
  EXPECT_FALSE(tx.send(1));  // no receiver: stored all the same
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Watch, WakesOnSendFromAnotherThread) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  auto future = spawn_changed(rx);
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  std::thread([&tx] { tx.send(7); }).join();
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(Watch, ClosingDeliversTheLastChangeThenFalse) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto copy = std::make_unique<WatchSender<int>>(*tx);
  auto rx = tx->subscribe();
  auto waiting = spawn_changed(rx);
  tx.reset();  // one sender left: still open
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  copy->send(3);
  auto first = await_outcome(waiting);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);

  copy->send(4);
  copy.reset();
  EXPECT_TRUE(rx.closed());
  // The change sent before the close is still delivered, then false for ever.
  for (bool expected : {true, false, false}) {
    auto future = spawn_changed(rx);
    auto outcome = await_outcome(future);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, expected);
  }
  EXPECT_EQ(rx.borrow(), 4);
}

TEST(Watch, CloseWakesAWaitingReceiver) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  auto future = spawn_changed(rx);
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  tx.reset();
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
}

TEST(Watch, CancelledWaitMarksNothingSeen) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  TaskHandle handle;
  auto future = spawn_changed(rx, &handle);
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  handle.cancel();
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
  tx.send(5);
  EXPECT_TRUE(rx.has_changed());
  auto next = spawn_changed(rx);
  auto woken = await_outcome(next);
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
}

TEST(Watch, DueWaitResumesThroughTheExecutor) {
  // On one thread: work posted before a wait that is already due runs
  // before the waiting coroutine resumes, so a loop of waits yields.
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          asio::post(io, [&order] { order.push_back("other"); });
          tx.send(i);
          const bool changed = co_await rx.changed();
          order.push_back(changed ? "changed" : "closed");
        }
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other", "changed", "other", "changed", "other", "changed"}));
}

}  // namespace
}  // namespace vesnar::platform::runtime
