// lint::project::layers: layer projection.
#include "lint/project/layers.h"

#include "lint/project/fields.h"

namespace vesnar::lint::project::layers {

namespace nodes = index::nodes;
using fields::value_location;

// Projects a layer document top down: project_layer reads the scalar keys and calls
// project_allocation for each allocation, which in turn calls project_arm for each arm. Every node
// is first filled with values for the "nothing readable" case and then overwritten as keys are
// found. Fallback locations narrow on the way down, from the whole document to the allocation
// entry to the arm entry. Malformed entries still produce nodes, so their positions match the
// source arrays.
nodes::LayerNode project_layer(const source::SourceDocument& document, const platform::toml::SpannedValue& root) {
  const auto whole = fields::whole_document_location(document);
  nodes::LayerNode node{
      .location = whole,
      .id = document.kind.id,
      .doc = document.id,
      .schema_version = nodes::ProjectField<std::int64_t>::missing(whole),
      .description = std::nullopt,
      .unit = nodes::ProjectField<expression::Expression>::missing(whole),
      .buckets = nodes::ProjectField<std::int64_t>::missing(whole),
      .allocations = {},
      .allocations_invalid = false,
  };
  const auto* table = root.as_table();
  // A root that is not a table is treated like an empty one: the required fields stay Missing at
  // the whole document, not Invalid.
  if (!table || table->empty()) return node;
  node.schema_version = fields::integer_field(document, *table, "schema_version", whole);
  node.description = fields::optional_string_field(document, *table, "description");
  node.unit = fields::expression_field(document, *table, "unit", whole);
  node.buckets = fields::integer_field(document, *table, "buckets", whole);
  // Three cases are kept apart: an absent key leaves an empty list with the flag false, an empty
  // array does the same, and a value of another kind leaves the list empty but sets
  // allocations_invalid.
  if (const auto* allocations = fields::find_value(*table, "allocation")) {
    if (const auto* array = allocations->as_array()) {
      node.allocations.reserve(array->size());
      // The position is passed on because it is stored in the node; entries that are not tables
      // count too, so in [{...}, 5, {...}] the last one has index 2.
      for (std::size_t i = 0; i < array->size(); ++i) {
        node.allocations.push_back(project_allocation(document, i, (*array)[i]));
      }
    } else {
      node.allocations_invalid = true;
    }
  }
  return node;
}

// Starts out as the result for an entry that is not a table, with id Invalid and not_table true,
// and flips that flag only once the table is confirmed.
nodes::AllocationNode project_allocation(const source::SourceDocument& document, std::size_t index,
                                         const platform::toml::SpannedValue& entry) {
  const auto location = value_location(document, entry);
  nodes::AllocationNode node{
      .location = location,
      .id = nodes::ProjectField<std::string>::invalid(location),
      .status = std::nullopt,
      .eligibility = std::nullopt,
      .arms = {},
      .index = index,
      .arms_invalid = false,
      .not_table = true,
  };
  const auto* table = entry.as_table();
  if (!table) return node;
  node.not_table = false;
  // A missing id is located at this allocation entry, which points closer to the gap than the
  // whole document would.
  node.id = string_field(document, *table, "id", location);
  node.status = fields::optional_string_field(document, *table, "status");
  node.eligibility = fields::optional_expression_field(document, *table, "eligibility");
  // The same handling as for allocations one level up, with arms_invalid marking a value that is
  // not an array. Arm indexes start again at 0 within each allocation.
  if (const auto* arms = fields::find_value(*table, "arm")) {
    if (const auto* array = arms->as_array()) {
      node.arms.reserve(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) node.arms.push_back(project_arm(document, i, (*array)[i]));
    } else {
      node.arms_invalid = true;
    }
  }
  return node;
}

// An arm's buckets is read as text, unlike the layer's buckets, which is an integer; a bare number
// here is therefore Invalid. The text is kept as written, with no parsing of its content.
nodes::ArmNode project_arm(const source::SourceDocument& document, std::size_t index,
                           const platform::toml::SpannedValue& entry) {
  const auto location = value_location(document, entry);
  if (const auto* table = entry.as_table()) {
    return nodes::ArmNode{
        .location = location,
        .name = string_field(document, *table, "name", location),
        .buckets = string_field(document, *table, "buckets", location),
        .index = index,
        .not_table = false,
    };
  }
  // Both required fields are Invalid at the entry, not Missing, since the entry as a whole has the
  // wrong kind.
  return nodes::ArmNode{
      .location = location,
      .name = nodes::ProjectField<std::string>::invalid(location),
      .buckets = nodes::ProjectField<std::string>::invalid(location),
      .index = index,
      .not_table = true,
  };
}

// Forwards to the shared reader, so that allocations and arms follow the same rules for required
// text as other projections.
nodes::ProjectField<std::string> string_field(const source::SourceDocument& document,
                                              const platform::toml::SpannedTable& table, std::string_view key,
                                              diagnostics::DiagnosticLocation fallback) {
  return fields::string_field(document, table, key, std::move(fallback));
}

}  // namespace vesnar::lint::project::layers
