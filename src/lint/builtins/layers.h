// lint::builtins::layers: the layer document rules of the project stage.
#pragma once

#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "expression/expression.h"
#include "lint/engine.h"
#include "lint/index/index.h"
#include "lint/index/nodes.h"

namespace vesnar::lint::builtins::layers {

// Checks each layer's schema version, unit, bucket count, allocations and
// arms, allocation ids across all layers, and overlapping bucket claims.
void lint_layer_shapes(engine::LintContext& context);

// Reports what a layer's unit or an allocation's eligibility may not read,
// and a literal pattern of it past what the package's patterns may cost;
// `field` is "unit" or "eligibility".
void lint_layer_expression(std::vector<diagnostics::LintDiagnostic>& found,
                           const index::NodeMap<index::nodes::ListNode>& lists, const index::nodes::LayerNode& layer,
                           std::string_view field, const index::nodes::Spanned<expression::Expression>& expression);

}  // namespace vesnar::lint::builtins::layers
