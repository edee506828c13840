// The arguments of the resolve_variable methods.
#include "resolve_call.h"

#include "args.h"
#include "convert.h"
#include "error.h"

namespace vesnar::python {

namespace {

// The context the last call on this thread left behind.
platform::json::Value& last_context() {
  thread_local platform::json::Value context;
  return context;
}

// Whether `value` holds at most `budget` values in all, none of them a text
// longer than kKeptTextBytes. Each value spends one unit, so the walk is
// bounded by the budget however deep the value nests.
constexpr std::size_t kKeptValues = 64;
constexpr std::size_t kKeptTextBytes = 1024;
bool small_value(const platform::json::Value& value, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (value.is_string()) return value.get_ref<const std::string&>().size() <= kKeptTextBytes;
  if (!value.is_structured()) return true;
  for (const auto& member : value) {
    if (!small_value(member, budget)) return false;
  }
  return true;
}

}  // namespace

ResolveCall::~ResolveCall() {
  std::size_t budget = kKeptValues;
  // A moved-from call holds nothing to give back.
  if (context.value.is_object() && small_value(context.value, budget)) last_context() = std::move(context.value);
}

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
  platform::json::Value converted = std::move(last_context());
  if (auto ok = json_from_py_into(values[1], converted); !ok) {
    py_err(ok.error());
    return std::nullopt;
  }
  auto context = sdk::EvaluationContext::from_json(std::move(converted));
  if (!context) {
    py_err(context.error());
    return std::nullopt;
  }
  return std::optional<ResolveCall>(std::in_place, std::move(id), std::move(*context), options);
}

}  // namespace vesnar::python
