// lint::custom::targets::data: target selection and the handler data objects.
#include "lint/custom/targets/data.h"

#include <string>
#include <utility>

#include "address/address.h"
#include "lint/custom/marshal.h"
#include "platform/text/path_text.h"

namespace vesnar::lint::custom::targets::data {

namespace {

using address::EntityClass;
using address::StepId;
using diagnostics::SemanticEntity;
using platform::json::Value;
namespace nodes = index::nodes;

// Turns the semantic index into the JSON objects that custom lint handlers read, and picks the
// entities a registration's selector names. registered_lint_package describes the package as a
// whole, while registered_lint_targets returns one instance per match, with its entity, location
// and data. Both use the same builders for variables, catalogs and evaluation contexts, so such an
// entity looks alike in either place. The builders nest: catalogs carry their entries, contexts
// their samples, variables their values and rules, layers their allocations. The lint context is
// only read, and the runner calls both functions again for each registration.
constexpr std::string_view kCatalogPrefix = "catalog=";
// The path reported for a manifest whose document the sources do not hold.
constexpr std::string_view kManifestPath = "vesnar-package.toml";

// Whether `id` is selected by a step's id form (bytewise).
bool matches(const StepId& step, std::string_view id) {
  switch (step.kind) {
    case StepId::Kind::Collective:
      return true;
    case StepId::Kind::Subtree:
      // The size test keeps the id itself out and makes the index after it valid; the '/' test
      // keeps out ids that merely begin alike. With step.id "a", "a/b" matches, while "a" and "ab"
      // do not.
      return id.size() > step.id.size() && id.starts_with(step.id) && id[step.id.size()] == '/';
    case StepId::Kind::Concrete:
      return id == step.id;
  }
  // Reached only when kind holds none of the three values; such a step selects nothing.
  return false;
}

// Null covers both a field that is absent and one that is there but yields no value, so a handler
// cannot tell the two apart.
template <typename T>
Value present_or_null(const std::optional<nodes::ProjectField<T>>& field) {
  if (field && field->value()) return Value(*field->value());
  return Value(nullptr);
}

template <typename T>
Value present_or_null(const nodes::ProjectField<T>& field) {
  if (field.value()) return Value(*field.value());
  return Value(nullptr);
}

// Handlers get the expression as source text, not in its parsed form.
Value expression_text_or_null(const nodes::ProjectField<expression::Expression>& field) {
  if (const auto* expression = field.value()) return Value(expression->source);
  return Value(nullptr);
}

Value extends_data(const nodes::ManifestNode& manifest) {
  Value extends = Value::array();
  // When present() yields nothing the array stays empty, so this looks the same to a handler as a
  // list without items.
  if (const auto* present = manifest.extends.present()) {
    for (const auto& item : present->extends) extends.push_back(item.source);
  }
  return extends;
}

// "kind" is set on every path, but "value" only for the primitive, catalog and schema forms, so a
// handler has to look at "kind" before it reads "value".
Value declaration_data(const nodes::TypeSourceNode& type_source) {
  Value declaration = Value::object();
  const auto with_value = [&](std::string_view kind, const std::string& text) {
    declaration["kind"] = kind;
    declaration["value"] = text;
  };
  if (const auto* type = type_source.get_if<nodes::TypeSourceNode::Type>()) {
    with_value("primitive", type->text.value);
  } else if (const auto* catalog = type_source.get_if<nodes::TypeSourceNode::Catalog>()) {
    with_value("catalog", catalog->text.value);
  } else if (const auto* schema = type_source.get_if<nodes::TypeSourceNode::Schema>()) {
    with_value("schema", schema->text.value);
  } else if (type_source.get_if<nodes::TypeSourceNode::Missing>()) {
    declaration["kind"] = "missing";
  } else if (type_source.get_if<nodes::TypeSourceNode::Conflict>()) {
    declaration["kind"] = "conflict";
  } else {
    declaration["kind"] = "invalid";
  }
  return declaration;
}

// The shape depends on "kind": "default" and "rules" exist only with "resolve", while "missing"
// and "invalid" stand alone in the object.
Value resolve_data(const nodes::VariableNode& variable) {
  Value resolve = Value::object();
  const auto* table = variable.resolve.table();
  if (!table) {
    resolve["kind"] = variable.resolve.is_missing() ? "missing" : "invalid";
    return resolve;
  }
  resolve["default"] = present_or_null(table->default_value);
  resolve["kind"] = "resolve";
  Value rules = Value::array();
  // A table whose rules yield no list still has kind "resolve", with "rules" as an empty array.
  if (const auto* list = table->rules.rules()) {
    for (const auto& rule : *list) rules.push_back(rule_data(variable.id, rule));
  }
  resolve["rules"] = std::move(rules);
  return resolve;
}

// The objects of a group of child nodes (entries of a catalog, samples of a
// context) by key, or {} when the parent has no group.
template <typename Group, typename Build>
Value children_data(const Group& groups, std::string_view parent, Build build) {
  Value children = Value::object();
  const auto group = groups.find(parent);
  if (group == groups.end()) return children;
  for (const auto& [key, node] : group->second) children[key] = build(node);
  return children;
}

// Arms form an array rather than an object by name, since a name can be null here; "index" still
// tells such arms apart.
Value allocation_data(const nodes::AllocationNode& allocation) {
  Value arms = Value::array();
  for (const auto& arm : allocation.arms) {
    Value object = Value::object();
    object["buckets"] = present_or_null(arm.buckets);
    object["index"] = arm.index;
    object["kind"] = "arm";
    object["name"] = present_or_null(arm.name);
    arms.push_back(std::move(object));
  }
  Value object = Value::object();
  object["arms"] = std::move(arms);
  object["id"] = present_or_null(allocation.id);
  object["index"] = allocation.index;
  object["kind"] = "allocation";
  object["status"] = present_or_null(allocation.status);
  return object;
}

// Smaller than registered_lint_package: it holds no variables, catalogs, layers or contexts, which
// the handler finds in the package object passed to the same run. "extends" appears twice, here
// and inside "manifest".
Value package_target_data(const engine::LintContext& context, const nodes::ManifestNode& manifest) {
  Value object = Value::object();
  object["extends"] = extends_data(manifest);
  object["kind"] = "package";
  object["manifest"] = package_manifest_data(context);
  object["root"] = platform::text::path_text(context.sources.root);
  return object;
}

// The instances of every node of `map` whose id matches `step`.
template <typename Map, typename Visit>
void select_matching(const Map& map, const StepId& step, Visit visit) {
  // Walks the whole map even for a concrete id, so instances come out in the map's order whatever
  // the form of the step.
  for (const auto& [id, node] : map) {
    if (matches(step, id)) visit(node);
  }
}

}  // namespace

Value package_manifest_data(const engine::LintContext& context) {
  if (!context.index.manifest) return Value(nullptr);
  const nodes::ManifestNode& manifest = *context.index.manifest;
  const auto* document = context.sources.document(manifest.doc);
  Value object = Value::object();
  object["extends"] = extends_data(manifest);
  object["kind"] = "package";
  // Without a document the path falls back to the fixed name, while "uri" becomes null.
  object["path"] = document ? document->path : std::string(kManifestPath);
  // Null when there is no parsed tree, unlike a variable's "toml", which starts from an empty
  // object in that case.
  object["toml"] = marshal::toml_document_json(context, manifest.doc).value_or(Value(nullptr));
  object["uri"] = document ? Value(document->uri) : Value(nullptr);
  return object;
}

// Builds every object afresh, so the cost grows with the package; call it once per registration
// and share the result. Lists have no key of their own here.
Value registered_lint_package(const engine::LintContext& context) {
  const auto& index = context.index;
  Value variables = Value::object();
  for (const auto& [id, node] : index.variables) variables[id] = variable_data(context, node);
  Value catalogs = Value::object();
  for (const auto& [id, node] : index.catalogs) catalogs[id] = catalog_data(context, node);
  Value layers = Value::object();
  for (const auto& [id, node] : index.layers) layers[id] = layer_data(node);
  Value contexts = Value::object();
  for (const auto& [id, node] : index.evaluation_contexts) contexts[id] = evaluation_context_data(context, node);

  Value package = Value::object();
  package["catalogs"] = std::move(catalogs);
  package["evaluation_contexts"] = std::move(contexts);
  package["layers"] = std::move(layers);
  package["manifest"] = package_manifest_data(context);
  package["root"] = platform::text::path_text(context.sources.root);
  package["variables"] = std::move(variables);
  package["version"] = 1;
  return package;
}

// Inline values appear in two shapes. For a value 5 under the key "on", toml.values.on is 5
// itself, while values.on is an object whose "value" is 5, next to its key, origin and variable.
Value variable_data(const engine::LintContext& context, const nodes::VariableNode& variable) {
  const auto* document = context.sources.document(variable.doc);
  Value values = Value::object();
  for (const auto& [key, node] : variable.values.entries) values[key] = value_data(node);

  Value object = Value::object();
  object["declaration"] = declaration_data(variable.type_source);
  object["description"] = present_or_null(variable.description);
  object["id"] = variable.id;
  object["kind"] = "variable";
  // Null can show up only in the package object, because registered_lint_targets passes over
  // variables that have no document.
  object["path"] = document ? Value(document->path) : Value(nullptr);
  object["resolve"] = resolve_data(variable);
  object["toml"] = marshal::expanded_variable_toml_json(context, variable);
  object["uri"] = document ? Value(document->uri) : Value(nullptr);
  object["values"] = std::move(values);
  return object;
}

Value value_data(const nodes::ValueNode& value) {
  Value origin = Value::object();
  origin["doc"] = value.doc;
  origin["kind"] = "inline";
  Value object = Value::object();
  object["key"] = value.key;
  object["kind"] = "value";
  object["origin"] = std::move(origin);
  object["value"] = value.value;
  object["variable"] = value.variable;
  return object;
}

Value rule_data(std::string_view variable, const nodes::VariableRuleNode& rule) {
  Value object = Value::object();
  object["index"] = rule.index;
  object["kind"] = "rule";
  object["value"] = present_or_null(rule.value);
  object["variable"] = variable;
  // Null stands for a rule without a condition as well as for a condition that yielded no
  // expression.
  object["when"] = rule.when ? expression_text_or_null(*rule.when) : Value(nullptr);
  return object;
}

Value catalog_data(const engine::LintContext& context, const nodes::CatalogNode& catalog) {
  Value object = Value::object();
  object["entries"] = children_data(context.index.catalog_entries, catalog.id, catalog_entry_data);
  object["id"] = catalog.id;
  // The schema goes out under the name "json", not "schema"; evaluation contexts do the same.
  object["json"] = catalog.schema ? *catalog.schema : Value(nullptr);
  object["kind"] = "catalog";
  object["path"] = catalog.path;
  return object;
}

Value catalog_entry_data(const nodes::CatalogEntryNode& entry) {
  Value object = Value::object();
  object["catalog"] = entry.catalog;
  object["key"] = entry.key;
  // The kind differs from the address step, which is written entry=; samples likewise have the
  // kind "evaluation_context_sample" but the step sample=.
  object["kind"] = "catalog_entry";
  object["path"] = entry.location.path;
  object["value"] = entry.value;
  return object;
}

Value evaluation_context_data(const engine::LintContext& context,
                              const nodes::EvaluationContextNode& evaluation_context) {
  Value object = Value::object();
  object["id"] = evaluation_context.id;
  object["json"] = evaluation_context.schema ? *evaluation_context.schema : Value(nullptr);
  object["kind"] = "evaluation_context";
  object["path"] = evaluation_context.path;
  object["samples"] = children_data(context.index.evaluation_context_samples, evaluation_context.id,
                                    evaluation_context_sample_data);
  return object;
}

Value evaluation_context_sample_data(const nodes::EvaluationContextSampleNode& sample) {
  Value object = Value::object();
  object["evaluation_context"] = sample.evaluation_context;
  object["key"] = sample.key;
  object["kind"] = "evaluation_context_sample";
  object["path"] = sample.path;
  // A sample without a value and one whose value is JSON null look the same here.
  object["value"] = sample.value ? *sample.value : Value(nullptr);
  return object;
}

// Layers reach handlers only through the package object, since no selector picks them as targets.
Value layer_data(const nodes::LayerNode& layer) {
  Value allocations = Value::array();
  for (const auto& allocation : layer.allocations) allocations.push_back(allocation_data(allocation));
  Value object = Value::object();
  object["allocations"] = std::move(allocations);
  object["buckets"] = present_or_null(layer.buckets);
  object["id"] = layer.id;
  object["kind"] = "layer";
  object["path"] = layer.location.path;
  object["unit"] = expression_text_or_null(layer.unit);
  return object;
}

// The entity and location are where the runner reports a failed run or left-out findings; the data
// goes to the handler.
RegisteredLintTargetInstance registered_catalog_target(const engine::LintContext& context,
                                                       const nodes::CatalogNode& catalog) {
  return {SemanticEntity::catalog(catalog.id), catalog.location, catalog_data(context, catalog)};
}

// Needs no lint context, as an entry has no children to look up, and so can be handed to
// select_children as it is.
RegisteredLintTargetInstance registered_catalog_entry_target(const nodes::CatalogEntryNode& entry) {
  return {SemanticEntity::catalog_entry(entry.catalog, entry.key), entry.location, catalog_entry_data(entry)};
}

RegisteredLintTargetInstance registered_evaluation_context_target(
    const engine::LintContext& context, const nodes::EvaluationContextNode& evaluation_context) {
  return {SemanticEntity::evaluation_context(evaluation_context.id), evaluation_context.location,
          evaluation_context_data(context, evaluation_context)};
}

RegisteredLintTargetInstance registered_evaluation_context_sample_target(
    const nodes::EvaluationContextSampleNode& sample) {
  return {SemanticEntity::evaluation_context_sample(sample.evaluation_context, sample.key), sample.location,
          evaluation_context_sample_data(sample)};
}

// An empty result is no error: the runner then skips the registration without a diagnostic.
std::vector<RegisteredLintTargetInstance> registered_lint_targets(
    const engine::LintContext& context, const index::targets::RegisteredLintSelector& selector) {
  std::vector<RegisteredLintTargetInstance> out;
  if (selector.steps.empty()) return out;
  const auto& index = context.index;
  const address::Step& first = selector.steps.front();
  // Only the first two steps are looked at. The pointer leads into the selector and is null for an
  // address of one step.
  const address::Step* second = selector.steps.size() > 1 ? &selector.steps[1] : nullptr;

  // catalog=<id>:entry=... and evaluation-context=<id>:sample=...: the
  // matching children of one concretely named parent.
  const auto select_children = [&](const auto& groups, auto build) {
    if (first.id.kind != StepId::Kind::Concrete) return;
    const auto group = groups.find(first.id.id);
    if (group == groups.end()) return;
    // Dereferences second, so this lambda may be called only from a branch that has found it
    // non-null. The child step can take any id form, unlike the parent.
    select_matching(group->second, second->id, [&](const auto& node) { out.push_back(build(node)); });
  };

  switch (first.entity_class) {
    case EntityClass::Package:
      // Gives at most one instance; without a manifest there is no location to report on, so the
      // handler does not run.
      if (index.manifest) {
        out.push_back({SemanticEntity::package(), index.manifest->location,
                       package_target_data(context, *index.manifest)});
      }
      break;
    case EntityClass::Variable:
      // Nothing beneath a variable can be selected, so a second step gives no instances.
      if (second) break;
      select_matching(index.variables, first.id, [&](const nodes::VariableNode& variable) {
        if (!context.sources.document(variable.doc)) return;
        out.push_back({SemanticEntity::variable(variable.id), variable.location, variable_data(context, variable)});
      });
      break;
    case EntityClass::Catalog:
      if (!second) {
        select_matching(index.catalogs, first.id,
                        [&](const auto& catalog) { out.push_back(registered_catalog_target(context, catalog)); });
      } else if (second->entity_class == EntityClass::Entry) {
        select_children(index.catalog_entries, registered_catalog_entry_target);
      }
      break;
    case EntityClass::EvaluationContext:
      if (!second) {
        select_matching(index.evaluation_contexts, first.id, [&](const auto& evaluation_context) {
          out.push_back(registered_evaluation_context_target(context, evaluation_context));
        });
      } else if (second->entity_class == EntityClass::Sample) {
        select_children(index.evaluation_context_samples, registered_evaluation_context_sample_target);
      }
      break;
    // Covers every other first class, including an entry or sample step that stands without its
    // parent.
    default:
      break;
  }
  return out;
}

}  // namespace vesnar::lint::custom::targets::data
