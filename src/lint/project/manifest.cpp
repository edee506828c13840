// lint::project::manifest: manifest projection.
#include "lint/project/manifest.h"

#include "lint/project/fields.h"

namespace vesnar::lint::project::manifest {

namespace nodes = index::nodes;
using fields::value_location;

nodes::ManifestNode project_manifest(const source::SourceDocument& document,
                                     const platform::toml::SpannedValue& root) {
  nodes::ManifestNode node{.location = fields::whole_document_location(document),
                           .extends = {},
                           .traces = {},
                           .doc = document.id};
  const auto* table = root.as_table();
  if (!table || table->empty()) return node;
  node.extends = project_extends(document, *table);
  node.traces = project_trace_policies(document, *table);
  return node;
}

nodes::PackageExtendsCollection project_extends(const source::SourceDocument& document,
                                                const platform::toml::SpannedTable& table) {
  const auto* value = fields::find_value(table, "extends");
  if (!value) return {nodes::PackageExtendsCollection::Missing{}};
  const auto* array = value->as_array();
  if (!array) return {nodes::PackageExtendsCollection::Invalid{value_location(document, *value)}};
  nodes::PackageExtendsCollection::Present present{value_location(document, *value), {}};
  for (const auto& element : *array) {
    if (const std::string* text = element.as_string()) {
      present.extends.push_back({value_location(document, element), *text});
    }
  }
  return {std::move(present)};
}

std::vector<nodes::TracePolicyNode> project_trace_policies(const source::SourceDocument& document,
                                                           const platform::toml::SpannedTable& table) {
  using When = nodes::ProjectField<expression::Expression>;
  std::vector<nodes::TracePolicyNode> traces;
  const auto* value = fields::find_value(table, "trace");
  if (!value) return traces;
  const auto* array = value->as_array();
  if (!array) {
    traces.push_back({When::invalid(value_location(document, *value)), 0});
    return traces;
  }
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto& element = (*array)[i];
    auto location = value_location(document, element);
    if (const auto* policy = element.as_table()) {
      traces.push_back({fields::expression_field(document, *policy, "when", std::move(location)), i});
    } else {
      traces.push_back({When::invalid(std::move(location)), i});
    }
  }
  return traces;
}

}  // namespace vesnar::lint::project::manifest
