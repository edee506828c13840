// lint::project::layers: the projection of one "layers/{id}.toml" document
// into a LayerNode with its allocations and their arms.
#pragma once

#include <cstddef>
#include <string_view>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::project::layers {

index::nodes::LayerNode project_layer(const source::SourceDocument& document, const platform::toml::SpannedValue& root);

// One "[[allocation]]" element at its zero-based position.
index::nodes::AllocationNode project_allocation(const source::SourceDocument& document, std::size_t index,
                                                const platform::toml::SpannedValue& entry);

// One "[[allocation.arm]]" element at its zero-based position.
index::nodes::ArmNode project_arm(const source::SourceDocument& document, std::size_t index,
                                  const platform::toml::SpannedValue& entry);

// A required text key ("id", "name", "buckets"): Present, Invalid when not a
// string, Missing at the fallback.
index::nodes::ProjectField<std::string> string_field(const source::SourceDocument& document,
                                                     const platform::toml::SpannedTable& table, std::string_view key,
                                                     diagnostics::DiagnosticLocation fallback);

}  // namespace vesnar::lint::project::layers
