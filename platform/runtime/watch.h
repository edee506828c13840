// platform/runtime/watch: a channel that holds one current value.
//
// A WatchSender<T> stores a value; every WatchReceiver<T> can read the value
// at any time and wait until a newer one is sent. Only the latest value is
// kept: a receiver that was not looking sees one change, whatever number of
// sends happened meanwhile.
//
//   WatchSender<bool> stop(false);
//   auto rx = stop.subscribe();
//   stop.send(true);                 // nobody waits: the change is kept
//   co_await rx.changed()            // true at once; the value is now seen
//   rx.borrow()                      // true
//
// Guarantees:
//   - Each receiver remembers the version of the value it saw last. A value
//     sent while the receiver was not waiting is seen by its next
//     changed(), at once: no change is lost between two waits.
//   - changed() returns true once a value the receiver has not seen exists,
//     and marks it seen; it returns false when every sender is gone and
//     nothing unseen is left (and on every later call).
//   - changed() never completes inline: it always resumes through the
//     awaiting coroutine's executor, so a loop of waits yields to other work.
//   - changed() may be cancelled while it waits (the awaiting task's
//     cancellation signal): it throws asio::system_error(operation_aborted)
//     and marks nothing seen.
//   - send() never waits: it stores the value under the channel's short
//     internal lock and posts the wake-ups of waiting receivers.
//   - Thread-safe; T must be copyable. A receiver must outlive its pending
//     changed(). A receiver keeps the channel's storage alive but not the
//     senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/wait_queue.h"

namespace vesnar::platform::runtime {

namespace detail {

// The value under the channel core's lock.
template <typename T>
struct WatchState : ChannelCore {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  T value;
  std::uint64_t version = 0;  // raised by every send
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  // A channel holding `initial`, with no receiver.
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  WatchSender(const WatchSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // The last sender closes the channel: waiting receivers get false.
  ~WatchSender() { release(); }

  // Replaces the value (a change for every receiver, even when the value is
  // equal to the old one) and wakes waiting receivers. Returns false when no
  // receiver exists; the value is stored all the same.
  bool send(T value) const {
    detail::ChannelWaits waits;
    bool any = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      any = state_->receivers > 0;
      waits = state_->take_waits();
    }
    detail::wake(std::move(waits));
    return any;
  }

  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const;

  // Live receivers now (a snapshot).
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() noexcept {
    if (!state_) return;
    detail::wake(state_->release_sender());
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() { release(); }

  // A copy of the current value; marks nothing seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, which is now seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value this receiver has not seen was sent.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True once every sender is gone.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a value this receiver has not seen: true (the value is then
  // seen; read it with borrow()), or false once the channel is closed with
  // nothing unseen. Always resumes through the awaiting executor.
  asio::awaitable<bool> changed() {
    // Only trivially destructible arguments cross the co_await below
    // (g++ 12 may destroy other temporaries of a co_await twice).
    WatchReceiver* self = this;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        InitiateWait{}, asio::use_awaitable, self);
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      co_return true;
    }
    co_return false;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  struct InitiateWait {
    template <typename Handler>
    void operator()(Handler handler, WatchReceiver* self) const {
      // Resumes at once, still through the executor, when an unseen value
      // is there already.
      detail::start_wait(std::move(handler), self->state_,
                         [self] { return self->state_->version != self->seen_; });
    }
  };

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

}  // namespace vesnar::platform::runtime
