// `_RefreshingPackage`: a package that keeps itself current.
//
// The object holds one shared state: an asynchronous mutex over the engine's
// refreshing package, filled by `load` and emptied by `shutdown` (an empty
// slot means shut down). Every method takes the mutex: plain methods on the
// calling thread, keeping the interpreter lock while they wait; awaitable
// bodies on runtime workers. Awaitable bodies hold their own reference to
// the state, so an operation in flight outlives the Python object.
//
// Lock rule: nothing that holds the mutex makes a Python object or waits
// for the interpreter lock. A plain method releases the mutex before it
// builds its result, and a body hands its result to the loop thread after
// releasing it. (Making a Python object can run finalizers, which can let
// another thread take the interpreter lock and then wait for this mutex:
// neither could go on.) So a plain method blocked on the mutex always gets
// it, even when every runtime worker is busy handing results to Python.
//
// Lock order: this mutex, then the engine's refresh lock, then the engine's
// readers-writer locks.
#pragma once

#include <optional>

#include "platform/runtime/mutex.h"
#include "sdk/refresh/refreshing_package.h"

namespace vesnar::python {

struct RefreshingPackageState {
  explicit RefreshingPackageState(sdk::refresh::RefreshingPackage loaded) : package(std::move(loaded)) {}
  platform::runtime::AsyncMutex mutex;
  // Only touched by the holder of `mutex`.
  std::optional<sdk::refresh::RefreshingPackage> package;
};

}  // namespace vesnar::python
