// The arguments of both `resolve_variable` methods:
// resolve_variable($self, id, context, *, validate_context=True, trace=False).
#pragma once

#include <optional>
#include <string>

#include "pyref.h"

#include "sdk/package.h"

namespace vesnar::python {

// The context is converted into the one the last call on this thread left
// behind (json_from_py_into): with the same keys, that overwrites it in place
// instead of building it anew. The call holds it until it ends, then leaves
// it for the next call if it is small, as contexts usually are; so a call
// made by Python code while a context is converted starts from nothing, and
// a thread never keeps much.
struct ResolveCall {
  std::string id;
  sdk::EvaluationContext context;
  sdk::ResolveOptions options;

  ResolveCall(std::string id, sdk::EvaluationContext context, sdk::ResolveOptions options)
      : id(std::move(id)), context(std::move(context)), options(options) {}
  ResolveCall(ResolveCall&&) = default;
  ResolveCall& operator=(ResolveCall&&) = delete;
  ~ResolveCall();
};

// Parses and converts the arguments, in this order: kinds (TypeError), the
// context to JSON ("failed to convert Python value to JSON: {}"), then
// "evaluation context must be a JSON object" (both VesnarError). Nothing
// with an exception set on failure.
std::optional<ResolveCall> resolve_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesnar::python
