// The module's classes: `_Package`, `_RefreshingPackage`, `_RefreshEvents`
// and `_TraceEvents`.
//
// Each type is a heap type created once per process and shared by every
// module object. None can be called or subclassed, and instances have no
// dictionary, no weak references and no settable attributes. An instance
// holds exactly one shared pointer to engine state; dropping the last Python
// reference drops that pointer and nothing else.
#pragma once

#include <memory>
#include <new>

#include "pyref.h"

namespace vesnar::sdk {
class Package;
}

namespace vesnar::python {

// The engine state behind each class: a `_Package` holds the loaded package
// itself (read-only and shared); the others are defined beside their
// classes.
using PackageState = const sdk::Package;
struct RefreshingPackageState;
struct RefreshEventsState;
struct TraceEventsState;

// Instance layouts.
template <typename State>
struct StateObject {
  PyObject_HEAD
  std::shared_ptr<State> state;
};

using PackageObject = StateObject<PackageState>;
using RefreshingPackageObject = StateObject<RefreshingPackageState>;
using RefreshEventsObject = StateObject<RefreshEventsState>;
using TraceEventsObject = StateObject<TraceEventsState>;

// Method tables, defined beside each class's methods.
extern PyMethodDef package_methods[];
extern PyMethodDef refreshing_package_methods[];
extern PyMethodDef refresh_events_methods[];
extern PyMethodDef trace_events_methods[];

// The type objects, created on first call (borrowed; never freed). nullptr
// with an exception set when creation fails.
PyObject* package_type();
PyObject* refreshing_package_type();
PyObject* refresh_events_type();
PyObject* trace_events_type();

// New instances holding `state`. nullptr with an exception set on failure.
PyObject* wrap_package(std::shared_ptr<PackageState> state);
PyObject* wrap_refreshing_package(std::shared_ptr<RefreshingPackageState> state);
PyObject* wrap_refresh_events(std::shared_ptr<RefreshEventsState> state);
PyObject* wrap_trace_events(std::shared_ptr<TraceEventsState> state);

// The state held by an instance of the matching type (borrowed view).
template <typename State>
const std::shared_ptr<State>& state_of(PyObject* self) {
  return reinterpret_cast<StateObject<State>*>(self)->state;
}

}  // namespace vesnar::python
