// Conversions between Python objects and JSON values.
//
// Python to JSON accepts JSON-shaped data and the common containers around
// it (tuples, sets, sequences, mappings, dataclasses); JSON to Python builds
// fresh objects that share nothing with the engine.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "pyref.h"

#include "error/error.h"
#include "model/model.h"
#include "platform/json/json.h"

namespace vesnar::python {

// Deepest nesting of containers json_from_py accepts: the same bound the
// JSON reader keeps, so every converted value can be walked as safely as a
// read one.
inline constexpr std::size_t kMaxConversionDepth = platform::json::kMaxNestingDepth;

// Converts `object` (borrowed) into a JSON value. Fails with
// "failed to convert Python value to JSON: {reason}" where reason is
// "JSON number out of range" for an int outside [-2^63, 2^64-1],
// "unsupported float 'nan'" (or 'inf', '-inf') for a float JSON cannot
// hold, and for other causes: an unsupported type, a non-str dict key, a
// container that contains itself, nesting deeper than kMaxConversionDepth,
// or an exception raised while reading the object (its text). Never leaves
// a Python exception set.
error::Result<platform::json::Value> json_from_py(PyObject* object);

// The same conversion written into `into`, reusing what it holds: strings
// keep their buffers, arrays their elements, and an object with exactly the
// keys of a dict being converted keeps its members. Converting a context
// into the previous call's context with the same keys thus allocates next to
// nothing. On success `into` equals json_from_py(object); on failure it is
// some valid value.
error::Result<void> json_from_py_into(PyObject* object, platform::json::Value& into);

// Builds a new Python object from `value`: null -> None, booleans -> bool,
// integers -> int, floats -> float, strings -> str, arrays -> new list,
// objects -> new dict with keys inserted in the value's order. Returns
// nullptr with an exception set on failure (memory, or RecursionError for
// pathologically deep values).
PyObject* json_to_py(const platform::json::Value& value);
PyObject* json_to_py(const platform::json::OrderedValue& value);

// A resolved value as json_to_py(value.json()) makes it, without copying the
// catalog entries it refers to.
PyObject* resolved_value_to_py(const model::ResolvedValue& value);

// Fills each slot still empty with the interned str of its word, kept for
// the process: the keys and tags of records made on every call. False with
// an exception set when one cannot be made; the slots made stay, so a later
// call goes on from there.
bool intern_words(std::initializer_list<std::pair<PyObject**, const char*>> slots);

// A JSON string as json_to_py makes it: the text decoded as UTF-8, bytes
// that are not UTF-8 kept as lone surrogates (surrogateescape).
PyObject* json_text_to_py(std::string_view text);

}  // namespace vesnar::python
