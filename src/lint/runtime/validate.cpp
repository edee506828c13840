// Context validation: a caller's context passes when at least one of the
// evaluation contexts compatible with the variable accepts it.
#include <string>

#include "lint/runtime/runtime.h"

namespace vesnar::lint::runtime {

namespace {
constexpr std::string_view kNoMatch = "evaluation context does not match any compatible evaluation context";
}  // namespace

error::Result<void> RuntimePackage::validate_context_for_variable(std::string_view variable_id,
                                                                  const JsonValue& context) const {
  const auto variable = variables.find(variable_id);
  if (variable == variables.end()) return error::failf("variable not found: variable://{}", variable_id);
  const auto& compatible = variable->second.compatible_contexts;
  if (!compatible) return {};
  return validate_context_against(context, *compatible);
}

error::Result<void> RuntimePackage::validate_context_against(const JsonValue& context,
                                                             const evaluation_context::ContextIdSet& compatible) const {
  if (evaluation_contexts.empty()) return {};
  std::string rejections;
  for (const auto& [id, evaluation_context] : evaluation_contexts) {
    if (!compatible.contains(id)) continue;
    // One walk: a context that fails is not walked again for its message,
    // so a schema that spends its whole step limit does it once.
    const auto violation = evaluation_context.validator->first_error(context);
    if (!violation) return {};
    if (!rejections.empty()) rejections += "; ";
    rejections += id;
    rejections += ": ";
    rejections += violation->message;
  }
  if (rejections.empty()) return error::fail(std::string(kNoMatch));
  return error::failf("{}: {}", kNoMatch, rejections);
}

}  // namespace vesnar::lint::runtime
