// JSON forms of the result records.
#include "model/model.h"

namespace vesnar::model {

// Turns resolution results, their traces and lists into JSON objects, and builds the resolved
// values they carry. Larger records nest the forms of smaller ones: a trace calls to_json for its
// resolution, sources, rules and allocation. A ResolvedValue made of entries holds only pointers,
// so its JSON is put together on demand and the catalog data must still be alive then. The case
// numbers in kind() follow the order of the variant's alternatives and must change with it.
std::string_view VariableResolutionSource::kind() const noexcept {
  switch (variant.index()) {
    case 0: return "literal";
    case 1: return "catalog";
    default: return "catalog_array";
  }
}

// A literal source yields only "kind"; the other two add their catalog and one key or several.
JsonValue to_json(const VariableResolutionSource& source) {
  JsonValue out = JsonValue::object();
  out["kind"] = std::string(source.kind());
  if (const auto* catalog = std::get_if<VariableResolutionSource::Catalog>(&source.variant)) {
    out["catalog"] = catalog->catalog;
    out["value"] = catalog->value;
  } else if (const auto* array = std::get_if<VariableResolutionSource::CatalogArray>(&source.variant)) {
    out["catalog"] = array->catalog;
    JsonValue values = JsonValue::array();
    for (const auto& key : array->values) values.push_back(key);
    out["values"] = std::move(values);
  }
  return out;
}

// Works on a copy, so the stored entry keeps its content: {"a": 1} under key "x" gives {"a": 1,
// "id": "x"}.
JsonValue entry_with_id(const JsonValue& stored, std::string_view key) {
  JsonValue entry = stored;
  if (entry.is_object()) entry["id"] = std::string(key);
  return entry;
}

// Puts exactly one entry in the vector, which json() relies on when it takes the front without
// checking.
ResolvedValue ResolvedValue::entry(Entry entry) {
  ResolvedValue value;
  value.form_ = Form::entry;
  value.entries_.push_back(entry);
  return value;
}

// The form stays an array whatever the count: one entry gives an array of one, none gives [].
ResolvedValue ResolvedValue::entries(std::vector<Entry> entries) {
  ResolvedValue value;
  value.form_ = Form::entries;
  value.entries_ = std::move(entries);
  return value;
}

JsonValue ResolvedValue::json() const {
  switch (form_) {
    case Form::own: return own_;
    case Form::entry: return entry_with_id(*entries_.front().stored, *entries_.front().key);
    case Form::entries: break;
  }
  JsonValue out = JsonValue::array();
  auto& array = out.get_ref<JsonValue::array_t&>();
  array.reserve(entries_.size());
  for (const Entry& entry : entries_) array.push_back(entry_with_id(*entry.stored, *entry.key));
  return out;
}

// Moves only a value of its own, leaving this object's value moved-from. Entries belong to the
// model, so they are still copied.
JsonValue ResolvedValue::take_json() && {
  if (form_ == Form::own) return std::move(own_);
  return json();
}

JsonValue to_json(const VariableResolution& resolution) {
  JsonValue out = JsonValue::object();
  out["id"] = resolution.id;
  out["value"] = resolution.value.json();
  out["source"] = to_json(resolution.source);
  return out;
}

JsonValue to_json(const VariableRuleResolutionTrace& rule) {
  JsonValue out = JsonValue::object();
  // Cast to a fixed-width unsigned type, so the index is stored as an unsigned JSON number.
  out["index"] = static_cast<std::uint64_t>(rule.index);
  out["condition"] = rule.condition;
  out["value"] = rule.value;
  out["source"] = to_json(rule.source);
  out["matched"] = rule.matched;
  return out;
}

JsonValue to_json(const VariableAllocationTrace& allocation) {
  JsonValue out = JsonValue::object();
  out["layer"] = allocation.layer;
  out["allocation"] = allocation.allocation;
  out["enrolled"] = allocation.enrolled;
  // The two are tested separately, since a bucket can be present without an arm.
  if (allocation.bucket) out["bucket"] = static_cast<std::uint64_t>(*allocation.bucket);
  if (allocation.arm) out["arm"] = *allocation.arm;
  return out;
}

JsonValue to_json(const VariableResolutionTrace& trace) {
  JsonValue out = JsonValue::object();
  out["resolution"] = to_json(trace.resolution);
  out["default_value"] = trace.default_value;
  out["default_source"] = to_json(trace.default_source);
  JsonValue rules = JsonValue::array();
  for (const auto& rule : trace.rules) rules.push_back(to_json(rule));
  out["rules"] = std::move(rules);
  if (trace.provenance) out["provenance"] = *trace.provenance;
  if (trace.allocation) out["allocation"] = to_json(*trace.allocation);
  return out;
}

JsonValue ListConfig::to_json() const {
  JsonValue out = JsonValue::object();
  out["id"] = id;
  // Null is written out here, so readers of a list always find the key.
  out["description"] = description ? JsonValue(*description) : JsonValue(nullptr);
  out["memberType"] = member_type;
  JsonValue items = JsonValue::array();
  for (const auto& member : members) items.push_back(member);
  out["members"] = std::move(items);
  return out;
}

}  // namespace vesnar::model
