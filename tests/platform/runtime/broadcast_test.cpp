// The broadcast channel: retention and lag counts, fan-out, closing when the
// last sender goes, and awaiting with cancellation that loses nothing.
#include "platform/runtime/broadcast.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "task_outcome.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;

using Received = std::variant<int, Lagged, Empty, Closed>;

// What try_recv() yields until the channel has nothing more (Empty or Closed
// ends the list and is included).
std::vector<Received> drain(BroadcastReceiver<int>& rx) {
  std::vector<Received> out;
  for (;;) {
    Received item = rx.try_recv();
    out.push_back(item);
    // Lagged does not end the list, because the retained values follow it.
    if (std::holds_alternative<Empty>(item) || std::holds_alternative<Closed>(item)) return out;
  }
}

// Builds the list drain() should return when the values sent count up from 0, so that the number
// lost is also the first value kept. For (1, 1, 4) that is Lagged{1}, 1, 2, 3, 4, Empty; with
// nothing lost the Lagged entry is left out.
std::vector<Received> expected_after_lag(std::uint64_t lost, int first, int last) {
  std::vector<Received> out;
  if (lost) out.push_back(Lagged{lost});
  for (int i = first; i <= last; ++i) out.push_back(i);
  out.push_back(Empty{});
  return out;
}

TEST(RingCapacity, RaisesToOneThenToAPowerOfTwo) {
  struct Case {
    std::size_t given;
    std::size_t slots;
  };
  // Sizes between powers of two round up, as 257 does to 512. Above 2^62 the result is held at
  // 2^62; rounding the largest size_t up would overflow.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {64, 64}, {255, 256}, {256, 256}, {257, 512},
                        {std::size_t{1} << 62, std::size_t{1} << 62},
                        {(std::size_t{1} << 62) + 1, std::size_t{1} << 62},
                        {~std::size_t{0}, std::size_t{1} << 62}};
  for (const Case& c : cases) EXPECT_EQ(ring_capacity(c.given), c.slots) << c.given;
}

// A lagging receiver is told how many values it lost, then reads the oldest
// retained one and the rest in order.
TEST(Broadcast, LagReportsLostCountThenOldestRetained) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent;
    std::vector<Received> expected;
  };
  // The loss is the number sent minus the slots: 300 - 256 = 44, so reading resumes at value 44.
  // Slots count after rounding: capacity 3 gives four and loses 6 - 4 = 2, while capacity 0 gives
  // one and keeps only the last value.
  const Case cases[] = {
      {"within capacity", 4, 3, expected_after_lag(0, 0, 2)},
      {"exactly full", 4, 4, expected_after_lag(0, 0, 3)},
      {"one past", 4, 5, expected_after_lag(1, 1, 4)},
      {"300 through 256", 256, 300, expected_after_lag(44, 44, 299)},
      {"capacity 0 keeps one", 0, 3, expected_after_lag(2, 2, 2)},
      {"capacity 3 keeps four", 3, 6, expected_after_lag(2, 2, 5)},
  };
  for (const Case& c : cases) {
    BroadcastSender<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    EXPECT_EQ(drain(rx), c.expected) << c.name;
  }
}

TEST(Broadcast, WithoutReceiverValuesAreDiscarded) {
  BroadcastSender<int> tx(4);
  // send() returns how many receivers the value went to; with none it is not kept for later
  // subscribers, as the Empty below shows.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(rx.try_recv(), Received(Empty{}));
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(drain(rx), (std::vector<Received>{2, Empty{}}));
}

TEST(Broadcast, EachReceiverReadsEveryValueAtItsOwnPace) {
  BroadcastSender<int> tx(2);
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();  // sees only what comes after it
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send(2);
  // Reading 1 before 3 is sent keeps a within the two slots; otherwise 3 would push 1 out and a
  // would see a lag.
  EXPECT_EQ(a.try_recv(), Received(1));
  tx.send(3);
  EXPECT_EQ(drain(a), (std::vector<Received>{2, 3, Empty{}}));
  EXPECT_EQ(drain(b), (std::vector<Received>{2, 3, Empty{}}));
  tx.send(4);
  tx.send(5);
  // Frees a from needing 4 before 6 overwrites it. b has not read 4 by then, so it alone loses one
  // value.
  EXPECT_EQ(a.try_recv(), Received(4));
  tx.send(6);
  // a kept up, b did not: reading one never moves the other.
  EXPECT_EQ(drain(b), (std::vector<Received>{Lagged{1}, 5, 6, Empty{}}));
  EXPECT_EQ(drain(a), (std::vector<Received>{5, 6, Empty{}}));
}

TEST(Broadcast, DroppingReceiversLowersTheCount) {
  BroadcastSender<int> tx(2);
  {
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    // The moved-from receiver must not count, neither now nor when it is destroyed: two are live
    // here and zero after the block.
    auto moved = std::move(b);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
}

// The channel closes only when the last sender copy goes; receivers drain
// what is retained first. A receiver does not keep the sender alive.
TEST(Broadcast, ClosesWithTheLastSenderAfterDraining) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  tx->send(7);
  tx.reset();
  // The original sender is gone, but the copy feeds the same channel, so it is still open.
  copy->send(8);
  EXPECT_EQ(rx.try_recv(), Received(7));
  copy.reset();
  EXPECT_EQ(drain(rx), (std::vector<Received>{8, Closed{}}));
  // Closed is lasting: reading it once does not use it up.
  EXPECT_EQ(rx.try_recv(), Received(Closed{}));
}

TEST(Broadcast, SharedValuesAreNotCopied) {
  BroadcastSender<std::shared_ptr<const std::string>> tx(2);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto value = std::make_shared<const std::string>("trace");
  tx.send(value);
  auto got_a = std::get<0>(a.try_recv());
  auto got_b = std::get<0>(b.try_recv());
  // Equal addresses show that both receivers got the very string that was sent, not one with the
  // same text.
  EXPECT_EQ(got_a.get(), value.get());
  EXPECT_EQ(got_b.get(), value.get());
}

// ---------------------------------------------------------------------------
// recv() on the runtime

using RecvResult = std::optional<BroadcastReceiver<int>::Item>;

using testing::await_outcome;
using testing::spawn_outcome;

TEST(BroadcastRecv, ReturnsWaitingValueAtOnce) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  tx.send(5);
  auto future = spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); });
  auto outcome = await_outcome(future);
  // Three layers are unwrapped here: the outcome is empty of a value if the task failed or was
  // cancelled, the optional is empty if the channel closed, and the item is either a value or a
  // lag.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(std::get<0>(**outcome), 5);
}

TEST(BroadcastRecv, WakesOnSendFromAnotherThread) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  auto future = spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); });
  // The timeout shows that the task has not finished while the channel is empty, so it takes the
  // later send to complete it.
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  std::thread sender([&tx] { tx.send(9); });
  sender.join();
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(std::get<0>(**outcome), 9);
}

TEST(BroadcastRecv, ReportsLagThroughRecvToo) {
  // With one slot, 3 overwrites 1 and 2. The first recv() returns only the count of two lost; the
  // retained 3 takes another read.
  BroadcastSender<int> tx(1);
  auto rx = tx.subscribe();
  tx.send(1);
  tx.send(2);
  tx.send(3);
  auto future = spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); });
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(std::get<1>(**outcome), Lagged{2});
  EXPECT_EQ(rx.try_recv(), Received(3));
}

TEST(BroadcastRecv, ReturnsNothingOnceClosed) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  auto future = spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); });
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  // Nothing was sent, so it is the closing itself that has to wake the waiting task.
  tx.reset();
  auto outcome = await_outcome(future);
  ASSERT_TRUE(outcome.has_value());
  // Closing is a normal result, an empty optional, and not a failed outcome.
  EXPECT_FALSE(outcome->has_value());
  // Later calls do not wait either.
  auto again = spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); });
  auto second = await_outcome(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

TEST(BroadcastRecv, CancelledWaitLosesNothing) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  TaskHandle handle;
  auto future = spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); }, &handle);
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  // The task is still waiting at this point, and the cancellation must end it with an error, not
  // with an empty result that would look like a closed channel.
  handle.cancel();
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
  // The value sent after the cancellation is still there for the next read.
  tx.send(11);
  EXPECT_EQ(drain(rx), (std::vector<Received>{11, Empty{}}));
}

TEST(BroadcastRecv, ManyWaitersAllWake) {
  BroadcastSender<int> tx(8);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < 16; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::future<Outcome<RecvResult>>> futures;
  // Tasks start only after the vector is complete, because they hold references to its elements
  // and a growing vector would move them.
  for (auto& rx : receivers) {
    futures.push_back(spawn_outcome([&rx]() -> asio::awaitable<RecvResult> { co_return co_await rx.recv(); }));
  }
  // Gives the tasks time to start waiting. The result does not hang on it: a task that comes late
  // finds 3 retained, since its receiver subscribed before the send.
  std::this_thread::sleep_for(20ms);
  tx.send(3);
  for (auto& f : futures) {
    auto outcome = await_outcome(f);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(std::get<0>(**outcome), 3);
  }
}

// One sender thread against one awaiting reader: every value arrives once,
// in order, with no lag (capacity covers the burst).
TEST(BroadcastRecv, ConcurrentSendAndRecvDeliverInOrder) {
  constexpr int kCount = 2000;
  // Room for the whole burst, so the sender may finish before the reader takes its first value and
  // still nothing is overwritten.
  BroadcastSender<int> tx(kCount);
  auto rx = tx.subscribe();
  // Shared with the completion callback, so the promise lives until the task reports, even if the
  // test has returned by then.
  auto promise = std::make_shared<std::promise<Outcome<std::vector<int>>>>();
  auto future = promise->get_future();
  spawn(
      [&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        // Stops by count, since tx stays alive and the channel does not close by itself.
        while (got.size() < kCount) {
          auto item = co_await rx.recv();
          if (!item) break;
          // A lag is skipped without being counted, so a lost value would leave the task waiting
          // for its 2000th and show up as a timeout below.
          if (auto* v = std::get_if<int>(&*item)) got.push_back(*v);
        }
        co_return got;
      },
      [promise](Outcome<std::vector<int>> o) { promise->set_value(std::move(o)); });
  std::thread sender([&tx] {
    for (int i = 0; i < kCount; ++i) tx.send(i);
  });
  sender.join();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->size(), static_cast<std::size_t>(kCount));
  // Value i at index i, together with the exact size, rules out gaps, repeats and reordering.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ((*outcome)[i], i);
}

}  // namespace
}  // namespace vesnar::platform::runtime
