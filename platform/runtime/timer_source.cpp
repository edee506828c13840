// platform/runtime/timer_source: long durations, the steady timer source and
// the manual clock of tests.
#include "platform/runtime/timer_source.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/wait_queue.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::platform::runtime {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
using Wide = unsigned __int128;

Wide total_nanos(const LongDuration& d) { return Wide(d.seconds) * kNanosPerSecond + d.nanos; }

// The deadline `d` after `now`, or nothing when the clock cannot hold it.
std::optional<std::chrono::nanoseconds> deadline_after(std::chrono::nanoseconds now, const LongDuration& d) {
  const auto span = d.to_chrono();
  if (!span || *span > std::chrono::nanoseconds::max() - now) return std::nullopt;
  return now + *span;
}

class SteadyTimerSource final : public TimerSource {
 public:
  asio::awaitable<void> wait(LongDuration duration) override {
    using Clock = std::chrono::steady_clock;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto now = Clock::now();
    const auto deadline = deadline_after(now.time_since_epoch(), duration);
    // A deadline beyond the clock's range never comes: the timer then waits
    // for its cancellation (Asio caps each reactor sleep by itself).
    timer.expires_at(deadline ? Clock::time_point(std::chrono::duration_cast<Clock::duration>(*deadline))
                              : Clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// LongDuration

std::optional<std::chrono::nanoseconds> LongDuration::to_chrono() const {
  const Wide total = total_nanos(*this);
  if (total > Wide(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::uint64_t LongDuration::whole_millis() const {
  const Wide millis = Wide(seconds) * 1000 + nanos / 1'000'000;
  return millis > Wide(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(millis);
}

LongDuration LongDuration::times_power_of_two(unsigned exponent) const {
  const Wide total = total_nanos(*this);
  if (total == 0) return {};
  // The total fits in 94 bits, so a shift below 128 is defined; anything
  // shifted past 2^64 seconds is max().
  const Wide limit = total_nanos(max());
  if (exponent >= 128 || total > (limit >> exponent)) return max();
  const Wide product = total << exponent;
  return {static_cast<std::uint64_t>(product / kNanosPerSecond), static_cast<std::uint32_t>(product % kNanosPerSecond)};
}

// ---------------------------------------------------------------------------
// Steady timers

std::shared_ptr<TimerSource> steady_timer_source() {
  static const auto source = std::make_shared<SteadyTimerSource>();
  return source;
}

// ---------------------------------------------------------------------------
// Manual clock

struct ManualClock::Wait {
  std::optional<std::chrono::nanoseconds> deadline;  // nothing: never
  detail::Resume resume;                             // posts to the awaiter's executor
};

struct ManualClock::CancelWait {
  ManualClock* clock;
  std::shared_ptr<Wait> wait;
  void operator()(asio::cancellation_type) const {
    detail::Resume resume;
    {
      std::lock_guard lock(clock->mutex_);
      auto it = std::find(clock->waits_.begin(), clock->waits_.end(), wait);
      if (it == clock->waits_.end()) return;  // already elapsed
      clock->waits_.erase(it);
      resume = std::move(wait->resume);
    }
    clock->changed_.notify_all();
    resume(detail::aborted_wait());
  }
};

struct ManualClock::InitiateWait {
  template <typename Handler>
  void operator()(Handler handler, ManualClock* clock, LongDuration duration) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<Wait>();
    wait->resume = detail::posting_resume(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{clock, wait});
    detail::Resume resume_now;
    {
      std::lock_guard lock(clock->mutex_);
      wait->deadline = deadline_after(clock->now_, duration);
      if (wait->deadline && *wait->deadline <= clock->now_) {
        resume_now = std::move(wait->resume);
      } else {
        clock->waits_.push_back(wait);
      }
    }
    clock->changed_.notify_all();
    if (resume_now) resume_now(nullptr);
  }
};

asio::awaitable<void> ManualClock::wait(LongDuration duration) {
  // Only trivially destructible arguments cross the co_await below
  // (g++ 12 may destroy other temporaries of a co_await twice).
  ManualClock* self = this;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      InitiateWait{}, asio::use_awaitable, self, duration);
}

std::chrono::nanoseconds ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  if (by.count() <= 0) return;
  std::vector<std::shared_ptr<Wait>> due;
  {
    std::lock_guard lock(mutex_);
    now_ = by > std::chrono::nanoseconds::max() - now_ ? std::chrono::nanoseconds::max() : now_ + by;
    auto keep = std::partition(waits_.begin(), waits_.end(),
                               [this](const std::shared_ptr<Wait>& w) { return !w->deadline || *w->deadline > now_; });
    due.assign(keep, waits_.end());
    waits_.erase(keep, waits_.end());
  }
  changed_.notify_all();
  // Earliest deadline first, so waits resume in the order they fell due.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return *a->deadline < *b->deadline; });
  for (auto& wait : due) {
    auto resume = std::move(wait->resume);
    if (resume) resume(nullptr);
  }
}

std::vector<std::optional<std::chrono::nanoseconds>> ManualClock::pending() const {
  std::vector<std::optional<std::chrono::nanoseconds>> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : waits_) out.push_back(w->deadline);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a.has_value() && !b.has_value();
    return *a < *b;
  });
  return out;
}

bool ManualClock::await_pending(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waits_.size() >= count; });
}

}  // namespace vesnar::platform::runtime
