// The `_vesnar` module: its definition, its single execution step and the
// module-level function `version`.
//
// The module keeps no per-module state: the exception and class types are
// process-wide (see error.h and types.h), so every module object made from
// this definition shares them. Importing creates the module and these types
// only; the runtime starts with the first awaitable call.
#include "error.h"
#include "types.h"

namespace vesnar::python {
namespace {

constexpr const char* kVersion = "0.1.0-alpha.8";

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

PyMethodDef version_def = {"version", version, METH_NOARGS, "version()\n--\n\n"};

// Appends `name` to the module's `__all__` (creating the list on first use),
// then sets the attribute. Steals `value`, even on failure.
int add(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!owned) return -1;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

int exec_module(PyObject* module) {
  if (add(module, "VesnarError", Py_XNewRef(vesnar_error_type())) < 0) return -1;
  PyRef module_name(PyUnicode_FromString("_vesnar"));
  if (!module_name) return -1;
  if (add(module, "version", PyCFunction_NewEx(&version_def, nullptr, module_name.get())) < 0) return -1;
  if (add(module, "_Package", Py_XNewRef(package_type())) < 0) return -1;
  if (add(module, "_RefreshingPackage", Py_XNewRef(refreshing_package_type())) < 0) return -1;
  if (add(module, "_RefreshEvents", Py_XNewRef(refresh_events_type())) < 0) return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vesnar",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods
    slots,      // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

}  // namespace
}  // namespace vesnar::python

PyMODINIT_FUNC PyInit__vesnar(void) { return PyModuleDef_Init(&vesnar::python::module_def); }
