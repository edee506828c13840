// Argument parsing of the module's fast-call methods, and the conversions
// of the parameter kinds every method uses.
//
// Every failure raises the host's TypeError worded as the host words its
// own (naming the method and the parameter) and returns false; a text
// that cannot be encoded as UTF-8 (a lone surrogate) raises the host's
// UnicodeEncodeError.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyref.h"

namespace vesnar::python {

// The parameters of one method: positional-or-keyword ones, the first
// `required` of them required, then keyword-only ones (all optional).
struct Signature {
  const char* method;
  std::initializer_list<const char*> positional;
  std::size_t required;
  std::initializer_list<const char*> keyword_only;
};

// Matches a METH_FASTCALL | METH_KEYWORDS call against `signature`: fills
// `out[i]` (borrowed) for every parameter in declaration order, nullptr for
// an optional one not given. `out` holds positional.size() +
// keyword_only.size() slots.
bool parse_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);

// A METH_FASTCALL function as the PyCFunction a method table holds.
template <auto Method>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

// text: a str (subclasses included).
bool text_argument(const char* method, const char* parameter, PyObject* value, std::string& out);

// optional text: absent (nullptr), None, or a str.
bool optional_text_argument(const char* method, const char* parameter, PyObject* value,
                            std::optional<std::string>& out);

// flag: a bool; `fallback` when absent (nullptr).
bool flag_argument(const char* method, const char* parameter, PyObject* value, bool fallback, bool& out);

// optional number: absent (nullptr), None, or anything the host converts to
// a float (a float, an int, or an object with __float__ or __index__). An
// int too large for a float gives NaN rather than the host's OverflowError,
// so the caller's own range check reports it.
bool optional_number_argument(const char* method, const char* parameter, PyObject* value,
                              std::optional<double>& out);

// list of texts: any sequence that is not a str, every item a str.
bool text_list_argument(const char* method, const char* parameter, PyObject* value, std::vector<std::string>& out);

// optional list of pairs: absent, None, or any sequence that is not a str
// whose items are tuples of exactly two str.
bool optional_pairs_argument(const char* method, const char* parameter, PyObject* value,
                             std::optional<std::vector<std::pair<std::string, std::string>>>& out);

}  // namespace vesnar::python
