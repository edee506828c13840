// The module's exception types and the mapping of engine errors onto them.
#pragma once

#include "pyref.h"

#include "error/error.h"

namespace vesnar::python {

// `VesnarError`, created on first use and shared by every module object of
// the process (borrowed; lives until the process ends). nullptr with an
// exception set when it cannot be created.
PyObject* vesnar_error_type();

// Makes `type` (borrowed; kept for the process) the `VesnarError` of this
// copy of the module's code, unless one exists already. A module linked apart
// from `_vesnar` (the test bridge) adopts `_vesnar.VesnarError` so that both
// raise one class.
void adopt_vesnar_error_type(PyObject* type);

// The exception an awaitable raises when its body aborted with an unexpected
// internal failure. A RuntimeError subclass, not a module attribute.
// Borrowed, like vesnar_error_type().
PyObject* task_aborted_type();

// Raises `VesnarError` with the error's display text; returns nullptr so a
// caller can `return py_err(e);`.
PyObject* py_err(const error::VesnarError& error);

// A new `exception_type(message)` instance, or nullptr with an exception set.
PyObject* new_exception(PyObject* exception_type, const std::string& message);

}  // namespace vesnar::python
