// sdk::Package: reads of lists and entries, resolutions and value
// references over the runtime model. Plain calls on a shared, read-only
// package: nothing here locks but the trace channel, briefly.
#include "lint/runtime/runtime.h"
#include "resolve/resolve.h"
#include "sdk/package.h"

namespace vesnar::sdk {

namespace {

// Answers id listings, lookups and resolutions from the package's runtime model. A lookup takes
// the model through runtime(), hands a failure there back unchanged, then searches the model's
// maps and turns a miss into an error naming what was asked for. Variable resolution adds optional
// context validation and, if someone listens, a trace event. resolve_reference_at only parses its
// text and leaves the lookup to resolve_reference.
template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

}  // namespace

error::Result<std::vector<std::string>> Package::list_ids() const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  return keys_of((*model)->lists);
}

error::Result<model::ListConfig> Package::read_list(std::string_view id) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  auto found = (*model)->lists.find(id);
  if (found == (*model)->lists.end()) return error::failf("list not found: list={}", id);
  const lint::runtime::RuntimeList& list = found->second;
  // `id` is a view of the caller's text, so the result takes its own string of it.
  return model::ListConfig{std::string(id), list.description, list.member_type, list.members};
}

error::Result<std::vector<std::string>> Package::entry_ids(std::string_view catalog) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  auto found = (*model)->catalog_entries.find(catalog);
  // An unknown catalog is an error, while a known catalog without entries gives an empty vector.
  if (found == (*model)->catalog_entries.end()) return error::failf("catalog not found: catalog={}", catalog);
  return keys_of(found->second);
}

error::Result<JsonValue> Package::read_entry(std::string_view catalog, std::string_view entry) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  const auto& catalogs = (*model)->catalog_entries;
  if (auto c = catalogs.find(catalog); c != catalogs.end()) {
    if (auto e = c->second.find(entry); e != c->second.end()) return e->second;
  }
  // Reached by a missing catalog and by a missing entry alike; entry_ids tells the two apart.
  return error::failf("catalog entry not found: catalog={}:entry={}", catalog, entry);
}

bool Package::tracing_active(ResolveOptions options, const lint::runtime::RuntimePackage& model) const {
  // Without a receiver no trace is built, even if the caller asked for one. With a receiver,
  // either the caller's request or a single trace policy in the model is enough.
  if (trace_channel->receiver_count() == 0) return false;
  return options.trace || !model.trace_policies.empty();
}

error::Result<model::VariableResolution> Package::resolve_variable_with_options(std::string_view id,
                                                                               const EvaluationContext& context,
                                                                               ResolveOptions options) const {
  auto found = runtime();
  if (!found) return std::unexpected(std::move(found.error()));
  const lint::runtime::RuntimePackage& model = **found;
  // This must come before both branches below, since each calls an unchecked resolver that leaves
  // validation to this step.
  if (options.validate_context) {
    if (auto valid = model.validate_context_for_variable(id, context.value); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  // A query's value refers to the model's entries: it holds the model, which
  // a refresh may replace while the value is still read.
  if (!tracing_active(options, model)) {
    auto resolution = resolve::resolve_variable_unchecked(model, id, context.value);
    if (resolution) resolution->value.keep(runtime_model);
    return resolution;
  }

  auto traced = resolve::resolve_variable_traced_unchecked(model, id, context.value, options.trace);
  if (!traced) return std::unexpected(std::move(traced.error()));
  traced->resolution.value.keep(runtime_model);
  // Tracing can be active and still yield no trace; the resolution is then returned without an
  // event.
  if (traced->trace) {
    // An event owns what it carries: subscribers may hold it past any model.
    auto& traced_value = traced->trace->trace.resolution.value;
    // Only the event's value is replaced; the resolution returned to the caller keeps the one that
    // holds the model.
    traced_value = traced_value.json();
    TraceProvenance provenance;
    provenance.app_requested = options.trace;
    provenance.policies.assign(traced->trace->matched_policies.begin(), traced->trace->matched_policies.end());
    trace_channel->emit(TraceEvent::create(std::string(id), context.value, TraceDetail{std::move(traced->trace->trace)},
                                           std::move(provenance), identity(), std::chrono::system_clock::now()));
  }
  return std::move(traced->resolution);
}

error::Result<JsonValue> Package::resolve_reference(const ValueRef& reference) const {
  auto model = runtime();
  if (!model) return std::unexpected(std::move(model.error()));
  const auto& catalogs = (*model)->catalog_entries;
  // The callback returns a pointer into the model's own map, or null when catalog or entry is
  // missing. Both the pointer and the captured `catalogs` are used while the local `model` is
  // still in scope.
  return reference.resolve_with([&catalogs](std::string_view catalog, std::string_view entry) -> const JsonValue* {
    auto c = catalogs.find(catalog);
    if (c == catalogs.end()) return nullptr;
    auto e = c->second.find(entry);
    return e == c->second.end() ? nullptr : &e->second;
  });
}

error::Result<JsonValue> Package::resolve_reference_at(std::string_view address) const {
  auto reference = ValueRef::parse(address);
  // A malformed address fails here, before the model is asked for.
  if (!reference) return std::unexpected(std::move(reference.error()));
  return resolve_reference(*reference);
}

}  // namespace vesnar::sdk
