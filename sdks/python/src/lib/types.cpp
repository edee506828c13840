// Heap types of the module's classes.
//
// Each type is built from a PyType_Spec without Py_TPFLAGS_BASETYPE (not
// subclassable), with Py_TPFLAGS_DISALLOW_INSTANTIATION (calling the class
// raises TypeError) and Py_TPFLAGS_IMMUTABLETYPE (no settable class
// attributes); no dict or weakref offset is declared. Instances own no Python
// references, so the types need no garbage-collector support.
#include "types.h"

#include <utility>

namespace vesnar::python {
namespace {

template <typename State>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<StateObject<State>*>(self)->state.~shared_ptr<State>();
  type->tp_free(self);
  Py_DECREF(type);  // heap-type instances own a reference to their type
}

template <typename State>
PyObject* make_type(const char* name, const char* bare_name, PyMethodDef* methods) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<State>)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      name,
      static_cast<int>(sizeof(StateObject<State>)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return nullptr;
  // The spec name carries the module so that `__module__` is "_vesnar" (a
  // dotless heap type has none, and the host warns about it); the type's own
  // name, used in messages and reprs of instances, stays the bare class name.
  reinterpret_cast<PyTypeObject*>(type)->tp_name = bare_name;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return type;
}

template <typename State>
PyObject* type_once(PyObject*& slot, const char* name, const char* bare_name, PyMethodDef* methods) {
  if (!slot) slot = make_type<State>(name, bare_name, methods);
  return slot;
}

template <typename State>
PyObject* wrap(PyObject* type, std::shared_ptr<State> state) {
  if (!type) return nullptr;
  PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<StateObject<State>*>(self)->state) std::shared_ptr<State>(std::move(state));
  return self;
}

PyObject* g_package = nullptr;
PyObject* g_refreshing_package = nullptr;
PyObject* g_refresh_events = nullptr;
PyObject* g_trace_events = nullptr;

}  // namespace

PyObject* package_type() {
  return type_once<PackageState>(g_package, "_vesnar._Package", "_Package", package_methods);
}
PyObject* refreshing_package_type() {
  return type_once<RefreshingPackageState>(g_refreshing_package, "_vesnar._RefreshingPackage", "_RefreshingPackage",
                                           refreshing_package_methods);
}
PyObject* refresh_events_type() {
  return type_once<RefreshEventsState>(g_refresh_events, "_vesnar._RefreshEvents", "_RefreshEvents",
                                           refresh_events_methods);
}
PyObject* trace_events_type() {
  return type_once<TraceEventsState>(g_trace_events, "_vesnar._TraceEvents", "_TraceEvents", trace_events_methods);
}

PyObject* wrap_package(std::shared_ptr<PackageState> state) { return wrap(package_type(), std::move(state)); }
PyObject* wrap_refreshing_package(std::shared_ptr<RefreshingPackageState> state) {
  return wrap(refreshing_package_type(), std::move(state));
}
PyObject* wrap_refresh_events(std::shared_ptr<RefreshEventsState> state) {
  return wrap(refresh_events_type(), std::move(state));
}
PyObject* wrap_trace_events(std::shared_ptr<TraceEventsState> state) { return wrap(trace_events_type(), std::move(state)); }

}  // namespace vesnar::python
