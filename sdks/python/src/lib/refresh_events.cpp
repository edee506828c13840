// `_RefreshEvents.recv`: the next refresh event as a dict, or None once the
// stream has ended. A receiver that fell behind continues with the oldest
// event still held, with no sign of the gap: `snapshot()` tells the truth.
#include "refresh_events.h"

#include <variant>

#include "convert.h"
#include "receiver.h"
#include "record_json.h"
#include "types.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::python {
namespace {

PyObject* recv(PyObject* self, PyObject*) { return start_recv(state_of<RefreshEventsState>(self)); }

}  // namespace

asio::awaitable<std::optional<platform::json::Value>> RefreshEventsState::next() {
  for (;;) {
    auto receiving = receiver.recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return std::nullopt;
    if (const auto* event = std::get_if<sdk::refresh::RefreshEvent>(&*item)) {
      co_return refresh_event_to_json(*event);
    }
  }
}

PyObject* RefreshEventsState::to_py(const platform::json::Value& record) { return json_to_py(record); }

PyMethodDef refresh_events_methods[] = {
    {"recv", recv, METH_NOARGS,
     "recv($self)\n--\n\n"
     "Resolve to the next refresh event, or `None` when the stream has closed\n"
     "(the package was shut down or dropped). A lagging subscriber that missed\n"
     "events skips the gap rather than erroring; recover ground truth from\n"
     "`snapshot()`."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* new_refresh_events(sdk::refresh::RefreshEventReceiver receiver) {
  return wrap_refresh_events(std::make_shared<RefreshEventsState>(std::move(receiver)));
}

}  // namespace vesnar::python
