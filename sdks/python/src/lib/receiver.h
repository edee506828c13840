// The `recv` awaitable shared by the two receiver classes.
//
// A receiver object holds a state with an asynchronous mutex, so concurrent
// recv() calls are served one at a time, each getting a different item, in
// the order of the calls: each call takes its place in line at the call
// (the interpreter lock orders the calls), and its body takes the mutex only
// once every earlier call's body has taken it or ended. The runtime starts
// bodies in no particular order, so the mutex alone would not keep it. The
// body takes the mutex, waits for the next item, and hands it to the loop
// thread, where the Python record is built: no runtime worker ever waits for
// the interpreter lock.
//
// Python cancels an awaitable on its own thread and the task learns of it
// later, so an item can reach a recv() whose awaitable is already
// cancelled. Such an item is not lost: the mutex stays held until the
// item's record is built on the loop thread or dropped, and a dropped item
// is put back for the next recv(). A recv() cancelled while it still waits
// consumes nothing (the channels guarantee it), and one cancelled before its
// turn gives the turn up to the calls after it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "awaitable.h"
#include "platform/runtime/mutex.h"

namespace vesnar::python {

// The line of recv() calls on one receiver: the latest call's place.
struct RecvLine {
  struct Place;
  std::shared_ptr<Place> last;
};

// `State` provides:
//   platform::runtime::AsyncMutex mutex;
//   RecvLine line;                           // only touched at the call
//   std::optional<Item> returned;            // only touched by the mutex holder
//   asio::awaitable<std::optional<Item>> next();   // nothing: the stream ended
//   static PyObject* to_py(const Item&);     // new reference, or nullptr with an exception
template <typename State>
PyObject* start_recv(std::shared_ptr<State> state);

namespace detail {

// One call's place in its receiver's line, taken at the call.
class RecvTurn {
 public:
  // Joins the end of `line`. With the interpreter lock held.
  explicit RecvTurn(RecvLine& line);
  RecvTurn(RecvTurn&&) = default;
  RecvTurn& operator=(RecvTurn&&) = delete;

  // Waits until every earlier call's body has taken the receiver's mutex or
  // ended without it.
  asio::awaitable<void> wait_for_earlier();

  // This call's body holds the receiver's mutex: the next call may queue.
  void pass();

 private:
  std::shared_ptr<RecvLine::Place> place_;
  // Held from the call until pass() or the end of the body, so the next call
  // waits for it; declared after `place_`, whose mutex it guards.
  std::optional<platform::runtime::AsyncMutex::Guard> held_;
};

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
  detail::RecvTurn turn(state->line);
  return start_awaitable([state = std::move(state), turn = std::move(turn)]() mutable
                         -> asio::awaitable<error::Result<ResultBuilder>> {
    using Item = typename decltype(state->returned)::value_type;
    auto waiting = turn.wait_for_earlier();
    co_await std::move(waiting);
    auto locking = state->mutex.lock();
    auto guard = co_await std::move(locking);
    turn.pass();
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
