// `_RefreshingPackage`: load with a period, resolution against the package
// being served, the awaitable controls, subscriptions and shutdown.
//
// Every method follows the lock rule of refreshing_package.h: the mutex is
// released before anything Python is made.
#include "refreshing_package.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "awaitable.h"
#include "convert.h"
#include "error.h"
#include "options.h"
#include "period.h"
#include "platform/runtime/runtime.h"
#include "record_json.h"
#include "records.h"
#include "refresh_events.h"
#include "resolve_call.h"
#include "trace_events.h"
#include "types.h"

namespace vesnar::python {
namespace {

namespace runtime = platform::runtime;
using sdk::refresh::RefreshingPackage;
using Guard = runtime::AsyncMutex::Guard;
using StatePtr = std::shared_ptr<RefreshingPackageState>;

constexpr std::string_view kShutDown = "refreshing package has been shut down";

const StatePtr& state_of_object(PyObject* self) { return state_of<RefreshingPackageState>(self); }

error::VesnarError shut_down_error() { return error::VesnarError(std::string(kShutDown)); }

PyObject* raise_shut_down() { return py_err(shut_down_error()); }

// Takes the object's mutex on the calling thread, keeping the interpreter
// lock while it waits. A free mutex is taken at once, without the runtime;
// otherwise a runtime task queues for it (in arrival order with the bodies)
// and hands the guard over. Nothing with an exception set when the runtime
// cannot take the request.
std::optional<Guard> lock_on_this_thread(const StatePtr& state) {
  if (auto quick = state->mutex.try_lock()) return quick;
  auto handed = std::make_shared<std::promise<Guard>>();
  std::future<Guard> guard = handed->get_future();
  try {
    runtime::spawn(
        [state, handed]() -> asio::awaitable<void> {
          auto locking = state->mutex.lock();
          Guard guard = co_await std::move(locking);
          handed->set_value(std::move(guard));
        },
        [handed](runtime::Outcome<void> outcome) {
          if (!outcome) handed->set_exception(outcome.error());
        });
    return guard.get();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return std::nullopt;
  }
}

// The mutex of a live object, taken on the calling thread; nothing with an
// exception set when the object has been shut down (the mutex is then
// released again) or the wait could not start.
std::optional<Guard> lock_live(const StatePtr& state) {
  auto guard = lock_on_this_thread(state);
  if (guard && !state->package) {
    guard.reset();
    raise_shut_down();
  }
  return guard;
}

// ---------------------------------------------------------------------------
// Exit

// Every state made by a load, so that the exit hook can stop the refresh
// loops still running: a loop left to run while the process tears itself
// down can crash it. Never destroyed: read by the hook until the end.
struct LiveStates {
  std::mutex mutex;
  std::vector<std::weak_ptr<RefreshingPackageState>> states;
};

LiveStates& live_states() {
  static LiveStates* live = new LiveStates();
  return *live;
}

void remember(const StatePtr& state) {
  LiveStates& live = live_states();
  const std::lock_guard lock(live.mutex);
  std::erase_if(live.states, [](const auto& held) { return held.expired(); });
  live.states.push_back(state);
}

// The exit step: shuts down every package still held by an object whose
// mutex is free, and waits (at most kExitWait) for their loops to end.
// The objects are then shut down for whatever Python code still runs.
void stop_live_packages() {
  std::vector<StatePtr> alive;
  {
    LiveStates& live = live_states();
    const std::lock_guard lock(live.mutex);
    for (const auto& held : live.states) {
      if (auto state = held.lock()) alive.push_back(std::move(state));
    }
  }
  struct Stopping {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t left = 0;
  };
  auto stopping = std::make_shared<Stopping>();
  for (const StatePtr& state : alive) {
    auto guard = state->mutex.try_lock();
    if (!guard || !state->package) continue;
    std::optional<RefreshingPackage> taken = std::exchange(state->package, std::nullopt);
    guard.reset();
    {
      const std::lock_guard lock(stopping->mutex);
      ++stopping->left;
    }
    try {
      runtime::spawn(
          [package = std::move(*taken)]() mutable -> asio::awaitable<void> {
            auto stopped = RefreshingPackage::shutdown(std::move(package));
            co_await std::move(stopped);
          },
          [stopping](runtime::Outcome<void>) {
            const std::lock_guard lock(stopping->mutex);
            if (--stopping->left == 0) stopping->idle.notify_all();
          });
    } catch (...) {
      const std::lock_guard lock(stopping->mutex);
      --stopping->left;  // out of memory: the package is dropped here
    }
  }
  std::unique_lock lock(stopping->mutex);
  stopping->idle.wait_for(lock, kExitWait, [&stopping] { return stopping->left == 0; });
}

// ---------------------------------------------------------------------------
// Loading

PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature signature{
      "load", {"source"}, 1, {"period_seconds", "package_token", "package_tokens", "lint", "fallback_source"}};
  PyObject* values[6];
  if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
  std::string source;
  if (!text_argument("load", "source", values[0], source)) return nullptr;
  std::optional<double> seconds;
  if (!optional_number_argument("load", "period_seconds", values[1], seconds)) return nullptr;
  // The load options' own checks come before the period's.
  auto options = load_options("load", values[2], values[3], values[4], values[5]);
  if (!options) return nullptr;
  sdk::refresh::RefreshPolicy policy;
  if (seconds) {
    policy.period = period_from_seconds(*seconds);
    if (!policy.period) {
      PyErr_SetString(PyExc_ValueError, "period_seconds must be a positive finite number");
      return nullptr;
    }
  }
  static const bool stops_at_exit = (add_exit_step(stop_live_packages), true);
  (void)stops_at_exit;
  return start_awaitable([source = std::move(source), options = std::move(*options), policy]() mutable
                         -> asio::awaitable<error::Result<ResultBuilder>> {
    auto loading = RefreshingPackage::load_with_options(std::move(source), std::move(options), policy);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Made here, so that an outcome the awaitable never takes (it was
    // cancelled) drops the package and stops its loop wherever it is freed.
    auto state = std::make_shared<RefreshingPackageState>(std::move(*loaded));
    remember(state);
    co_return ResultBuilder([state = std::move(state)]() mutable { return wrap_refreshing_package(std::move(state)); });
  });
}

// ---------------------------------------------------------------------------
// Plain methods

PyObject* resolve_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = resolve_call(args, nargs, kwnames);
  if (!call) return nullptr;
  const StatePtr& state = state_of_object(self);
  auto guard = lock_live(state);
  if (!guard) return nullptr;
  // A swap meanwhile does not affect this resolution: it keeps its package.
  std::shared_ptr<const sdk::Package> package = state->package->current();
  PyObject* out = nullptr;
  {
    auto resolution = package->resolve_variable_with_options(call->id, call->context, call->options);
    guard.reset();
    // Converted before the package goes: the value holds the package's
    // model until then.
    out = resolution ? variable_resolution_to_py(*resolution) : py_err(resolution.error());
  }
  // Replaced meanwhile and held by nobody else: its staged tree is deleted
  // on the blocking pool rather than on this thread.
  if (package.use_count() == 1) {
    try {
      runtime::blocking_pool().post([last = std::move(package)] {});
    } catch (...) {
      // No thread to be had: it goes here after all.
    }
  }
  return out;
}

// Runs `subscribe(RefreshingPackage&)` under the mutex and wraps what it
// returns with `wrap` after releasing it.
template <typename Subscribe, typename Wrap>
PyObject* subscribe_with(PyObject* self, Subscribe subscribe, Wrap wrap) {
  const StatePtr& state = state_of_object(self);
  auto guard = lock_live(state);
  if (!guard) return nullptr;
  auto receiver = subscribe(*state->package);
  guard.reset();
  return wrap(std::move(receiver));
}

PyObject* subscribe_events(PyObject* self, PyObject*) {
  return subscribe_with(
      self, [](RefreshingPackage& package) { return package.subscribe_refresh_events(); },
      [](sdk::refresh::RefreshEventReceiver receiver) { return new_refresh_events(std::move(receiver)); });
}

PyObject* subscribe_trace_events(PyObject* self, PyObject*) {
  return subscribe_with(
      self, [](RefreshingPackage& package) { return package.subscribe_trace_events(); },
      [](sdk::TraceSubscription subscription) { return new_trace_events(std::move(subscription)); });
}

// ---------------------------------------------------------------------------
// Awaitable controls

PyObject* refresh_now(PyObject* self, PyObject*) {
  return start_awaitable([state = state_of_object(self)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    error::Result<sdk::refresh::RefreshOutcome> outcome = sdk::refresh::RefreshOutcome::unchanged;
    {
      auto locking = state->mutex.lock();
      Guard guard = co_await std::move(locking);
      if (!state->package) co_return std::unexpected(shut_down_error());
      // The mutex is held for the whole attempt; cancelling it releases the
      // mutex as the attempt unwinds.
      auto attempt = state->package->refresh_now();
      outcome = co_await std::move(attempt);
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    const std::string_view text = sdk::refresh::refresh_outcome_text(*outcome);
    co_return ResultBuilder([text] { return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())); });
  });
}

platform::json::Value record_of(const sdk::refresh::RefreshStatus& status) { return refresh_status_to_json(status); }
platform::json::Value record_of(const sdk::PackageIdentity& identity) { return package_identity_to_json(identity); }
platform::json::Value record_of(const sdk::refresh::RefreshSnapshot& snapshot) {
  return refresh_snapshot_to_json(snapshot);
}

// status, identity and snapshot: `read(const RefreshingPackage&)` copies the
// engine record under the mutex; its JSON record is made after the mutex is
// released, and the dict on the loop thread.
template <typename Read>
PyObject* read_record(PyObject* self, Read read) {
  return start_awaitable([state = state_of_object(self), read]() -> asio::awaitable<error::Result<ResultBuilder>> {
    std::optional<decltype(read(*state->package))> copy;
    {
      auto locking = state->mutex.lock();
      Guard guard = co_await std::move(locking);
      if (!state->package) co_return std::unexpected(shut_down_error());
      copy.emplace(read(*state->package));
    }
    platform::json::Value record = record_of(*copy);
    co_return ResultBuilder([record = std::move(record)] { return json_to_py(record); });
  });
}

PyObject* status(PyObject* self, PyObject*) {
  return read_record(self, [](const RefreshingPackage& package) { return package.status(); });
}

PyObject* identity(PyObject* self, PyObject*) {
  return read_record(self, [](const RefreshingPackage& package) { return package.identity(); });
}

PyObject* snapshot(PyObject* self, PyObject*) {
  return read_record(self, [](const RefreshingPackage& package) { return package.snapshot(); });
}

// What a started shutdown owes until it has taken the package out of the
// object: cancelled before that (even before its body started), it still
// leaves the object shut down. The package is then dropped in the
// background once the mutex is free, as if the object had been dropped (no
// "shutdown" event). A shutdown that never started (no running loop) owes
// nothing.
struct ShutdownClaim {
  explicit ShutdownClaim(StatePtr owed) : state(std::move(owed)) {}
  ShutdownClaim(const ShutdownClaim&) = delete;
  ShutdownClaim& operator=(const ShutdownClaim&) = delete;

  ~ShutdownClaim() {
    if (taken || !started.load()) return;
    try {
      runtime::spawn(
          [state = state]() -> asio::awaitable<void> {
            auto locking = state->mutex.lock();
            Guard guard = co_await std::move(locking);
            state->package.reset();
          },
          [](runtime::Outcome<void>) {});
    } catch (...) {
      // Out of memory: the package lives on with the object.
    }
  }

  StatePtr state;
  std::atomic<bool> started{false};  // the awaitable exists
  bool taken = false;                // only touched by the shutdown's body
};

PyObject* shutdown(PyObject* self, PyObject*) {
  auto claim = std::make_shared<ShutdownClaim>(state_of_object(self));
  PyObject* awaitable = start_awaitable([claim]() -> asio::awaitable<error::Result<ResultBuilder>> {
    std::optional<RefreshingPackage> taken;
    {
      auto locking = claim->state->mutex.lock();
      Guard guard = co_await std::move(locking);
      taken = std::exchange(claim->state->package, std::nullopt);
      claim->taken = true;
    }
    if (taken) {
      // Cancelled while it waits for the loop, the engine drops the package
      // as on a drop: the object stays shut down either way.
      auto stopping = RefreshingPackage::shutdown(std::move(*taken));
      taken.reset();
      co_await std::move(stopping);
    }
    co_return ResultBuilder([] { Py_RETURN_NONE; });
  });
  // Had the body already ended, it took the package: nothing is owed.
  if (awaitable) claim->started.store(true);
  return awaitable;
}

}  // namespace

PyMethodDef refreshing_package_methods[] = {
    {"load", fastcall<load>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(source, *, period_seconds=None, package_token=None, package_tokens=None, lint=\"deny\", "
     "fallback_source=None)\n--\n\n"},
    {"resolve_variable", fastcall<resolve_variable>(), METH_FASTCALL | METH_KEYWORDS,
     "resolve_variable($self, id, context, *, validate_context=True, trace=False)\n--\n\n"},
    {"refresh_now", refresh_now, METH_NOARGS, "refresh_now($self)\n--\n\n"},
    {"status", status, METH_NOARGS, "status($self)\n--\n\n"},
    {"identity", identity, METH_NOARGS, "identity($self)\n--\n\n"},
    {"snapshot", snapshot, METH_NOARGS, "snapshot($self)\n--\n\n"},
    {"subscribe_events", subscribe_events, METH_NOARGS, "subscribe_events($self)\n--\n\n"},
    {"subscribe_trace_events", subscribe_trace_events, METH_NOARGS, "subscribe_trace_events($self)\n--\n\n"},
    {"shutdown", shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vesnar::python
