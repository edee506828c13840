// sdk::Package: reads of lists and entries, resolutions and value
// references over the runtime model.
#include "sdk/package.h"

namespace vesnar::sdk {

// The runtime model arrives with the resolution engine; until then no
// package has one, and every read reports so.

error::Result<std::vector<std::string>> Package::list_ids() const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return std::vector<std::string>{};
}

error::Result<model::ListConfig> Package::read_list(std::string_view id) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return error::failf("list not found: list={}", id);
}

error::Result<std::vector<std::string>> Package::entry_ids(std::string_view catalog) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return error::failf("catalog not found: catalog={}", catalog);
}

error::Result<JsonValue> Package::read_entry(std::string_view catalog, std::string_view entry) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return error::failf("catalog entry not found: catalog={}:entry={}", catalog, entry);
}

bool Package::tracing_active(ResolveOptions options, const lint::runtime::RuntimePackage&) const {
  return trace_channel->receiver_count() > 0 && options.trace;
}

error::Result<model::VariableResolution> Package::resolve_variable_with_options(std::string_view id,
                                                                               const EvaluationContext&,
                                                                               ResolveOptions) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return error::failf("variable not found: variable://{}", id);
}

error::Result<JsonValue> Package::resolve_reference(const ValueRef& reference) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return reference.resolve_with([](std::string_view, std::string_view) -> const JsonValue* { return nullptr; });
}

error::Result<JsonValue> Package::resolve_reference_at(std::string_view address) const {
  auto reference = ValueRef::parse(address);
  if (!reference) return std::unexpected(std::move(reference.error()));
  return resolve_reference(*reference);
}

}  // namespace vesnar::sdk
