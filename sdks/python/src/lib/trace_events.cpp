// `_TraceEvents.recv`: the next trace stream item as a dict, or None once
// the stream has ended. A receiver that fell behind gets a gap item with
// the number of traces it lost, then the oldest trace still held.
#include "trace_events.h"

#include "convert.h"
#include "receiver.h"
#include "types.h"

namespace vesnar::python {
namespace {

PyObject* recv(PyObject* self, PyObject*) { return start_recv(state_of<TraceEventsState>(self)); }

}  // namespace

PyObject* TraceEventsState::to_py(const sdk::TraceStreamItem& item) { return json_to_py(item.to_json()); }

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
