// `_RefreshEvents`: one subscriber of a refreshing package's refresh events.
#pragma once

#include <memory>
#include <optional>

#include "pyref.h"

#include "platform/json/json.h"
#include "platform/runtime/mutex.h"
#include "receiver.h"
#include "sdk/refresh/state.h"

namespace vesnar::python {

// The receiver behind a `_RefreshEvents`, with the mutex that serves
// concurrent recv() calls one at a time, in the order they asked (see
// receiver.h).
struct RefreshEventsState {
  explicit RefreshEventsState(sdk::refresh::RefreshEventReceiver r) : receiver(std::move(r)) {}
  platform::runtime::AsyncMutex mutex;
  sdk::refresh::RefreshEventReceiver receiver;
  RecvLine line;  // the order of recv() calls; only touched at the call
  // The record of an event whose awaitable was cancelled before it could
  // hand it over; the next recv() returns it first. Only touched by the
  // holder of `mutex`.
  std::optional<platform::json::Value> returned;

  // The record of the next event (refresh_event_to_json), skipping any
  // events lost by falling behind; nothing once the stream has ended.
  asio::awaitable<std::optional<platform::json::Value>> next();
  static PyObject* to_py(const platform::json::Value& record);
};

// A new `_RefreshEvents` over `receiver`; nullptr with an exception set on
// failure.
PyObject* new_refresh_events(sdk::refresh::RefreshEventReceiver receiver);

}  // namespace vesnar::python
