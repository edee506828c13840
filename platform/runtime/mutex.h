// platform/runtime/mutex: an asynchronous mutex with FIFO hand-over.
//
// A task that finds the mutex held waits without blocking its worker; when
// the holder releases it, the longest-waiting task becomes the holder
// directly (no barging), so waiters are served strictly in the order they
// asked.
//
//   AsyncMutex mutex;
//   auto guard = co_await mutex.lock();   // held until `guard` is destroyed
//   if (auto quick = mutex.try_lock()) { ... }
//
// Guarantees:
//   - lock() may be cancelled while it waits (the awaiting task's
//     cancellation signal): it throws asio::system_error(operation_aborted)
//     and leaves the queue as if it had never asked. A cancellation that
//     arrives after the mutex was handed over is too late: lock() returns
//     the guard, and the task's next wait throws as usual.
//   - Waiters always resume through their own executor, never inline in the
//     unlocking thread.
//   - Thread-safe; the internal lock is held only to update the queue.
//     A guard may be released on any thread. The mutex must outlive its
//     guards and pending lock() calls (share it through a shared_ptr when
//     tasks outlive its owner).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/wait_queue.h"

namespace vesnar::platform::runtime {

class AsyncMutex {
  struct Waiter {
    detail::Resume resume;  // posts to the waiter's executor
  };
  struct State {
    mutable std::mutex mutex;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

 public:
  // Holds the mutex until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(State* state) : state_(state) {}
    void release() noexcept {
      if (!state_) return;
      detail::Resume next;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
          state_->held = false;
        } else {
          // Ownership passes to the front waiter; `held` stays true.
          next = std::move(state_->waiters.front()->resume);
          state_->waiters.pop_front();
        }
      }
      if (next) next(nullptr);
      state_ = nullptr;
    }
    State* state_;
  };

  AsyncMutex() : state_(std::make_unique<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The guard at once when the mutex is free, else nothing.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Guard(state_.get());
  }

  // Tasks queued for the mutex now (a snapshot).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  // Waits for the mutex (FIFO) and returns its guard.
  asio::awaitable<Guard> lock() {
    if (auto quick = try_lock()) co_return std::move(*quick);
    // Only trivially destructible arguments cross the co_await below
    // (g++ 12 may destroy other temporaries of a co_await twice).
    State* state = state_.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        InitiateWait{}, asio::use_awaitable, state);
    co_return Guard(state);
  }

 private:
  struct CancelWait {
    State* state;
    std::shared_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type) const {
      detail::Resume resume;
      {
        std::lock_guard lock(state->mutex);
        auto it = std::find(state->waiters.begin(), state->waiters.end(), waiter);
        if (it == state->waiters.end()) return;  // already handed the mutex
        state->waiters.erase(it);
        resume = std::move(waiter->resume);
      }
      resume(detail::aborted_wait());
    }
  };

  struct InitiateWait {
    template <typename Handler>
    void operator()(Handler handler, State* state) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_shared<Waiter>();
      waiter->resume = detail::posting_resume(std::move(handler));
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{state, waiter});
      detail::Resume resume_now;
      {
        std::lock_guard lock(state->mutex);
        // Released since try_lock(): take it now rather than queue behind nobody.
        if (!state->held) {
          state->held = true;
          resume_now = std::move(waiter->resume);
        } else {
          state->waiters.push_back(waiter);
        }
      }
      if (resume_now) resume_now(nullptr);
    }
  };

  std::unique_ptr<State> state_;
};

}  // namespace vesnar::platform::runtime
