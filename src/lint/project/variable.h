// lint::project::variable: the projection of one "variables/{id}.toml"
// document into a VariableNode: schema version, description, type source,
// inline values and the "[resolve]" table with its method, query keys,
// allocation keys, default and rules. Values are judged only by their kind.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::project::variable {

// The variable node of a parsed document; the id comes from the document's
// kind.
index::nodes::VariableNode project_variable(const source::SourceDocument& document,
                                            const platform::toml::SpannedValue& root);

// The "values" table: one node per key, in key order.
std::vector<std::pair<std::string, index::nodes::ValueNode>> project_inline_values(
    const source::SourceDocument& document, std::string_view variable_id, const platform::toml::SpannedTable& table);

// The "assign" array, positions from 0.
std::vector<index::nodes::AssignNode> project_assignments(const source::SourceDocument& document,
                                                          const platform::toml::SpannedArray& array);
index::nodes::AssignNode project_assign(const source::SourceDocument& document, std::size_t index,
                                        const platform::toml::SpannedValue& entry);

// The "rule" array, positions from 0.
std::vector<index::nodes::VariableRuleNode> project_rules(const source::SourceDocument& document,
                                                          const platform::toml::SpannedArray& array);
index::nodes::VariableRuleNode project_rule_from_value(const source::SourceDocument& document, std::size_t index,
                                                       const platform::toml::SpannedValue& entry);

// A required text key ("from", "allocation", "arm"): Present, Invalid when
// not a string, Missing at the fallback.
index::nodes::ProjectField<std::string> string_query_field(const source::SourceDocument& document,
                                                           const platform::toml::SpannedTable& table,
                                                           std::string_view key,
                                                           diagnostics::DiagnosticLocation fallback);

}  // namespace vesnar::lint::project::variable
