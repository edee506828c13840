// platform/runtime/wait_queue: what suspended waits share (the mutex, the
// manual clock, the channels): resuming through the awaiting task's
// executor, and the error of a cancelled wait. And what the channels
// (broadcast, watch) share: the sender and receiver counts, the closed flag
// and the pending waits of receivers, under one short lock.
//
// A channel's state derives from ChannelCore and keeps its own fields under
// the same `mutex`. A receiver's wait is started with start_wait() from
// inside asio::async_initiate and completes exactly once:
//   - by wake(), with the waits a send or the last sender's release took
//     with take_waits() under the lock (wake() runs after it is released);
//   - at once, when the channel already holds something for the receiver or
//     is closed;
//   - with asio::system_error(operation_aborted), when the awaiting task is
//     cancelled while the wait is still registered.
// Every completion posts to the awaiting task's executor, never inline in
// the thread that completes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>

namespace vesnar::platform::runtime::detail {

// Resumes a suspended task: nullptr to go on, or the exception it throws.
using Resume = std::move_only_function<void(std::exception_ptr)>;

// The resumption of `handler` (an asio completion handler taking an
// exception_ptr) that always posts to the handler's executor: the thread
// that completes a wait (a sender, an unlocking task, a cancellation
// signal's emit) never runs the waiting task inline, and a wait ready at
// once still yields.
template <typename Handler>
Resume posting_resume(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  return [handler = std::move(handler), ex](std::exception_ptr error) mutable {
    asio::post(ex, [handler = std::move(handler), error = std::move(error)]() mutable {
      std::move(handler)(error);
    });
  };
}

// What a wait cancelled while it waits throws.
inline std::exception_ptr aborted_wait() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

// One pending wait: completed once, by a wake-up, a ready check or a
// cancellation.
struct ChannelWait {
  Resume resume;  // posts to the awaiter's executor
};

using ChannelWaits = std::vector<std::shared_ptr<ChannelWait>>;

struct ChannelCore {
  mutable std::mutex mutex;
  std::size_t senders = 1;  // the sender that created the channel
  std::size_t receivers = 0;
  bool closed = false;  // every sender is gone
  ChannelWaits waits;

  // With `mutex` held: every pending wait, handed to the caller, which
  // completes them with wake() once the lock is released.
  ChannelWaits take_waits() {
    ChannelWaits out;
    out.swap(waits);
    return out;
  }

  // A sender was copied.
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  // Returns the waits to wake() when the last sender is gone: the channel is
  // closed then.
  ChannelWaits release_sender() noexcept {
    std::lock_guard lock(mutex);
    if (--senders > 0) return {};
    closed = true;
    return take_waits();
  }
};

// Completes waits taken from a channel; call it without the lock.
inline void wake(ChannelWaits waits) {
  for (auto& w : waits) {
    auto resume = std::move(w->resume);
    if (resume) resume(nullptr);
  }
}

// The cancellation handler of one wait: it acts only on a wait that is still
// registered (one already woken has left the list).
struct CancelChannelWait {
  std::shared_ptr<ChannelCore> core;
  std::shared_ptr<ChannelWait> wait;
  void operator()(asio::cancellation_type) const {
    Resume resume;
    {
      std::lock_guard lock(core->mutex);
      auto it = std::find(core->waits.begin(), core->waits.end(), wait);
      if (it == core->waits.end()) return;  // already woken by a send or a close
      core->waits.erase(it);
      resume = std::move(wait->resume);
    }
    resume(aborted_wait());
  }
};

// Starts a receiver's wait for `handler` (an asio completion handler taking
// an exception_ptr) on `core`. `ready()` is called with the lock held: when
// it holds, or the channel is closed, the wait completes at once instead of
// being registered.
template <typename Handler, typename Ready>
void start_wait(Handler handler, std::shared_ptr<ChannelCore> core, Ready ready) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto wait = std::make_shared<ChannelWait>();
  wait->resume = posting_resume(std::move(handler));
  // The cancellation handler goes in before the wait is visible to senders.
  if (slot.is_connected()) slot.template emplace<CancelChannelWait>(CancelChannelWait{core, wait});
  Resume resume_now;
  {
    std::lock_guard lock(core->mutex);
    if (ready() || core->closed) {
      resume_now = std::move(wait->resume);
    } else {
      core->waits.push_back(wait);
    }
  }
  if (resume_now) resume_now(nullptr);
}

}  // namespace vesnar::platform::runtime::detail
