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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vesnar::platform::runtime {

namespace detail {

// One pending changed(): completed once, by a send, a close or a cancellation.
struct WatchWait {
  std::move_only_function<void(std::exception_ptr)> resume;  // posts to the awaiter's executor
};

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;  // raised by every send
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<WatchWait>> waits;

  std::vector<std::shared_ptr<WatchWait>> take_waits() {
    std::vector<std::shared_ptr<WatchWait>> out;
    out.swap(waits);
    return out;
  }
};

inline void wake_watchers(std::vector<std::shared_ptr<WatchWait>> waits) {
  for (auto& w : waits) {
    auto resume = std::move(w->resume);
    if (resume) resume(nullptr);
  }
}

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  // A channel holding `initial`, with no receiver.
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  WatchSender(const WatchSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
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
    std::vector<std::shared_ptr<detail::WatchWait>> waits;
    bool any = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      any = state_->receivers > 0;
      waits = state_->take_waits();
    }
    detail::wake_watchers(std::move(waits));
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
    std::vector<std::shared_ptr<detail::WatchWait>> waits;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        waits = state_->take_waits();
      }
    }
    detail::wake_watchers(std::move(waits));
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

  struct CancelWait {
    std::shared_ptr<detail::WatchState<T>> state;
    std::shared_ptr<detail::WatchWait> wait;
    void operator()(asio::cancellation_type) const {
      std::move_only_function<void(std::exception_ptr)> resume;
      {
        std::lock_guard lock(state->mutex);
        auto& waits = state->waits;
        auto it = std::find(waits.begin(), waits.end(), wait);
        if (it == waits.end()) return;  // already woken by a send or a close
        waits.erase(it);
        resume = std::move(wait->resume);
      }
      resume(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
    }
  };

  struct InitiateWait {
    template <typename Handler>
    void operator()(Handler handler, WatchReceiver* self) const {
      std::shared_ptr<detail::WatchState<T>> state = self->state_;
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::get_associated_executor(handler);
      auto wait = std::make_shared<detail::WatchWait>();
      // Always resume through post, also when the answer is known now: a
      // loop of waits must yield, and a send completes waits from the
      // sender's thread.
      wait->resume = [handler = std::move(handler), ex](std::exception_ptr error) mutable {
        asio::post(ex, [handler = std::move(handler), error = std::move(error)]() mutable {
          std::move(handler)(error);
        });
      };
      // The cancellation handler goes in before the wait is visible to
      // senders; it only acts on a wait that is still registered.
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{state, wait});
      std::move_only_function<void(std::exception_ptr)> resume_now;
      {
        std::lock_guard lock(state->mutex);
        if (state->version != self->seen_ || state->closed) {
          resume_now = std::move(wait->resume);
        } else {
          state->waits.push_back(wait);
        }
      }
      if (resume_now) resume_now(nullptr);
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
