// Timer sources: long durations and their saturating arithmetic, the manual
// clock (a wait elapses exactly at its deadline, never a nanosecond earlier;
// deadlines beyond the clock never elapse), and the steady timers (a huge
// duration waits until cancelled instead of waking at once). Waits that are
// due resume through the executor on both sources.
#include "platform/runtime/timer_source.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "task_outcome.h"

namespace vesnar::platform::runtime {
namespace {

using namespace std::chrono_literals;
using Deadlines = std::vector<std::optional<std::chrono::nanoseconds>>;

// Splits into 9'223'372'036 whole seconds and 854'775'807 ns, the two halves that the boundary
// cases below build by division and remainder.
constexpr std::int64_t kMaxNanos = INT64_MAX;

// ---------------------------------------------------------------------------
// LongDuration

TEST(LongDuration, ToChronoFitsUpToTheLargestNanosecondCount) {
  struct Case {
    LongDuration d;
    // Empty when the duration has more nanoseconds than the signed count can hold, so to_chrono()
    // must return nothing rather than a wrapped or clamped value.
    std::optional<std::int64_t> nanos;
  };
  // The third and fourth cases share the same seconds and differ by one nanosecond (854'775'807
  // against 854'775'808), so a range check on seconds alone would get one of them wrong.
  const Case cases[] = {
      {{0, 0}, 0},
      {{5, 1}, 5'000'000'001},
      {{static_cast<std::uint64_t>(kMaxNanos / 1'000'000'000), static_cast<std::uint32_t>(kMaxNanos % 1'000'000'000)},
       kMaxNanos},
      {{static_cast<std::uint64_t>(kMaxNanos / 1'000'000'000),
        static_cast<std::uint32_t>(kMaxNanos % 1'000'000'000 + 1)},
       std::nullopt},
      {LongDuration::from_seconds(UINT64_MAX), std::nullopt},
      {LongDuration::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = c.d.to_chrono();
    ASSERT_EQ(got.has_value(), c.nanos.has_value()) << c.d.seconds << "s " << c.d.nanos << "ns";
    if (got) {
      EXPECT_EQ(got->count(), *c.nanos);
    }
  }
}

TEST(LongDuration, WholeMillisTruncatesAndSaturates) {
  // 1'999'999 ns is one millisecond and 999'999 ns over; the rest is dropped, not rounded up.
  EXPECT_EQ((LongDuration{0, 1'999'999}).whole_millis(), 1u);
  EXPECT_EQ((LongDuration{5, 0}).whole_millis(), 5000u);
  EXPECT_EQ((LongDuration{300, 999'999'999}).whole_millis(), 300'999u);
  // UINT64_MAX / 1000 is 18'446'744'073'709'551 s, whose millisecond count ends in 551'000 and
  // still fits. One second more would end in 552'000, past the maximum's 551'615, so the next line
  // expects saturation.
  EXPECT_EQ((LongDuration{UINT64_MAX / 1000, 0}).whole_millis(), UINT64_MAX / 1000 * 1000);
  EXPECT_EQ((LongDuration{UINT64_MAX / 1000 + 1, 0}).whole_millis(), UINT64_MAX);
  EXPECT_EQ(LongDuration::max().whole_millis(), UINT64_MAX);
  EXPECT_EQ(LongDuration::from_millis(1500), (LongDuration{1, 500'000'000}));
  // A negative chrono duration becomes zero instead of wrapping to a huge unsigned number of
  // seconds.
  EXPECT_EQ(LongDuration::from_chrono(-5ns), (LongDuration{}));
  EXPECT_EQ(LongDuration::from_chrono(2500ms), (LongDuration{2, 500'000'000}));
}

TEST(LongDuration, TimesPowerOfTwoSaturates) {
  struct Case {
    LongDuration d;
    unsigned exponent;
    LongDuration expected;
  };
  // Nanoseconds must carry into seconds: 0.6 s doubled is 1 s and 200'000'000 ns. Zero stays zero
  // even at exponent 200, so a large exponent alone is no reason to saturate. 2^93 ns is about
  // 9.9e18 s and fits, while 2^94 ns is about 1.98e19 s, above the 1.84e19 s limit. UINT64_MAX / 2
  // is 2^63 - 1, which doubles to UINT64_MAX - 1; one second more doubles to 2^64 and overflows.
  const Case cases[] = {
      {LongDuration::from_seconds(5), 0, LongDuration::from_seconds(5)},
      {LongDuration::from_seconds(5), 5, LongDuration::from_seconds(160)},
      {LongDuration::from_seconds(5), 20, LongDuration::from_seconds(5 << 20)},
      {{0, 600'000'000}, 1, {1, 200'000'000}},
      {{}, 200, {}},
      {LongDuration::from_seconds(1), 63, LongDuration::from_seconds(std::uint64_t{1} << 63)},
      {LongDuration::from_seconds(2), 63, LongDuration::max()},
      // Small spans stay exact past 64 doublings: 1 ns x 2^64 is about 584 years.
      {{0, 1}, 64, {18'446'744'073, 709'551'616}},
      {{0, 1}, 93, {9'903'520'314'283'042'199u, 192'993'792}},
      {{0, 1}, 94, LongDuration::max()},
      {{0, 1}, 127, LongDuration::max()},
      {{0, 1}, 128, LongDuration::max()},
      {LongDuration::from_seconds(UINT64_MAX / 2), 1, LongDuration::from_seconds(UINT64_MAX - 1)},
      {LongDuration::from_seconds(UINT64_MAX / 2 + 1), 1, LongDuration::max()},
      {LongDuration::max(), 0, LongDuration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.times_power_of_two(c.exponent), c.expected)
        << c.d.seconds << "s " << c.d.nanos << "ns x 2^" << c.exponent;
  }
}

// ---------------------------------------------------------------------------
// Manual clock

// Spawns one wait on the runtime; the future is ready when it ended.
std::future<Outcome<int>> spawn_wait(const std::shared_ptr<TimerSource>& source, LongDuration d,
                                     TaskHandle* handle = nullptr) {
  return testing::spawn_outcome(
      [source, d]() -> asio::awaitable<int> {
        // A cancelled wait leaves by exception here, so a value in the outcome means that the wait
        // elapsed.
        co_await source->wait(d);
        co_return 1;
      },
      handle);
}

using testing::await_outcome;

TEST(ManualClock, WaitElapsesExactlyAtItsDeadline) {
  auto clock = std::make_shared<ManualClock>();
  // Starting from 3 s makes the 5 s wait fall due at 8 s, which shows that pending() reports
  // points on the clock and not remaining time.
  clock->advance(3s);
  auto future = spawn_wait(clock, LongDuration::from_seconds(5));
  // The wait registers from a runtime thread. Advancing before it has done so would shift its
  // deadline, since that is counted from the clock's time at registration.
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  EXPECT_EQ(clock->pending(), (Deadlines{8s}));
  clock->advance(5s - 1ns);
  EXPECT_EQ(clock->pending(), (Deadlines{8s}));
  // Real time, not the manual clock's: it gives a task woken too early a chance to finish and be
  // noticed. A timeout is the passing result.
  EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ns);
  EXPECT_TRUE(clock->pending().empty());
  auto outcome = await_outcome(future);
  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(clock->now(), 8s);
}

TEST(ManualClock, DeadlinesBeyondTheClockNeverElapse) {
  auto clock = std::make_shared<ManualClock>();
  clock->advance(1s);
  // The largest nanosecond count still fits from zero, not from one second.
  const LongDuration just_fits = LongDuration::from_chrono(std::chrono::nanoseconds::max() - 1s);
  // Added to the current 1 s, this is one nanosecond past the largest count, so the wait has no
  // deadline at all.
  const LongDuration one_more = LongDuration::from_chrono(std::chrono::nanoseconds::max() - 1s + 1ns);
  TaskHandle a, b, c;
  auto fits = spawn_wait(clock, just_fits, &a);
  auto over = spawn_wait(clock, one_more, &b);
  auto huge = spawn_wait(clock, LongDuration{UINT64_MAX, 999'999'999}, &c);
  ASSERT_TRUE(clock->await_pending(3, test_support::kPatience));
  // The three tasks may register in any order, so this comparison counts on the finite deadline
  // being listed ahead of the empty ones.
  EXPECT_EQ(clock->pending(), (Deadlines{std::chrono::nanoseconds::max(), std::nullopt, std::nullopt}));
  // 1 s plus this step exceeds the largest count. The clock has to stop at the maximum, which is
  // just enough to reach the first wait's deadline.
  clock->advance(std::chrono::nanoseconds::max());
  auto elapsed = await_outcome(fits);
  EXPECT_TRUE(elapsed.has_value());
  EXPECT_EQ(clock->pending(), (Deadlines{std::nullopt, std::nullopt}));
  EXPECT_EQ(over.wait_for(20ms), std::future_status::timeout);
  b.cancel();
  c.cancel();
  for (auto* f : {&over, &huge}) {
    auto outcome = await_outcome(*f);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(is_cancellation(outcome.error()));
  }
  EXPECT_TRUE(clock->pending().empty());
}

TEST(ManualClock, CancelledWaitLeavesThePendingList) {
  auto clock = std::make_shared<ManualClock>();
  TaskHandle handle;
  auto future = spawn_wait(clock, LongDuration::from_seconds(1), &handle);
  // Ensures that the cancellation hits a registered wait and not a task that has yet to reach it.
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  handle.cancel();
  auto outcome = await_outcome(future);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(outcome.error()));
  // Checked after the outcome arrives: by then the cancelled wait must already have removed its
  // entry.
  EXPECT_TRUE(clock->pending().empty());
  clock->advance(2s);  // nothing left to complete
}

// Both sources: a zero-length wait is due at once and still resumes through
// the executor, after work posted before it.
TEST(TimerSources, DueWaitResumesThroughTheExecutor) {
  const std::shared_ptr<TimerSource> sources[] = {std::make_shared<ManualClock>(), steady_timer_source()};
  for (const auto& source : sources) {
    asio::io_context io;
    std::vector<std::string> order;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            // Queued before the wait begins. A due wait that continued inline would record
            // "elapsed" ahead of this "other" and break the alternation.
            asio::post(io, [&order] { order.push_back("other"); });
            co_await source->wait({});
            order.push_back("elapsed");
          }
        },
        [](std::exception_ptr error) {
          // Rethrowing from the completion handler carries a coroutine failure out of io.run() and
          // into the test.
          if (error) std::rethrow_exception(error);
        });
    // Runs everything on the test's own thread, so the vector needs no lock, and returns once the
    // coroutine has ended and no work is left.
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"other", "elapsed", "other", "elapsed", "other", "elapsed"}));
  }
}

// ---------------------------------------------------------------------------
// Steady timers

TEST(SteadyTimers, ShortWaitElapses) {
  auto future = spawn_wait(steady_timer_source(), LongDuration::from_millis(1));
  auto outcome = await_outcome(future);
  EXPECT_TRUE(outcome.has_value());
}

TEST(SteadyTimers, DurationBeyondTheClockWaitsUntilCancelled) {
  // A deadline computed by overflowing addition would lie in the past and
  // wake at once; these must keep waiting.
  const LongDuration durations[] = {LongDuration::from_chrono(std::chrono::nanoseconds::max()),
                                    LongDuration::from_seconds(UINT64_MAX), LongDuration::max()};
  // The first duration fits in nanoseconds and overflows only when added to the current time; the
  // other two are already too long to convert.
  for (const auto& d : durations) {
    TaskHandle handle;
    auto future = spawn_wait(steady_timer_source(), d, &handle);
    EXPECT_EQ(future.wait_for(30ms), std::future_status::timeout) << d.seconds;
    // Nothing else would end this wait in time: without the cancellation, await_outcome would run
    // out of patience and abort the program.
    handle.cancel();
    auto outcome = await_outcome(future);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(is_cancellation(outcome.error()));
  }
}

}  // namespace
}  // namespace vesnar::platform::runtime
