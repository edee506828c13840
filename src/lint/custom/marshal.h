// lint::custom::marshal: the parsed documents of a lint run as the JSON that
// custom lint handlers receive. Only reads the lint context.
#pragma once

#include <optional>

#include "diagnostics/diagnostics.h"
#include "lint/engine.h"
#include "lint/index/nodes.h"
#include "platform/json/json.h"

namespace vesnar::lint::custom::marshal {

// The root of the parsed TOML document `doc` converted to JSON (an object of
// its tables and keys), or nothing when the parse stage holds no TOML tree
// for it.
std::optional<platform::json::Value> toml_document_json(const engine::LintContext& context, diagnostics::DocId doc);

// The variable's document as JSON with "values" set (added or replaced) to
// the object of its inline values by key. Without a parsed document the
// object holds only "values"; a root that is no object is returned as it is.
platform::json::Value expanded_variable_toml_json(const engine::LintContext& context,
                                                  const index::nodes::VariableNode& variable);

}  // namespace vesnar::lint::custom::marshal
