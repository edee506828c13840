// The compiler's steps for variables (resolve tables, declared values,
// rules), lists, catalogs and trace policies. Each check raises the message
// beside it; the first failure ends the compilation.
#include "lint/runtime/compiler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace vesnar::lint::runtime {

namespace {

using error::fail;
using error::failf;
using index::nodes::ProjectField;
using index::nodes::VariableTypeKind;

// A package's text (an id, a name, a value it wrote) as a message quotes it.
std::string shown(std::string_view package_text) { return platform::text::escaped_for_message(package_text); }

// Looked up with the innermost type's name in compile_variable_resolve; a name outside this list
// ends the compilation of the package.
constexpr std::string_view kSupportedPrimitives[] = {"string", "number", "int", "bool", "array"};

// A null rules() means a rules field that cannot be read as rule tables. It counts as present, so
// the query and allocation methods refuse a malformed field as they refuse a filled one; only an
// empty list passes.
bool rules_invalid_or_present(const index::nodes::ResolveNode::Present& table) {
  const auto* rules = table.rules.rules();
  return rules == nullptr || !rules->empty();
}

}  // namespace

// The cache is keyed by source text. The first expression with a text is stored, and later ones
// with equal references get a copy of the stored one. Where the references differ, the argument is
// returned unchanged and the stored expression stays as it was.
expression::Expression RuntimeCompiler::shared(const expression::Expression& expression) {
  const auto [first, added] = expressions_.try_emplace(expression.source, expression);
  // A text compiles to one program; references are compared all the same,
  // as an expression assembled by hand could carry others.
  if (added || *first->second.references != *expression.references) return expression;
  return first->second;
}

// Has three outcomes: an absent field is a success holding nothing, a field without a usable value
// fails with the caller's message, and anything else is a success holding the expression. Callers
// therefore test the Result first and may move the optional on without looking inside.
error::Result<std::optional<expression::Expression>> RuntimeCompiler::optional_expression(
    const std::optional<ProjectField<expression::Expression>>& field, std::string_view message) {
  if (!field) return std::nullopt;
  const auto* expression = field->value();
  if (expression == nullptr) return fail(std::string(message));
  return shared(*expression);
}

// Missing and invalid fields both have a null value() and so get the same message here. A caller
// that words the two cases apart has to ask the field itself first, as compile_trace_policies does
// with is_missing.
error::Result<JsonValue> present_json(const ProjectField<JsonValue>& field, std::string_view message) {
  const auto* value = field.value();
  if (value == nullptr) return fail(std::string(message));
  return *value;
}

// ---------------------------------------------------------------------------
// Variables

error::Result<RuntimeResolution> RuntimeCompiler::compile_variable_resolve(
    const index::nodes::VariableNode& variable) {
  const std::string& id = variable.id;
  const auto* version = variable.schema_version.value();
  // A version that is missing or unreadable is refused with the same message as a wrong number.
  if (version == nullptr || *version != 1) return failf("variable must declare schema_version = 1: {}", shown(id));

  const auto kind = index::nodes::variable_type_kind(variable);
  if (!kind) return failf("variable must declare type: {}", shown(id));
  const VariableTypeKind& base = kind->value.innermost();
  // Testing the innermost type covers arrays too: for array<catalog=plans> it is plans that must
  // exist. Only the declaration is checked here, so a catalog without entries passes and fails
  // later in catalog_entry, when a value names one of its keys.
  if (const auto* catalog = base.as_catalog()) {
    if (!index_.catalogs.contains(catalog->id)) {
      return failf("variable references unknown catalog: {}", shown(catalog->id));
    }
  } else if (const auto* list = base.as_list()) {
    if (!index_.lists.contains(list->id)) return failf("variable references unknown list: {}", shown(list->id));
  } else if (const auto* primitive = base.as_primitive()) {
    if (std::find(std::begin(kSupportedPrimitives), std::end(kSupportedPrimitives), primitive->name) ==
        std::end(kSupportedPrimitives)) {
      return failf("variable declares unknown type: {}", shown(primitive->name));
    }
  }

  const auto* table = variable.resolve.table();
  if (table == nullptr) return failf("variable must contain [resolve]: {}", shown(id));
  // A resolve table that names no method is compiled as rules.
  const std::string method = table->method ? table->method->value : std::string("rules");
  if (method == "rules") return compile_rules(variable, kind->value, *table);
  if (method == "query") return compile_query(variable, kind->value, *table);
  if (method == "allocation") return compile_allocation(variable, kind->value, *table);
  return failf("unknown resolution method: {}; supported methods are rules, query, and allocation", shown(method));
}

error::Result<RuntimeResolution> RuntimeCompiler::compile_rules(const index::nodes::VariableNode& variable,
                                                                const VariableTypeKind& kind,
                                                                const index::nodes::ResolveNode::Present& table) {
  if (table.query) return fail("query parameters (from, filter, sort, order, limit) are only valid with method = \"query\"");
  const auto* declared_default = table.default_value.value();
  if (declared_default == nullptr) return fail("resolve must declare a default value");
  // Compiled before the rules are looked at, so a bad default is reported ahead of a bad rule.
  auto default_value = compile_variable_value(variable, kind, *declared_default);
  if (!default_value) return std::unexpected(std::move(default_value.error()));
  // Null and empty differ here: null is a malformed field and fails, while an empty list is valid
  // and gives a resolution that holds just the default.
  const auto* rule_nodes = table.rules.rules();
  if (rule_nodes == nullptr) return fail("rule must use [[resolve.rule]] tables");
  // Rules are appended in the order they are declared, and the first one that fails to compile
  // ends the loop.
  RuntimeResolution::Rules rules{std::move(*default_value), {}};
  rules.rules.reserve(rule_nodes->size());
  for (const auto& node : *rule_nodes) {
    auto rule = compile_variable_rule(variable, kind, node);
    if (!rule) return std::unexpected(std::move(rule.error()));
    rules.rules.push_back(std::move(*rule));
  }
  return RuntimeResolution{std::move(rules)};
}

error::Result<RuntimeResolution> RuntimeCompiler::compile_query(const index::nodes::VariableNode& variable,
                                                                const VariableTypeKind& kind,
                                                                const index::nodes::ResolveNode::Present& table) {
  if (rules_invalid_or_present(table)) return fail("method = \"query\" must not declare [[resolve.rule]] tables");

  RuntimeQuery query;
  // The declared type decides the shape of the result: a catalog type marks the query as single,
  // an array of a catalog does not. The array is opened one level only, so an array of arrays
  // leaves the catalog null and is refused below.
  const VariableTypeKind::Catalog* catalog = kind.as_catalog();
  query.single = catalog != nullptr;
  if (const auto* array = kind.as_array(); array != nullptr && catalog == nullptr) {
    catalog = array->element->as_catalog();
  }
  if (catalog == nullptr) return fail("method = \"query\" requires a catalog=<id> or array<catalog=<id>> type");

  // The query table itself may be absent, which gives the same error as a missing from. Once this
  // check has passed, table.query is known to be set, and the code below dereferences it without
  // testing again.
  const auto* from = table.query ? table.query->from.value() : nullptr;
  if (from == nullptr) return fail("method = \"query\" must declare from = \"<catalog-id>\"");
  // With type array<catalog=plans>, from = "tiers" is refused. As the type's catalog was already
  // found in the index, equality also proves that the queried catalog exists.
  if (*from != catalog->id) {
    return failf("query from {} must match the variable's catalog type ({})", shown(*from), shown(catalog->id));
  }
  query.from = *from;

  auto filter = optional_expression(table.query->filter, "query filter expression is invalid");
  if (!filter) return std::unexpected(std::move(filter.error()));
  query.filter = std::move(*filter);
  auto sort = optional_expression(table.query->sort, "query sort expression is invalid");
  if (!sort) return std::unexpected(std::move(sort.error()));
  query.sort = std::move(*sort);

  // Sort has to be compiled before this, since desc is refused without it. An explicit asc is
  // accepted with or without a sort and changes nothing.
  if (const auto& order = table.query->order) {
    const auto* text = order->value();
    if (text == nullptr) return fail("query order must be a string");
    if (*text == "desc") {
      if (!query.sort) return fail("query order requires a sort expression");
      query.descending = true;
    } else if (*text != "asc") {
      return failf("query order must be asc or desc, not {}", shown(*text));
    }
  }

  if (const auto& limit = table.query->limit) {
    const auto* number = limit->value();
    // The sign is tested before the cast to an unsigned type, where -1 would turn into an enormous
    // limit.
    if (number == nullptr || *number <= 0) return fail("query limit must be a positive integer");
    query.limit = static_cast<std::size_t>(*number);
  }

  // A query may go without a default, so a missing one is accepted, but a default that is written
  // and unreadable still fails. A present one follows the variable's type: one entry key for a
  // catalog, an array of keys for an array of a catalog.
  if (table.default_value.is_invalid()) return fail("resolve default is invalid");
  if (const auto* declared_default = table.default_value.value()) {
    auto default_value = compile_variable_value(variable, kind, *declared_default);
    if (!default_value) return std::unexpected(std::move(default_value.error()));
    query.default_value = std::move(*default_value);
  }
  // Held through a shared pointer to const, so copying the resolution copies a pointer and not the
  // query.
  return RuntimeResolution{std::make_shared<const RuntimeQuery>(std::move(query))};
}

error::Result<RuntimeResolution> RuntimeCompiler::compile_allocation(
    const index::nodes::VariableNode& variable, const VariableTypeKind& kind,
    const index::nodes::ResolveNode::Present& table) {
  if (rules_invalid_or_present(table)) return fail("method = \"allocation\" must not declare [[resolve.rule]] tables");
  // A missing assignments table and a missing allocation id give the same error; past this check
  // table.assignments can be dereferenced.
  const auto* wanted = table.assignments ? table.assignments->allocation.value() : nullptr;
  if (wanted == nullptr) return fail("method = \"allocation\" must declare allocation = \"<allocation-id>\"");

  const index::nodes::LayerNode* layer = nullptr;
  const index::nodes::AllocationNode* allocation = nullptr;
  // Allocations are found by id across all layers, and the layer is kept because unit and bucket
  // count come from it. The first match wins; allocations whose id cannot be read are passed over.
  for (const auto& [layer_id, candidate_layer] : index_.layers) {
    for (const auto& candidate : candidate_layer.allocations) {
      const auto* candidate_id = candidate.id.value();
      if (candidate_id != nullptr && *candidate_id == *wanted) {
        layer = &candidate_layer;
        allocation = &candidate;
        break;
      }
    }
    // The break above leaves only the inner loop, so the outer one needs its own test to stop at
    // the first match.
    if (allocation != nullptr) break;
  }
  if (allocation == nullptr) return failf("variable references unknown allocation: {}", shown(*wanted));

  RuntimeAllocation out;
  out.layer = layer->id;
  out.allocation = *wanted;
  const auto* unit = layer->unit.value();
  if (unit == nullptr) return failf("layer must declare unit: {}", shown(layer->id));
  out.unit = shared(*unit);
  const auto* buckets = layer->buckets.value();
  if (buckets == nullptr || *buckets <= 0) {
    return failf("layer must declare buckets as a positive integer: {}", shown(layer->id));
  }
  // The bucket key is 64-bit but counts are held in 32 bits; a larger count
  // is refused rather than truncated into a wrong (or zero) divisor.
  if (static_cast<std::uint64_t>(*buckets) > std::numeric_limits<std::uint32_t>::max()) {
    return failf("layer buckets must not exceed 4294967295: {}", shown(layer->id));
  }
  // Both bounds have been checked, so 1 to 4294967295 converts unchanged; 4294967296 would have
  // become 0.
  out.buckets = static_cast<std::uint32_t>(*buckets);

  if (allocation->status) {
    const auto* status = allocation->status->value();
    if (status == nullptr) return fail("allocation status must be draft, running, or concluded");
    // True for exactly this text. An allocation without a status keeps the initial value of
    // RuntimeAllocation.
    out.running = *status == "running";
  }
  auto eligibility = optional_expression(allocation->eligibility, "allocation eligibility must be a CEL expression string");
  if (!eligibility) return std::unexpected(std::move(eligibility.error()));
  out.eligibility = std::move(*eligibility);

  // Compiled values by arm name, filled from the variable's assigns and then drained by the
  // allocation's arms, so that the two must match one to one. With assigns a and b and arms a and
  // c, a is taken and c fails as missing; with arm a alone, b is left over and is reported after
  // the loop.
  IdMap<RuntimeSelectedValue> pending;
  for (const auto& assign : table.assignments->assign) {
    if (assign.not_table) return fail("assign must be a table");
    const auto* arm = assign.arm.value();
    if (arm == nullptr) return fail("assign must declare arm");
    auto declared = present_json(assign.value, "assign must declare a value");
    if (!declared) return std::unexpected(std::move(declared.error()));
    auto value = compile_variable_value(variable, kind, *declared);
    if (!value) return std::unexpected(std::move(value.error()));
    // emplace does not replace an existing key, so a failed insertion means that an earlier assign
    // already named this arm.
    if (!pending.emplace(*arm, std::move(*value)).second) {
      return failf("arm is assigned more than once: {}", shown(*arm));
    }
  }

  for (const auto& arm : allocation->arms) {
    const auto* name = arm.name.value();
    if (name == nullptr) return fail("arm must declare name");
    const auto* range_text = arm.buckets.value();
    if (range_text == nullptr) return fail("arm must declare buckets");
    const auto range = index::nodes::parse_arm_buckets(*range_text);
    if (!range) return failf("arm buckets must be \"<start>-<end>\" or \"<bucket>\": {}", shown(*range_text));
    auto assigned = pending.find(*name);
    if (assigned == pending.end()) return failf("assign is missing for arm: {}", shown(*name));
    // The value must be moved out before the erase, which destroys it. Because the name is then
    // gone from pending, a second arm with the same name fails as having no assign. Arms keep the
    // order in which the allocation lists them.
    out.arms.push_back(RuntimeArm{*name, std::move(assigned->second), range->first, range->second});
    pending.erase(assigned);
  }
  // Whatever is left was assigned to a name no arm has. Only the first leftover is named in the
  // message.
  if (!pending.empty()) {
    return failf("assign names an arm the allocation does not declare: {}", shown(pending.begin()->first));
  }

  // Unlike a query, an allocation cannot do without a default. It is checked last, so any problem
  // with the arms is reported before it.
  auto declared_default = present_json(table.default_value, "method = \"allocation\" must declare a default for units in no arm");
  if (!declared_default) return std::unexpected(std::move(declared_default.error()));
  auto default_value = compile_variable_value(variable, kind, *declared_default);
  if (!default_value) return std::unexpected(std::move(default_value.error()));
  out.default_value = std::move(*default_value);
  return RuntimeResolution{std::make_shared<const RuntimeAllocation>(std::move(out))};
}

// ---------------------------------------------------------------------------
// Values and rules

error::Result<std::shared_ptr<const RuntimeCatalogEntry>> RuntimeCompiler::catalog_entry(const std::string& catalog,
                                                                                          const std::string& key) {
  // A catalog without an entry map and a key missing from an existing map are separate failures,
  // each quoting its own name.
  const auto entries = index_.catalog_entries.find(catalog);
  if (entries == index_.catalog_entries.end()) return failf("catalog has no values: {}", shown(catalog));
  const auto entry = entries->second.find(key);
  if (entry == entries->second.end()) return failf("variable references unknown catalog value: {}", shown(key));
  // The cache key is the address of the value inside the index, which identifies catalog and key
  // together. This holds only while the index stays alive and unchanged during compilation. The
  // slot starts out null and is filled on first use, so variables naming the same entry share one
  // object.
  auto& shared = entries_[&entry->second.value];
  if (!shared) shared = std::make_shared<const RuntimeCatalogEntry>(catalog, key, entry->second.value);
  return shared;
}

// The declared type, not the JSON, picks the form: a catalog type takes a string as an entry key,
// an array of a catalog takes an array of such keys, and any other type keeps the JSON as a
// literal. Defaults, rule values and arm values all pass through here, so a key is resolved the
// same way wherever it is written.
error::Result<RuntimeSelectedValue> RuntimeCompiler::compile_variable_value(const index::nodes::VariableNode& variable,
                                                                            const VariableTypeKind& kind,
                                                                            const JsonValue& value) {
  if (const auto* catalog = kind.as_catalog()) {
    if (!value.is_string()) return failf("catalog-backed variable value must be a string: {}", shown(variable.id));
    auto entry = catalog_entry(catalog->id, value.get_ref<const std::string&>());
    if (!entry) return std::unexpected(std::move(entry.error()));
    return RuntimeSelectedValue{RuntimeSelectedValue::Catalog{std::move(*entry)}};
  }
  const auto* array = kind.as_array();
  const auto* element = array ? array->element->as_catalog() : nullptr;
  // Reached for plain types and for arrays of anything but a catalog; array<string>, for example,
  // keeps its JSON array whole.
  if (element == nullptr) return RuntimeSelectedValue{RuntimeSelectedValue::Literal{value}};

  if (!value.is_array()) return failf("array<catalog> variable value must be an array: {}", shown(variable.id));
  // Order and repeats are preserved: ["a", "b", "a"] gives three entries, the first and third
  // being the same shared object. An empty array is valid and gives no entries.
  RuntimeSelectedValue::CatalogArray out{element->id, {}};
  out.entries.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return failf("array<catalog> variable entries must be strings: {}", shown(variable.id));
    auto entry = catalog_entry(element->id, item.get_ref<const std::string&>());
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.entries.push_back(std::move(*entry));
  }
  return RuntimeSelectedValue{std::make_shared<const RuntimeSelectedValue::CatalogArray>(std::move(out))};
}

error::Result<RuntimeRule> RuntimeCompiler::compile_variable_rule(const index::nodes::VariableNode& variable,
                                                                  const VariableTypeKind& kind,
                                                                  const index::nodes::VariableRuleNode& rule) {
  if (rule.not_table) return fail("rule must be a table");
  // The outer optional tells whether when was written at all, and value() whether it could be
  // read, hence the two messages.
  if (!rule.when) return fail("rule must declare when");
  const auto* when = rule.when->value();
  if (when == nullptr) return fail("rule when expression is invalid");
  const auto* declared = rule.value.value();
  if (declared == nullptr) return fail("rule must declare a value");
  auto value = compile_variable_value(variable, kind, *declared);
  if (!value) return std::unexpected(std::move(value.error()));
  // The index is carried over from the node and not counted again here.
  return RuntimeRule{shared(*when), std::move(*value), rule.index};
}

// ---------------------------------------------------------------------------
// Lists, catalogs, trace policies

IdMap<RuntimeList> RuntimeCompiler::compile_lists() const {
  IdMap<RuntimeList> out;
  // Nothing fails in this step: a field that is missing or unreadable leaves the list's member at
  // its initial value, and the list is still emitted under its id.
  for (const auto& [id, node] : index_.lists) {
    RuntimeList list;
    if (node.description) {
      if (const auto* description = node.description->value()) list.description = *description;
    }
    if (const auto* member_type = node.member_type.value()) list.member_type = *member_type;
    if (const auto* members = node.members.value()) {
      list.members.reserve(members->size());
      for (const auto& member : *members) list.members.push_back(member.value);
    }
    out.emplace(id, std::move(list));
  }
  return out;
}

IdMap<JsonValue> RuntimeCompiler::compile_catalog_schemas() const {
  IdMap<JsonValue> out;
  for (const auto& [id, catalog] : index_.catalogs) {
    // A catalog without a schema gets no key in the result, so a reader has to treat a failed
    // lookup as "no schema".
    if (catalog.schema) out.emplace(id, *catalog.schema);
  }
  return out;
}

IdMap<CatalogEntries> RuntimeCompiler::compile_catalog_entries() const {
  IdMap<CatalogEntries> out;
  for (const auto& [catalog, entries] : index_.catalog_entries) {
    CatalogEntries copies;
    // The values are copied, so the package's entries do not depend on the index staying alive.
    // The catalog tables later point at these copies, not at the index.
    for (const auto& [key, entry] : entries) copies.emplace(key, entry.value);
    out.emplace(catalog, std::move(copies));
  }
  return out;
}

error::Result<std::vector<RuntimeTracePolicy>> RuntimeCompiler::compile_trace_policies() {
  std::vector<RuntimeTracePolicy> out;
  // compile_runtime_package has already made this check; repeating it guards the dereference below
  // when the step is called on its own.
  if (!index_.manifest) return fail("package manifest is missing");
  for (const auto& policy : index_.manifest->traces) {
    // Asked before value(), which is null for a missing and for an invalid field alike and could
    // not tell the two messages apart.
    if (policy.when.is_missing()) return failf("trace policy {} must declare when", policy.index);
    const auto* when = policy.when.value();
    if (when == nullptr) return failf("trace policy {} when expression is invalid", policy.index);
    // Goes through the same cache as the variables' expressions, so a policy whose text equals
    // some rule's when reuses that expression.
    out.push_back(RuntimeTracePolicy{shared(*when)});
  }
  return out;
}

}  // namespace vesnar::lint::runtime
