// `_TraceEvents`: one subscriber of a package's resolution traces.
#pragma once

#include <memory>
#include <optional>

#include "pyref.h"

#include "platform/runtime/mutex.h"
#include "receiver.h"
#include "sdk/trace.h"

namespace vesnar::python {

// The subscription behind a `_TraceEvents`, with the mutex that serves
// concurrent recv() calls one at a time, in the order they asked (see
// receiver.h).
struct TraceEventsState {
  explicit TraceEventsState(sdk::TraceSubscription s) : subscription(std::move(s)) {}
  platform::runtime::AsyncMutex mutex;
  sdk::TraceSubscription subscription;
  RecvLine line;  // the order of recv() calls; only touched at the call
  // An item taken from the subscription whose awaitable was cancelled
  // before it could hand the item over; the next recv() returns it first.
  // Only touched by the holder of `mutex`.
  std::optional<sdk::TraceStreamItem> returned;

  // The next trace or gap; nothing once the stream has ended.
  asio::awaitable<std::optional<sdk::TraceStreamItem>> next() { return subscription.recv(); }
  // {"kind": "trace", "trace": {...}} or {"count": n, "kind": "dropped"}.
  static PyObject* to_py(const sdk::TraceStreamItem& item);
};

// A new `_TraceEvents` over `subscription`; nullptr with an exception set on
// failure.
PyObject* new_trace_events(sdk::TraceSubscription subscription);

}  // namespace vesnar::python
