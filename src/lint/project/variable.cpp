// lint::project::variable: variable projection.
#include "lint/project/variable.h"

#include "lint/project/fields.h"

namespace vesnar::lint::project::variable {

namespace {

namespace nodes = index::nodes;
using diagnostics::DiagnosticLocation;
using fields::find_value;
using fields::value_location;
using platform::toml::SpannedTable;
using platform::toml::SpannedValue;
using source::SourceDocument;

constexpr std::string_view kCatalogPrefix = "catalog=";

nodes::TypeSourceNode project_type_source(const SourceDocument& document, const SpannedTable& table) {
  using T = nodes::TypeSourceNode;
  const SpannedValue* type = find_value(table, "type");
  if (const SpannedValue* schema = find_value(table, "schema")) {
    if (type) return T{T::Conflict{value_location(document, *schema)}};
    if (const std::string* text = schema->as_string()) {
      return T{T::Schema{{*text, value_location(document, *schema)}}};
    }
    return T{T::Invalid{value_location(document, *schema)}};
  }
  if (type) {
    const std::string* text = type->as_string();
    if (!text) return T{T::Invalid{value_location(document, *type)}};
    if (text->starts_with(kCatalogPrefix)) {
      return T{T::Catalog{{text->substr(kCatalogPrefix.size()), value_location(document, *type)}}};
    }
    return T{T::Type{{*text, value_location(document, *type)}}};
  }
  return T{T::Missing{fields::whole_document_location(document)}};
}

nodes::ValuesNode project_values(const SourceDocument& document, std::string_view variable_id,
                                 const SpannedTable& table) {
  const SpannedValue* values = find_value(table, "values");
  if (!values) return {fields::whole_document_location(document), {}, false};
  const auto* entries = values->as_table();
  if (!entries) return {value_location(document, *values), {}, true};
  nodes::ValuesNode node{value_location(document, *values), {}, false};
  for (auto& [key, value] : project_inline_values(document, variable_id, *entries)) {
    node.entries.insert_or_assign(std::move(key), std::move(value));
  }
  return node;
}

nodes::ResolveNode::Present project_resolve_table(const SourceDocument& document, const SpannedValue& value,
                                                  const SpannedTable& table) {
  const DiagnosticLocation location = value_location(document, value);
  nodes::ResolveNode::Present resolve{
      .location = location,
      .method = std::nullopt,
      .query = std::nullopt,
      .assignments = std::nullopt,
      .default_value = fields::json_field(document, table, "default", location),
      .rules = nodes::RuleCollection{nodes::RuleCollection::Rules{}},
  };

  if (const SpannedValue* method = find_value(table, "method")) {
    const std::string* text = method->as_string();
    resolve.method = nodes::Spanned<std::string>{text ? *text : std::string(), value_location(document, *method)};
  }

  const bool has_query = find_value(table, "from") || find_value(table, "filter") || find_value(table, "sort") ||
                         find_value(table, "order") || find_value(table, "limit");
  if (has_query) {
    nodes::QueryNode query{
        .location = location,
        .from = string_query_field(document, table, "from", location),
        .filter = fields::optional_expression_field(document, table, "filter"),
        .sort = fields::optional_expression_field(document, table, "sort"),
        .order = fields::optional_string_field(document, table, "order"),
        .limit = std::nullopt,
    };
    if (const SpannedValue* limit = find_value(table, "limit")) {
      if (const std::int64_t* number = limit->as_integer()) {
        query.limit = nodes::ProjectField<std::int64_t>::present(*number, value_location(document, *limit));
      } else {
        query.limit = nodes::ProjectField<std::int64_t>::invalid(value_location(document, *limit));
      }
    }
    resolve.query = std::move(query);
  }

  const SpannedValue* assign = find_value(table, "assign");
  if (find_value(table, "allocation") || assign) {
    nodes::AssignmentsNode assignments{
        .location = location,
        .allocation = string_query_field(document, table, "allocation", location),
        .assign = {},
        .assign_invalid = false,
    };
    if (assign) {
      if (const auto* array = assign->as_array()) {
        assignments.assign = project_assignments(document, *array);
      } else {
        assignments.assign_invalid = true;
      }
    }
    resolve.assignments = std::move(assignments);
  }

  if (const SpannedValue* rule = find_value(table, "rule")) {
    if (const auto* array = rule->as_array()) {
      resolve.rules = nodes::RuleCollection{nodes::RuleCollection::Rules{project_rules(document, *array)}};
    } else {
      resolve.rules = nodes::RuleCollection{nodes::RuleCollection::Invalid{value_location(document, *rule)}};
    }
  }
  return resolve;
}

nodes::ResolveNode project_resolve(const SourceDocument& document, const SpannedTable& table) {
  const SpannedValue* resolve = find_value(table, "resolve");
  if (!resolve) return {nodes::ResolveNode::Missing{fields::whole_document_location(document)}};
  const auto* resolve_table = resolve->as_table();
  if (!resolve_table) return {nodes::ResolveNode::Invalid{value_location(document, *resolve)}};
  return {project_resolve_table(document, *resolve, *resolve_table)};
}

}  // namespace

nodes::VariableNode project_variable(const SourceDocument& document, const SpannedValue& root) {
  const DiagnosticLocation whole = fields::whole_document_location(document);
  nodes::VariableNode node{
      .location = whole,
      .id = document.kind.id,
      .doc = document.id,
      .schema_version = nodes::ProjectField<std::int64_t>::missing(whole),
      .description = std::nullopt,
      .type_source = nodes::TypeSourceNode{nodes::TypeSourceNode::Missing{whole}},
      .values = nodes::ValuesNode{whole, {}, false},
      .resolve = nodes::ResolveNode{nodes::ResolveNode::Missing{whole}},
  };
  const auto* table = root.as_table();
  if (!table || table->empty()) return node;
  node.schema_version = fields::integer_field(document, *table, "schema_version", whole);
  node.description = fields::optional_string_field(document, *table, "description");
  node.type_source = project_type_source(document, *table);
  node.values = project_values(document, node.id, *table);
  node.resolve = project_resolve(document, *table);
  return node;
}

std::vector<std::pair<std::string, nodes::ValueNode>> project_inline_values(const SourceDocument& document,
                                                                            std::string_view variable_id,
                                                                            const SpannedTable& table) {
  std::vector<std::pair<std::string, nodes::ValueNode>> entries;
  entries.reserve(table.size());
  for (const auto& [key, member] : table) {
    entries.emplace_back(key, nodes::ValueNode{
                                  .location = value_location(document, member.value),
                                  .variable = std::string(variable_id),
                                  .key = key,
                                  .value = fields::json_from_toml_value(member.value),
                                  .doc = document.id,
                              });
  }
  return entries;
}

std::vector<nodes::AssignNode> project_assignments(const SourceDocument& document,
                                                   const platform::toml::SpannedArray& array) {
  std::vector<nodes::AssignNode> assign;
  assign.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) assign.push_back(project_assign(document, i, array[i]));
  return assign;
}

nodes::AssignNode project_assign(const SourceDocument& document, std::size_t index, const SpannedValue& entry) {
  const DiagnosticLocation location = value_location(document, entry);
  if (const auto* table = entry.as_table()) {
    return nodes::AssignNode{
        .location = location,
        .arm = string_query_field(document, *table, "arm", location),
        .value = fields::json_field(document, *table, "value", location),
        .index = index,
        .not_table = false,
    };
  }
  return nodes::AssignNode{
      .location = location,
      .arm = nodes::ProjectField<std::string>::invalid(location),
      .value = nodes::ProjectField<nodes::JsonValue>::invalid(location),
      .index = index,
      .not_table = true,
  };
}

std::vector<nodes::VariableRuleNode> project_rules(const SourceDocument& document,
                                                   const platform::toml::SpannedArray& array) {
  std::vector<nodes::VariableRuleNode> rules;
  rules.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) rules.push_back(project_rule_from_value(document, i, array[i]));
  return rules;
}

nodes::VariableRuleNode project_rule_from_value(const SourceDocument& document, std::size_t index,
                                                const SpannedValue& entry) {
  const DiagnosticLocation location = value_location(document, entry);
  if (const auto* table = entry.as_table()) {
    return nodes::VariableRuleNode{
        .location = location,
        .when = fields::optional_expression_field(document, *table, "when"),
        .value = fields::json_field(document, *table, "value", location),
        .index = index,
        .not_table = false,
    };
  }
  return nodes::VariableRuleNode{
      .location = location,
      .when = std::nullopt,
      .value = nodes::ProjectField<nodes::JsonValue>::invalid(location),
      .index = index,
      .not_table = true,
  };
}

nodes::ProjectField<std::string> string_query_field(const SourceDocument& document, const SpannedTable& table,
                                                    std::string_view key, DiagnosticLocation fallback) {
  return fields::string_field(document, table, key, std::move(fallback));
}

}  // namespace vesnar::lint::project::variable
