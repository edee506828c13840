// The awaitable bridge: an asyncio future on the caller's loop, a runtime
// task behind it, and the hand-over of the task's outcome to the loop.
//
// Road of one call: start_awaitable() (loop thread, lock held) creates the
// future and spawns the task. The task's completion callback runs on a
// runtime worker and must not wait for the interpreter lock, so it only
// posts the outcome to the blocking pool; there a job takes the lock and
// schedules deliver() on the loop with call_soon_threadsafe, in the caller's
// copied context. deliver() runs on the loop thread, builds the Python
// result and settles the future unless it is already done.
#include "awaitable.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/runtime/runtime.h"

namespace vesnar::python {
namespace {

namespace runtime = platform::runtime;

using TaskOutcome = runtime::Outcome<error::Result<ResultBuilder>>;

// Python references of one call, travelling with its task. Released only
// with the interpreter lock held.
struct CallRefs {
  PyRef loop;
  PyRef future;
  PyRef context;
};

struct Delivery {
  PyRef future;
  TaskOutcome outcome;
};

constexpr const char* kDeliveryName = "vesnar.awaitable.delivery";
constexpr const char* kTaskName = "vesnar.awaitable.task";

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The pending Python exception as a normalised instance with its traceback
// (new reference), cleared from the thread state.
PyRef take_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef(value);
}

PyObject* settle(Delivery& delivery) {
  PyObject* future = delivery.future.get();
  PyRef done(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;  // cancelled meanwhile: the outcome is dropped

  PyRef result;
  PyRef exception;
  if (delivery.outcome) {
    error::Result<ResultBuilder>& body_result = *delivery.outcome;
    if (body_result) {
      ResultBuilder build = std::move(*body_result);
      try {
        result = PyRef(build());
      } catch (const std::exception& e) {
        exception = PyRef(new_exception(task_aborted_type(), e.what()));
      }
      if (!result && !exception) exception = take_exception();
    } else {
      PyObject* type = vesnar_error_type();
      exception = PyRef(type ? new_exception(type, body_result.error().display()) : nullptr);
    }
  } else if (runtime::is_cancellation(delivery.outcome.error())) {
    return PyObject_CallMethod(future, "cancel", nullptr);
  } else {
    PyObject* type = task_aborted_type();
    exception = PyRef(type ? new_exception(type, exception_text(delivery.outcome.error())) : nullptr);
  }
  if (result) return PyObject_CallMethod(future, "set_result", "O", result.get());
  if (!exception) exception = take_exception();  // creating the exception failed
  if (!exception) {
    // A builder broke its contract (nullptr without an exception): the
    // awaitable must still end rather than stay pending forever.
    PyObject* type = task_aborted_type();
    exception = PyRef(type ? new_exception(type, "awaitable produced no result") : nullptr);
    if (!exception) return nullptr;
  }
  return PyObject_CallMethod(future, "set_exception", "O", exception.get());
}

// deliver(): scheduled on the loop; `self` is the capsule holding a Delivery.
PyObject* deliver(PyObject* self, PyObject*) {
  auto* delivery = static_cast<Delivery*>(PyCapsule_GetPointer(self, kDeliveryName));
  if (!delivery) return nullptr;
  return settle(*delivery);
}

PyMethodDef deliver_def = {"deliver", deliver, METH_NOARGS, nullptr};

void free_delivery(PyObject* capsule) {
  delete static_cast<Delivery*>(PyCapsule_GetPointer(capsule, kDeliveryName));
}

// The future's done-callback; `self` is the capsule holding the TaskHandle.
PyObject* on_future_done(PyObject* self, PyObject* future) {
  auto* handle = static_cast<runtime::TaskHandle*>(PyCapsule_GetPointer(self, kTaskName));
  if (!handle) return nullptr;
  PyRef cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled.get());
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) handle->cancel();
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"on_future_done", on_future_done, METH_O, nullptr};

void free_task_handle(PyObject* capsule) {
  delete static_cast<runtime::TaskHandle*>(PyCapsule_GetPointer(capsule, kTaskName));
}

// The exit gate. A thread that takes the interpreter lock while the
// interpreter finalizes is stopped in the middle of its work (and a C++
// thread stopped that way can crash the process), so hand-overs register
// here. At exit, a hook closes the gate and, with the lock released, waits
// for the hand-overs already inside; later ones never touch Python and leak
// their references, which the ending process reclaims.
//
// The gate also lists the tasks started here that have not ended. Engine
// code still running on runtime threads while the process runs its static
// destructors and library cleanups can meet objects already torn down and
// crash, so the hook then cancels those tasks, waits (at most kExitWait)
// for them to end, and runs the exit steps.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t inside = 0;
  bool closed = false;
  std::unordered_map<std::uint64_t, runtime::TaskHandle> running;
  std::uint64_t next_task = 0;
  std::vector<ExitStep> steps;
};

ExitGate& exit_gate() {
  static ExitGate* gate = new ExitGate();  // never destroyed: used until the last thread ends
  return *gate;
}

bool enter_gate() {
  ExitGate& gate = exit_gate();
  const std::lock_guard lock(gate.mutex);
  if (gate.closed) return false;
  ++gate.inside;
  return true;
}

void leave_gate() {
  ExitGate& gate = exit_gate();
  const std::lock_guard lock(gate.mutex);
  if (--gate.inside == 0) gate.idle.notify_all();
}

// A task's entry in the gate's list, taken out when the task's body (and
// everything it captured) is destroyed, however the task ended.
class RunningEntry {
 public:
  RunningEntry() {
    ExitGate& gate = exit_gate();
    const std::lock_guard lock(gate.mutex);
    id_ = ++gate.next_task;
    gate.running.emplace(id_, runtime::TaskHandle());
  }
  RunningEntry(RunningEntry&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RunningEntry& operator=(RunningEntry&&) = delete;
  ~RunningEntry() {
    if (id_ == 0) return;
    ExitGate& gate = exit_gate();
    const std::lock_guard lock(gate.mutex);
    gate.running.erase(id_);
    if (gate.running.empty()) gate.idle.notify_all();
  }

  std::uint64_t id() const noexcept { return id_; }

  // Records the handle of the task of entry `id`, unless it has already
  // ended; a task started once the gate is closed is cancelled at once.
  static void started(std::uint64_t id, const runtime::TaskHandle& handle) {
    ExitGate& gate = exit_gate();
    const std::lock_guard lock(gate.mutex);
    if (auto it = gate.running.find(id); it != gate.running.end()) {
      it->second = handle;
      if (gate.closed) handle.cancel();
    }
  }

 private:
  std::uint64_t id_ = 0;
};

// The body as the runtime runs it: the entry is declared first, so it is
// destroyed last, after the body's captures.
struct TrackedBody {
  RunningEntry entry;
  AwaitableBody body;
  asio::awaitable<error::Result<ResultBuilder>> operator()() { return body(); }
};

PyObject* close_gate(PyObject*, PyObject*) {
  PyThreadState* saved = PyEval_SaveThread();
  {
    ExitGate& gate = exit_gate();
    std::unique_lock lock(gate.mutex);
    gate.closed = true;
    gate.idle.wait(lock, [&gate] { return gate.inside == 0; });
    for (const auto& [id, handle] : gate.running) handle.cancel();
    gate.idle.wait_for(lock, kExitWait, [&gate] { return gate.running.empty(); });
    std::vector<ExitStep> steps = std::move(gate.steps);
    lock.unlock();
    for (ExitStep& step : steps) step();
  }
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"close_awaitable_gate", close_gate, METH_NOARGS, nullptr};

// Registers close_gate with `atexit` on the first awaitable call (lock held),
// so importing the module registers nothing. atexit hooks run at the start
// of finalization, while the interpreter is still whole.
bool ensure_exit_hook() {
  static bool registered = false;
  if (registered) return true;
  PyRef atexit(PyImport_ImportModule("atexit"));
  PyRef hook(atexit ? PyCFunction_New(&close_gate_def, nullptr) : nullptr);
  PyRef done(hook ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr);
  if (!done) return false;
  registered = true;
  return true;
}

// On a blocking-pool thread: take the lock and schedule deliver() on the loop.
void hand_to_loop(CallRefs* raw_refs, TaskOutcome outcome) {
  if (!enter_gate()) return;
  struct Leave {
    ~Leave() { leave_gate(); }
  } leave;  // declared first: leaves only after the lock is released
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    std::unique_ptr<CallRefs> refs(raw_refs);
    auto* delivery = new Delivery{PyRef::borrow(refs->future.get()), std::move(outcome)};
    PyRef capsule(PyCapsule_New(delivery, kDeliveryName, free_delivery));
    if (!capsule) delete delivery;
    PyRef callable(capsule ? PyCFunction_New(&deliver_def, capsule.get()) : nullptr);
    PyRef scheduled;
    if (callable) {
      PyRef method(PyObject_GetAttrString(refs->loop.get(), "call_soon_threadsafe"));
      PyRef args(method ? PyTuple_Pack(1, callable.get()) : nullptr);
      PyRef kwargs(args ? Py_BuildValue("{s:O}", "context", refs->context.get()) : nullptr);
      if (kwargs) scheduled = PyRef(PyObject_Call(method.get(), args.get(), kwargs.get()));
    }
    // A closed loop refuses the callback: report it and drop the outcome.
    if (!scheduled) PyErr_PrintEx(0);
  }
  PyGILState_Release(gil);
}

}  // namespace

void add_exit_step(ExitStep step) {
  ExitGate& gate = exit_gate();
  const std::lock_guard lock(gate.mutex);
  gate.steps.push_back(std::move(step));
}

PyObject* start_awaitable(AwaitableBody body) {
  if (!ensure_exit_hook()) return nullptr;
  PyRef asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  PyRef context(PyContext_CopyCurrent());
  if (!context) return nullptr;
  PyRef future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto* handle = new runtime::TaskHandle();
  PyRef handle_capsule(PyCapsule_New(handle, kTaskName, free_task_handle));
  if (!handle_capsule) {
    delete handle;
    return nullptr;
  }
  PyRef done_callback(PyCFunction_New(&on_future_done_def, handle_capsule.get()));
  if (!done_callback) return nullptr;

  auto refs = std::make_unique<CallRefs>(CallRefs{std::move(loop), PyRef::borrow(future.get()), std::move(context)});
  try {
    TrackedBody tracked{RunningEntry(), std::move(body)};
    const std::uint64_t entry = tracked.entry.id();
    *handle = runtime::spawn(std::move(tracked),
                             [refs = refs.get()](TaskOutcome outcome) mutable {
                               runtime::blocking_pool().post([refs, outcome = std::move(outcome)]() mutable {
                                 hand_to_loop(refs, std::move(outcome));
                               });
                             });
    RunningEntry::started(entry, *handle);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  refs.release();  // now owned by the task's completion

  PyRef added(PyObject_CallMethod(future.get(), "add_done_callback", "O", done_callback.get()));
  if (!added) {
    handle->cancel();
    return nullptr;
  }
  return future.release();
}

}  // namespace vesnar::python
