// `_TraceEvents.recv`: the next trace stream item as a dict, or None once
// the stream has ended.
#include "trace_events.h"

#include "awaitable.h"
#include "convert.h"
#include "types.h"

namespace vesnar::python {
namespace {

PyObject* recv(PyObject* self, PyObject*) {
  std::shared_ptr<TraceEventsState> state = state_of<TraceEventsState>(self);
  return start_awaitable([state = std::move(state)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    // The mutex is held while waiting, so concurrent calls take the items
    // in the order they asked; the record is built after it is released,
    // on the loop thread.
    std::optional<sdk::TraceStreamItem> item;
    {
      auto locking = state->mutex.lock();
      auto guard = co_await std::move(locking);
      auto receiving = state->subscription.recv();
      item = co_await std::move(receiving);
    }
    if (!item) co_return ResultBuilder([]() -> PyObject* { Py_RETURN_NONE; });
    co_return ResultBuilder([record = item->to_json()] { return json_to_py(record); });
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
