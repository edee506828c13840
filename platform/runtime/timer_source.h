// platform/runtime/timer_source: where a task's periodic waits come from.
//
// A TimerSource is a clock that tasks wait on. Production code uses the
// runtime's steady timers (steady_timer_source()); tests hand a ManualClock
// to the same code, and time then moves only when the test advances it, so
// a test never sleeps through a period.
//
// Durations are LongDuration values: whole seconds (up to 2^64 - 1) and
// nanoseconds, so a period of centuries can be given. A wait whose deadline
// the clock cannot represent (beyond about 292 years of nanoseconds from
// now) never elapses: it ends only by cancellation, and it never wakes at
// once through an overflowing deadline.
//
//   auto clock = std::make_shared<ManualClock>();
//   // in a task:   co_await clock->wait(LongDuration::from_seconds(5));
//   clock->await_pending(1, 5s);        // the task is waiting now
//   clock->pending()                   // {5 s}
//   clock->advance(std::chrono::seconds(5));   // the task resumes
//
// Guarantees of every wait(), on either source:
//   - it completes through the awaiting coroutine's executor, never inline,
//     also when the duration is zero or the deadline has already passed; a
//     loop of zero-length waits therefore yields to other work each time;
//   - cancelling the awaiting task (its cancellation signal) ends the wait
//     with asio::system_error(operation_aborted);
//   - the source must outlive its pending waits (share it by shared_ptr).
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

namespace vesnar::platform::runtime {

// A non-negative span of whole seconds (any 64-bit count) and nanoseconds
// (always below 1,000,000,000). Ordered by seconds, then nanoseconds.
struct LongDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr LongDuration from_seconds(std::uint64_t s) { return {s, 0}; }
  static constexpr LongDuration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  // A chrono duration; a negative one gives zero.
  static constexpr LongDuration from_chrono(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    return {static_cast<std::uint64_t>(d.count() / 1'000'000'000),
            static_cast<std::uint32_t>(d.count() % 1'000'000'000)};
  }
  // The largest span: 2^64 - 1 seconds and 999,999,999 nanoseconds.
  static constexpr LongDuration max() { return {UINT64_MAX, 999'999'999}; }

  // The same span in nanoseconds when it fits a chrono duration.
  std::optional<std::chrono::nanoseconds> to_chrono() const;

  // Whole milliseconds (seconds x 1000 plus nanoseconds / 1,000,000),
  // saturating at the largest 64-bit value.
  std::uint64_t whole_millis() const;

  // This span times 2^exponent, saturating at max().
  LongDuration times_power_of_two(unsigned exponent) const;

  friend constexpr auto operator<=>(const LongDuration&, const LongDuration&) = default;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;

  // Waits until `duration` has passed on this source's clock (see the
  // guarantees above). Throws asio::system_error(operation_aborted) when the
  // awaiting task is cancelled.
  virtual asio::awaitable<void> wait(LongDuration duration) = 0;
};

// The runtime's steady timers (asio::steady_timer on the awaiting
// executor). One shared instance; thread-safe.
std::shared_ptr<TimerSource> steady_timer_source();

// A clock for tests: it starts at zero and moves only by advance().
// Thread-safe: waits may be pending on any executors while a test thread
// advances the clock and inspects what is pending.
class ManualClock final : public TimerSource {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  asio::awaitable<void> wait(LongDuration duration) override;

  // Time passed since creation.
  std::chrono::nanoseconds now() const;

  // Moves the clock forward by `by` (a negative value does nothing). Every
  // pending wait whose deadline is reached is completed: its task resumes
  // on its own executor shortly after this returns.
  void advance(std::chrono::nanoseconds by);

  // Deadlines of the waits pending now, as readings of now(), earliest
  // first; a wait that never elapses shows as nothing, after all others.
  std::vector<std::optional<std::chrono::nanoseconds>> pending() const;

  // Blocks the calling thread until at least `count` waits are pending or
  // `limit` of real time has passed; true when the count was reached.
  bool await_pending(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Wait;
  struct CancelWait;
  struct InitiateWait;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<Wait>> waits_;
};

}  // namespace vesnar::platform::runtime
