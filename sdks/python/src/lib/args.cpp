// Argument parsing of fast-call methods and the parameter-kind conversions.
#include "args.h"

#include <cstring>
#include <limits>

namespace vesnar::python {
namespace {

// Turns the raw argument array of a METH_FASTCALL call into C++ values in two stages.
// parse_arguments sorts positional and keyword values into one slot per parameter, and each
// converter then checks one object against its kind and copies it out. The slots hold borrowed
// references, while the converted strings own their bytes. On failure a function returns false
// with a Python exception set, so a caller has to stop there and pass the exception on.
const char* type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

// The UTF-8 buffer belongs to the str object, hence the copy. Passing the size explicitly keeps
// embedded NUL characters.
bool encode(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool is_text(PyObject* value) { return PyUnicode_Check(value); }

// A str also passes PySequence_Check, so without the first test "ab" would be read as the items
// "a" and "b".
bool is_sequence_not_text(PyObject* value) { return !PyUnicode_Check(value) && PySequence_Check(value); }

}  // namespace

bool parse_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
  const std::size_t positional = signature.positional.size();
  const std::size_t total = positional + signature.keyword_only.size();
  // nullptr marks an unfilled slot. The duplicate and required checks below both rely on it, so
  // the caller's array may start uninitialised.
  for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", signature.method,
                 positional, positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // `total` is one past the last slot and so means "no match". With positional {a, b} and
    // keyword-only {c}, total is 3, c gets slot 2 and an unknown name stays at 3.
    std::size_t slot = total;
    std::size_t index = 0;
    for (const char* name : signature.positional) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) slot = index;
      ++index;
    }
    // `index` carries on from the positional names, which puts keyword-only slots after them.
    for (const char* name : signature.keyword_only) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) slot = index;
      ++index;
    }
    if (slot == total) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.method, key);
      return false;
    }
    // Reached when a parameter is given both by position and by name, as in f(1, a=2) where a is
    // the first parameter.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U' (pos %zu)", signature.method, key,
                   slot + 1);
      return false;
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with nargs
    // 1, the first keyword's value is args[1].
    out[slot] = args[nargs + k];
  }
  // Runs after the keywords are placed, since a required parameter may be given by name.
  std::size_t index = 0;
  for (const char* name : signature.positional) {
    if (index < signature.required && !out[index]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", signature.method, name,
                   index + 1);
      return false;
    }
    ++index;
  }
  return true;
}

// `value` must not be nullptr: the type check reads it directly, so this suits required
// parameters.
bool text_argument(const char* method, const char* parameter, PyObject* value, std::string& out) {
  if (!is_text(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", method, parameter, type_name(value));
    return false;
  }
  return encode(value, out);
}

bool optional_text_argument(const char* method, const char* parameter, PyObject* value,
                            std::optional<std::string>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  if (!is_text(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or None, not %.200s", method, parameter,
                 type_name(value));
    return false;
  }
  return encode(value, out.emplace());
}

bool flag_argument(const char* method, const char* parameter, PyObject* value, bool fallback, bool& out) {
  if (!value) {
    out = fallback;
    return true;
  }
  // Only real bools pass; 0, 1 and None are refused.
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", method, parameter, type_name(value));
    return false;
  }
  out = value == Py_True;
  return true;
}

bool optional_number_argument(const char* method, const char* parameter, PyObject* value,
                              std::optional<double>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  const double number = PyFloat_AsDouble(value);
  // -1.0 is also a valid number, so only a pending exception tells failure apart.
  if (number == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    // Only a TypeError is reworded; other exceptions, such as a ValueError raised by __float__,
    // reach the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number or None, not %.200s", method,
                   parameter, type_name(value));
    }
    return false;
  }
  out = number;
  return true;
}

bool text_list_argument(const char* method, const char* parameter, PyObject* value, std::vector<std::string>& out) {
  out.clear();
  if (!is_sequence_not_text(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %.200s", method, parameter,
                 type_name(value));
    return false;
  }
  // Gives back a list or tuple itself and copies other iterables into a new list. `items` keeps
  // the borrowed items below alive.
  PyRef items(PySequence_Fast(value, "expected a sequence"));
  if (!items) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!is_text(item)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not a sequence holding %.200s",
                   method, parameter, type_name(item));
      return false;
    }
    if (!encode(item, out.emplace_back())) return false;
  }
  return true;
}

bool optional_pairs_argument(const char* method, const char* parameter, PyObject* value,
                             std::optional<std::vector<std::pair<std::string, std::string>>>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  if (!is_sequence_not_text(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of (str, str) tuples or None, not %.200s",
                 method, parameter, type_name(value));
    return false;
  }
  PyRef items(PySequence_Fast(value, "expected a sequence"));
  if (!items) return false;
  // An empty sequence yields an empty vector, distinct from the nullopt of None. `pairs` refers
  // into `out`, so it must not be used after out.reset().
  auto& pairs = out.emplace();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // The tuple and size tests must come first, because PyTuple_GET_ITEM checks neither. A list
    // such as ["a", "b"] is refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !is_text(PyTuple_GET_ITEM(item, 0)) ||
        !is_text(PyTuple_GET_ITEM(item, 1))) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' item %zd must be a (str, str) tuple, not %.200s", method,
                   parameter, i, type_name(item));
      out.reset();
      return false;
    }
    auto& pair = pairs.emplace_back();
    if (!encode(PyTuple_GET_ITEM(item, 0), pair.first) || !encode(PyTuple_GET_ITEM(item, 1), pair.second)) {
      out.reset();
      return false;
    }
  }
  return true;
}

}  // namespace vesnar::python
