// Exception types of the module: created once per process, never freed.
#include "error.h"

namespace vesnar::python {
namespace {

PyObject* g_vesnar_error = nullptr;
PyObject* g_task_aborted = nullptr;

}  // namespace

PyObject* vesnar_error_type() {
  if (!g_vesnar_error) {
    // No docstring and no class dictionary, derived directly from Exception.
    g_vesnar_error = PyErr_NewException("_vesnar.VesnarError", PyExc_Exception, nullptr);
  }
  return g_vesnar_error;
}

void adopt_vesnar_error_type(PyObject* type) {
  if (!g_vesnar_error) g_vesnar_error = Py_NewRef(type);
}

PyObject* task_aborted_type() {
  if (!g_task_aborted) {
    g_task_aborted = PyErr_NewException("_vesnar.TaskAbortedError", PyExc_RuntimeError, nullptr);
  }
  return g_task_aborted;
}

PyObject* py_err(const error::VesnarError& error) {
  PyObject* type = vesnar_error_type();
  if (!type) return nullptr;
  PyRef message(PyUnicode_DecodeUTF8(error.display().data(), static_cast<Py_ssize_t>(error.display().size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* new_exception(PyObject* exception_type, const std::string& message) {
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  return PyObject_CallOneArg(exception_type, text.get());
}

}  // namespace vesnar::python
