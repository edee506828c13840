// The `recv` awaitable shared by the two receiver classes.
//
// A receiver object holds a state with an asynchronous mutex, so concurrent
// recv() calls are served one at a time in the order they asked, each
// getting a different item. The body takes the mutex, waits for the next
// item, and hands it to the loop thread, where the Python record is built:
// no runtime worker ever waits for the interpreter lock.
//
// Python cancels an awaitable on its own thread and the task learns of it
// later, so an item can reach a recv() whose awaitable is already
// cancelled. Such an item is not lost: the mutex stays held until the
// item's record is built on the loop thread or dropped, and a dropped item
// is put back for the next recv(). A recv() cancelled while it still waits
// consumes nothing (the channels guarantee it).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "awaitable.h"
#include "platform/runtime/mutex.h"

namespace vesnar::python {

// `State` provides:
//   platform::runtime::AsyncMutex mutex;
//   std::optional<Item> returned;            // only touched by the mutex holder
//   asio::awaitable<std::optional<Item>> next();   // nothing: the stream ended
//   static PyObject* to_py(const Item&);     // new reference, or nullptr with an exception
template <typename State>
PyObject* start_recv(std::shared_ptr<State> state);

namespace detail {

// One item on its way to the loop thread, holding the receiver's mutex.
template <typename State, typename Item>
class Handover {
 public:
  Handover(std::shared_ptr<State> state, platform::runtime::AsyncMutex::Guard guard, std::optional<Item> item)
      : state_(std::move(state)), guard_(std::move(guard)), item_(std::move(item)) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    // Put back before the guard (a later member) lets the next recv() in.
    if (item_) state_->returned = std::move(item_);
  }

  // The item's record, or None at the end of the stream; the item counts as
  // delivered from here on.
  PyObject* build() {
    std::optional<Item> item = std::exchange(item_, std::nullopt);
    if (!item) Py_RETURN_NONE;
    return State::to_py(*item);
  }

 private:
  std::shared_ptr<State> state_;
  platform::runtime::AsyncMutex::Guard guard_;
  std::optional<Item> item_;
};

}  // namespace detail

template <typename State>
PyObject* start_recv(std::shared_ptr<State> state) {
  return start_awaitable([state = std::move(state)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    using Item = typename decltype(state->returned)::value_type;
    auto locking = state->mutex.lock();
    auto guard = co_await std::move(locking);
    std::optional<Item> item = std::exchange(state->returned, std::nullopt);
    if (!item) {
      auto receiving = state->next();
      item = co_await std::move(receiving);
    }
    auto handover = std::make_shared<detail::Handover<State, Item>>(state, std::move(guard), std::move(item));
    co_return ResultBuilder([handover = std::move(handover)] { return handover->build(); });
  });
}

}  // namespace vesnar::python
