// The arguments of the resolve_variable methods.
#include "resolve_call.h"

#include "args.h"
#include "convert.h"
#include "error.h"

namespace vesnar::python {

std::optional<ResolveCall> resolve_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature signature{"resolve_variable", {"id", "context"}, 2, {"validate_context", "trace"}};
  PyObject* values[4];
  if (!parse_arguments(signature, args, nargs, kwnames, values)) return std::nullopt;
  std::string id;
  sdk::ResolveOptions options;
  if (!text_argument("resolve_variable", "id", values[0], id) ||
      !flag_argument("resolve_variable", "validate_context", values[2], true, options.validate_context) ||
      !flag_argument("resolve_variable", "trace", values[3], false, options.trace)) {
    return std::nullopt;
  }
  auto converted = json_from_py(values[1]);
  if (!converted) {
    py_err(converted.error());
    return std::nullopt;
  }
  auto context = sdk::EvaluationContext::from_json(std::move(*converted));
  if (!context) {
    py_err(context.error());
    return std::nullopt;
  }
  return ResolveCall{std::move(id), std::move(*context), options};
}

}  // namespace vesnar::python
