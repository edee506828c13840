// platform/runtime/broadcast: a bounded multi-consumer broadcast channel.
//
// One BroadcastSender<T> (copies share it) sends values; every
// BroadcastReceiver<T> reads every value sent after it subscribed, each at
// its own pace. The channel retains the most recent `ring_capacity(c)` values
// (c raised to 1, then to the next power of two); a receiver that falls
// further behind loses its oldest unread values and is told how many.
//
//   BroadcastSender<int> sender(4);
//   auto rx = sender.subscribe();
//   for (int i = 0; i < 6; ++i) sender.send(i);
//   rx.try_recv()   // Lagged{2}: values 0 and 1 were overwritten
//   rx.try_recv()   // 2, then 3, 4, 5, then Empty
//
// Guarantees:
//   - send() never waits on a receiver: it takes the channel's short internal
//     lock, stores the value, and posts the wake-ups of waiting receivers.
//     With no receiver the value is discarded.
//   - Values are copied out to each receiver (use a shared pointer for large
//     values); T must be copyable.
//   - A receiver keeps the channel's storage alive but not the sender: when
//     the last sender copy is destroyed the channel closes, receivers drain
//     what is retained and then get Closed (recv(): nothing), forever.
//   - recv() may be cancelled while it waits (the awaiting task's
//     cancellation signal): it throws asio::system_error(operation_aborted)
//     and no value is consumed, so nothing is lost.
//   - Thread-safe: senders and receivers may be used from any thread; several
//     recv() calls on one receiver each get distinct items. A receiver must
//     outlive its pending recv().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/wait_queue.h"

namespace vesnar::platform::runtime {

// Slots a channel created with `capacity` retains: max(capacity, 1) rounded
// up to a power of two (256 stays 256, 0 and 1 give 1, 300 gives 512).
// Capacities above 2^62 are treated as 2^62.
std::size_t ring_capacity(std::size_t capacity) noexcept;

// A receiver fell behind: `count` values it had not read were overwritten.
struct Lagged {
  std::uint64_t count = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// try_recv(): nothing waiting now, channel open.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// try_recv(): nothing left and every sender gone.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

namespace detail {

// The ring under the channel core's lock.
template <typename T>
struct BroadcastState : ChannelCore {
  explicit BroadcastState(std::size_t capacity) : capacity(ring_capacity(capacity)), mask(this->capacity - 1) {}

  const std::size_t capacity;
  const std::size_t mask;
  // Grows with the first `capacity` values (a huge capacity costs nothing
  // up front), then each value overwrites the oldest.
  std::vector<std::optional<T>> ring;
  std::uint64_t sent = 0;  // values ever stored; the next one goes to ring[sent & mask]
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  // A new channel retaining ring_capacity(capacity) values, with no receiver.
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Stores `value` for every current receiver; returns the number of
  // receivers it was sent to (0: discarded). Never waits on a receiver.
  std::size_t send(T value) const {
    detail::ChannelWaits waits;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      if (state_->ring.size() < state_->capacity) {
        state_->ring.emplace_back(std::move(value));
      } else {
        state_->ring[state_->sent & state_->mask] = std::move(value);
      }
      ++state_->sent;
      waits = state_->take_waits();
    }
    detail::wake(std::move(waits));
    return receivers;
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  // Live receivers now (a snapshot).
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Slots retained (ring_capacity of the creation capacity).
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  void release() noexcept {
    if (!state_) return;
    detail::wake(state_->release_sender());
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  // A receiving item: a value, or the number of values lost before the next
  // retained one.
  using Item = std::variant<T, Lagged>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Without waiting: the next value, Lagged{n} when n unread values were
  // overwritten (the following call returns the oldest retained value),
  // Empty, or Closed once every sender is gone and nothing is left.
  std::variant<T, Lagged, Empty, Closed> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for the next item: a value or Lagged as try_recv() gives them, or
  // nothing when the channel is closed and drained. Throws
  // asio::system_error(operation_aborted) when the awaiting task is
  // cancelled; nothing is consumed then.
  asio::awaitable<std::optional<Item>> recv() {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state_->mutex);
        std::variant<T, Lagged, Empty, Closed> got = take_locked();
        if (auto* value = std::get_if<T>(&got)) co_return Item(std::in_place_index<0>, std::move(*value));
        if (auto* lagged = std::get_if<Lagged>(&got)) co_return Item(std::in_place_index<1>, *lagged);
        if (std::holds_alternative<Closed>(got)) co_return std::nullopt;
        seen = state_->sent;
      }
      // Only trivially destructible arguments cross the co_await below
      // (g++ 12 may destroy other temporaries of a co_await twice).
      const std::shared_ptr<detail::BroadcastState<T>>* state = &state_;
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          InitiateWait{}, asio::use_awaitable, state, seen);
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::variant<T, Lagged, Empty, Closed> take_locked() {
    auto& s = *state_;
    if (next_ < s.sent) {
      const std::uint64_t oldest = s.sent > s.capacity ? s.sent - s.capacity : 0;
      if (next_ < oldest) {
        const std::uint64_t lost = oldest - next_;
        next_ = oldest;
        return Lagged{lost};
      }
      T value = *s.ring[next_ & s.mask];
      ++next_;
      return value;
    }
    if (s.closed) return Closed{};
    return Empty{};
  }

  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    // Once nobody can read them, retained values are dropped at once.
    if (state_->receivers == 0) {
      for (auto& slot : state_->ring) slot.reset();
    }
  }

  struct InitiateWait {
    template <typename Handler>
    void operator()(Handler handler, const std::shared_ptr<detail::BroadcastState<T>>* state_ptr,
                    std::uint64_t seen) const {
      // Something arrived (or the channel closed) since the check in recv():
      // resume at once instead of waiting for the next send.
      detail::start_wait(std::move(handler), *state_ptr,
                         [state = state_ptr->get(), seen] { return state->sent > seen; });
    }
  };

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->sent);
}

}  // namespace vesnar::platform::runtime
