// `_TraceEvents.recv`: the next trace stream item as a dict, or None once
// the stream has ended.
//
// Python cancels an awaitable on its own thread and the task learns of it
// later, so an item can reach a recv() whose awaitable is already
// cancelled. Such an item is not lost: the receiver's mutex stays held
// until the item's record is built on the loop thread or dropped, and a
// dropped item is put back for the next recv(). Concurrent calls therefore
// still get their items in the order they asked.
#include "trace_events.h"

#include "awaitable.h"
#include "convert.h"
#include "types.h"

namespace vesnar::python {
namespace {

// One item on its way to the loop, holding the receiver's mutex.
class Handover {
 public:
  Handover(std::shared_ptr<TraceEventsState> state, platform::runtime::AsyncMutex::Guard guard,
           std::optional<sdk::TraceStreamItem> item)
      : state_(std::move(state)), guard_(std::move(guard)), item_(std::move(item)) {}
  Handover(Handover&&) noexcept = default;
  Handover& operator=(Handover&&) = delete;
  Handover(const Handover&) = delete;
  ~Handover() {
    // Put back before the guard (a member) lets the next recv() in.
    if (state_ && item_) state_->returned = std::move(item_);
  }

  // The item's record; the item counts as delivered from here on.
  PyObject* build() {
    std::optional<sdk::TraceStreamItem> item = std::move(item_);
    item_.reset();
    if (!item) Py_RETURN_NONE;
    return json_to_py(item->to_json());
  }

 private:
  std::shared_ptr<TraceEventsState> state_;
  std::optional<platform::runtime::AsyncMutex::Guard> guard_;
  std::optional<sdk::TraceStreamItem> item_;
};

PyObject* recv(PyObject* self, PyObject*) {
  std::shared_ptr<TraceEventsState> state = state_of<TraceEventsState>(self);
  return start_awaitable([state = std::move(state)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    auto locking = state->mutex.lock();
    auto guard = co_await std::move(locking);
    std::optional<sdk::TraceStreamItem> item = std::move(state->returned);
    state->returned.reset();
    if (!item) {
      auto receiving = state->subscription.recv();
      item = co_await std::move(receiving);
    }
    auto handover = std::make_shared<Handover>(state, std::move(guard), std::move(item));
    co_return ResultBuilder([handover = std::move(handover)] { return handover->build(); });
  });
}

}  // namespace

PyMethodDef trace_events_methods[] = {
    {"recv", recv, METH_NOARGS,
     "recv($self)\n--\n\n"
     "Resolve to the next trace stream item as a dict, or `None` when the\n"
     "stream has closed. A lagging subscriber receives a `{\"kind\": \"dropped\",\n"
     "\"count\": n}` item rather than erroring."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* new_trace_events(sdk::TraceSubscription subscription) {
  return wrap_trace_events(std::make_shared<TraceEventsState>(std::move(subscription)));
}

}  // namespace vesnar::python
