// `_vesnar_testbridge`: a test-only extension module exposing awaitables
// built on the same bridge as `_vesnar`, plus the value converters, so the
// bridge's behaviour can be checked without any package.
//
//   sleep(seconds, value=None)  awaitable: sleeps on the runtime, returns value
//   held(value=None)            awaitable: returns value once release_held()
//                               is called after it started
//   release_held()              ends every held() call started before it
//   fail(message)               awaitable: ends with a library error
//   abort(message)              awaitable: its body throws (an abort)
//   context_probe(var)          awaitable: returns var's value as the result
//                               builder sees it (contextvars carried over)
//   stats()                     counters: sleep bodies "started" and "cleaned_up",
//                               states "released" by instances()' objects
//   instances()                 one instance of each class, with dummy state
//   to_json(value)              compact JSON text of the converted value
//   from_json(text)             Python value of a JSON text
//   diagnostic_records()        (records, reference): the records the module
//                               makes of a table of diagnostics with every
//                               part, and json_to_py of their JSON values
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "awaitable.h"
#include "convert.h"
#include "diagnostic_records.h"
#include "error.h"
#include "types.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace vesnar::python {
namespace {

namespace runtime = platform::runtime;

std::atomic<long> g_started{0};
std::atomic<long> g_cleaned_up{0};
std::atomic<long> g_released{0};

struct CleanupCounter {
  ~CleanupCounter() { ++g_cleaned_up; }
};

PyObject* sleep(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"seconds", "value", nullptr};
  double seconds = 0;
  PyObject* value = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:sleep", const_cast<char**>(keywords), &seconds, &value)) {
    return nullptr;
  }
  if (!std::isfinite(seconds) || seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "seconds must be a finite number >= 0");
    return nullptr;
  }
  auto converted = json_from_py(value);
  if (!converted) return py_err(converted.error());
  auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  return start_awaitable([duration, result = std::move(*converted)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    CleanupCounter counter;
    ++g_started;
    co_await runtime::sleep_for(duration);
    co_return ResultBuilder([result] { return json_to_py(result); });
  });
}

// The gate of held(): each release is a change its waiting calls see. Never
// destroyed, so no call waits on a gate that is gone.
runtime::WatchSender<bool>& held_gate() {
  static auto* gate = new runtime::WatchSender<bool>(false);
  return *gate;
}

PyObject* held(PyObject*, PyObject* args) {
  PyObject* value = Py_None;
  if (!PyArg_ParseTuple(args, "|O:held", &value)) return nullptr;
  auto converted = json_from_py(value);
  if (!converted) return py_err(converted.error());
  return start_awaitable([gate = held_gate().subscribe(),
                          result = std::move(*converted)]() mutable -> asio::awaitable<error::Result<ResultBuilder>> {
    auto released = gate.changed();
    co_await std::move(released);
    co_return ResultBuilder([result] { return json_to_py(result); });
  });
}

PyObject* release_held(PyObject*, PyObject*) {
  held_gate().send(true);
  Py_RETURN_NONE;
}

PyObject* fail(PyObject*, PyObject* args) {
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "s:fail", &message)) return nullptr;
  return start_awaitable([text = std::string(message)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
    co_return error::fail(text);
  });
}

PyObject* abort_task(PyObject*, PyObject* args) {
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "s:abort", &message)) return nullptr;
  return start_awaitable([text = std::string(message)]() -> asio::awaitable<error::Result<ResultBuilder>> {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
    throw std::logic_error(text);
  });
}

// The context variable read by context_probe's result builder. Bodies run
// without the interpreter lock, so they must not own Python references; the
// variable is kept here instead.
PyObject* g_probe_var = nullptr;

PyObject* context_probe(PyObject*, PyObject* var) {
  if (!PyContextVar_CheckExact(var)) {
    PyErr_SetString(PyExc_TypeError, "context_probe() takes a contextvars.ContextVar");
    return nullptr;
  }
  Py_XSETREF(g_probe_var, Py_NewRef(var));
  return start_awaitable([]() -> asio::awaitable<error::Result<ResultBuilder>> {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
    co_return ResultBuilder([]() -> PyObject* {
      PyObject* value = nullptr;
      if (PyContextVar_Get(g_probe_var, Py_None, &value) < 0) return nullptr;
      return value;
    });
  });
}

PyObject* stats(PyObject*, PyObject*) {
  return Py_BuildValue("{s:l,s:l,s:l}", "started", g_started.load(), "cleaned_up", g_cleaned_up.load(), "released",
                       g_released.load());
}

// One instance of each class, each holding a state whose release is counted.
template <typename State>
std::shared_ptr<State> counted_state() {
  return std::shared_ptr<State>(static_cast<State*>(nullptr), [](State*) { ++g_released; });
}

PyObject* instances(PyObject*, PyObject*) {
  PyRef package(wrap_package(counted_state<PackageState>()));
  PyRef refreshing(wrap_refreshing_package(counted_state<RefreshingPackageState>()));
  PyRef events(wrap_refresh_events(counted_state<RefreshEventsState>()));
  PyRef traces(wrap_trace_events(counted_state<TraceEventsState>()));
  if (!package || !refreshing || !events || !traces) return nullptr;
  return PyTuple_Pack(4, package.get(), refreshing.get(), events.get(), traces.get());
}

PyObject* to_json(PyObject*, PyObject* value) {
  auto converted = json_from_py(value);
  if (!converted) return py_err(converted.error());
  std::string text = platform::json::write_compact(*converted);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Converts `previous`, then `value` into what that left (json_from_py_into).
PyObject* to_json_over(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  PyObject* previous = nullptr;
  if (!PyArg_ParseTuple(args, "OO:to_json_over", &value, &previous)) return nullptr;
  auto into = json_from_py(previous);
  if (!into) return py_err(into.error());
  if (auto converted = json_from_py_into(value, *into); !converted) return py_err(converted.error());
  std::string text = platform::json::write_compact(*into);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* from_json(PyObject*, PyObject* args) {
  const char* text = nullptr;
  Py_ssize_t size = 0;
  if (!PyArg_ParseTuple(args, "s#:from_json", &text, &size)) return nullptr;
  auto value = platform::json::read(std::string_view(text, static_cast<std::size_t>(size)));
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().display().c_str());
    return nullptr;
  }
  return json_to_py(*value);
}

// Diagnostics with every kind of entity, field, location and text: paths
// with steps and none, ranges beyond 2^32, related locations, a custom rule,
// texts that are not UTF-8; each text again in a later diagnostic.
std::vector<diagnostics::LintDiagnostic> sample_diagnostics() {
  using namespace diagnostics;
  const std::size_t far = std::size_t{1} << 40;
  const SemanticEntity entities[] = {
      SemanticEntity::package(),
      SemanticEntity::manifest(),
      SemanticEntity::variable("checkout/theme"),
      SemanticEntity::list("eu_countries"),
      SemanticEntity::layer("rollout"),
      SemanticEntity::governance(),
      SemanticEntity::catalog("plans"),
      SemanticEntity::catalog_entry("plans", "pro"),
      SemanticEntity::evaluation_context("checkout"),
      SemanticEntity::evaluation_context_sample("checkout", "visitor"),
      SemanticEntity::inline_value("checkout/theme", "dark"),
      SemanticEntity::rule("checkout/theme", 3),
      SemanticEntity::custom_lint("lint/naming.lua"),
  };
  const std::optional<SemanticField> fields[] = {
      std::nullopt,
      SemanticField(SemanticField::Kind::VariableRuleWhen),
      SemanticField::value_json_path({"user", "0", "name"}),
      SemanticField::schema_json_path({}),
  };
  const DiagnosticLocation locations[] = {
      DiagnosticLocation::for_path("missing/package"),
      DiagnosticLocation::for_document("variables/checkout/theme.toml", 2),
      DiagnosticLocation::for_span("lists/eu_countries.toml", SourceSpan{10, 12, 1}, SourceRange{{3, 300}, {3, 302}}),
      DiagnosticLocation::for_span("bad\xff/name.toml", SourceSpan{far, far + 1, 4}, SourceRange{{far, 1}, {far, far}}),
  };
  const CustomRuleDefinition custom{*CustomRuleId::parse("team/max-length"), "Title", "Halte es kurz \xe2\x80\x94 bitte",
                                    Severity::Warning};
  std::vector<LintDiagnostic> out;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(entities); ++i) {
      const SemanticTarget target(entities[i], fields[i % std::size(fields)]);
      const DiagnosticLocation& location = locations[i % std::size(locations)];
      const std::string message = i % 5 == 4 ? "not utf-8: \xc3(" : "message " + std::to_string(i);
      LintDiagnostic d = i % 6 == 5
                             ? LintDiagnostic::custom(custom, LintStage::Policy, target, location, message)
                             : LintDiagnostic::vesnar(*vesnar_rule_from_number(i * 4), static_cast<LintStage>(i % 8),
                                                      target, location, message);
      for (std::size_t r = 0; r < i % 3; ++r) {
        d.related.push_back(RelatedLocation{locations[(i + r + 1) % std::size(locations)], "earlier one"});
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

PyObject* diagnostic_records(PyObject*, PyObject*) {
  const auto diagnostics = sample_diagnostics();
  PyRef records(diagnostics_to_py(diagnostics));
  if (!records) return nullptr;
  PyRef reference(PyList_New(0));
  if (!reference) return nullptr;
  for (const auto& diagnostic : diagnostics) {
    PyRef record(json_to_py(diagnostics::to_json(diagnostic)));
    if (!record || PyList_Append(reference.get(), record.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, records.get(), reference.get());
}

PyMethodDef methods[] = {
    {"sleep", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sleep)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"held", held, METH_VARARGS, nullptr},
    {"release_held", release_held, METH_NOARGS, nullptr},
    {"fail", fail, METH_VARARGS, nullptr},
    {"abort", abort_task, METH_VARARGS, nullptr},
    {"context_probe", context_probe, METH_O, nullptr},
    {"stats", stats, METH_NOARGS, nullptr},
    {"instances", instances, METH_NOARGS, nullptr},
    {"to_json", to_json, METH_O, nullptr},
    {"to_json_over", to_json_over, METH_VARARGS, nullptr},
    {"from_json", from_json, METH_VARARGS, nullptr},
    {"diagnostic_records", diagnostic_records, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// This module carries its own copy of the module's code: raise the very
// VesnarError class that `_vesnar` exports.
int exec_module(PyObject*) {
  PyRef vesnar(PyImport_ImportModule("_vesnar"));
  if (!vesnar) return -1;
  PyRef error_type(PyObject_GetAttrString(vesnar.get(), "VesnarError"));
  if (!error_type) return -1;
  adopt_vesnar_error_type(error_type.get());
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vesnar_testbridge", "", 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vesnar::python

PyMODINIT_FUNC PyInit__vesnar_testbridge(void) { return PyModuleDef_Init(&vesnar::python::module_def); }
