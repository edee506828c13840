// Owned Python references.
//
// `PyRef` owns one strong reference and drops it when destroyed, so every
// early return releases what was taken. Functions here return new references
// unless a comment says "borrowed". Everything in this module runs with the
// interpreter lock held unless its comment says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vesnar::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be nullptr).
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* borrowed) noexcept { return PyRef(Py_XNewRef(borrowed)); }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XSETREF(object_, std::exchange(other.object_, nullptr));
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace vesnar::python
