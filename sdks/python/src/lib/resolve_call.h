// The arguments of both `resolve_variable` methods:
// resolve_variable($self, id, context, *, validate_context=True, trace=False).
#pragma once

#include <optional>
#include <string>

#include "pyref.h"

#include "sdk/package.h"

namespace vesnar::python {

struct ResolveCall {
  std::string id;
  sdk::EvaluationContext context;
  sdk::ResolveOptions options;
};

// Parses and converts the arguments, in this order: kinds (TypeError), the
// context to JSON ("failed to convert Python value to JSON: {}"), then
// "evaluation context must be a JSON object" (both VesnarError). Nothing
// with an exception set on failure.
std::optional<ResolveCall> resolve_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesnar::python
