// asyncio awaitables over tasks of the shared runtime.
//
// An awaitable method checks its arguments itself, then calls
// start_awaitable() with its body. The body runs as a runtime task, without
// the interpreter lock; it ends with a ResultBuilder, which the event loop's
// thread calls (with the lock) to make the Python result. So Python objects
// are only ever built on the loop thread, and no runtime worker waits for
// the interpreter lock: handing the outcome to the loop happens on the
// blocking pool.
#pragma once

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "pyref.h"

#include "error/error.h"

namespace vesnar::python {

// Makes the awaitable's result on the event loop's thread, with the
// interpreter lock held and the caller's context variables current. Returns
// a new reference, or nullptr with a Python exception set (the awaitable then
// raises that exception).
using ResultBuilder = std::move_only_function<PyObject*()>;

// The body of an awaitable method. Its outcome reaches the awaitable as:
//   - a ResultBuilder: the future's result is what the builder returns;
//   - an error::VesnarError: `VesnarError` with the error's message;
//   - any exception leaving the body (an abort): the bridge's
//     TaskAbortedError, a RuntimeError subclass, with the exception's text.
using AwaitableBody = std::move_only_function<asio::awaitable<error::Result<ResultBuilder>>()>;

// Starts `body` on the runtime (created on first call) and returns a new
// reference to an asyncio future of the running loop. With no running loop
// in the calling thread, raises the host's RuntimeError and starts nothing
// (returns nullptr). Must be called with the interpreter lock held, after
// the method's own argument checks.
//
// Cancelling the future cancels the task; the task's cleanup then runs on
// the runtime and its outcome is dropped. A future cancelled or otherwise
// done before the outcome arrives is left alone. When the loop cannot take
// the outcome (it was closed), the failure's traceback is printed to
// standard error and the outcome is dropped.
PyObject* start_awaitable(AwaitableBody body);

// Work of the exit hook once the awaitables still running have been
// cancelled and have ended: each step runs then, in the order added,
// without the interpreter lock, and returns only when what it stops has
// stopped (or it gave up waiting).
using ExitStep = std::move_only_function<void()>;
void add_exit_step(ExitStep step);

// How long the exit hook waits for each kind of work to end.
inline constexpr std::chrono::seconds kExitWait{5};

}  // namespace vesnar::python
