// lint::custom::marshal: parsed TOML documents as handler JSON.
#include "lint/custom/marshal.h"

#include "lint/project/fields.h"

namespace vesnar::lint::custom::marshal {

using platform::json::Value;

// Turns parsed TOML trees into the JSON that Lua handlers read; the variable form starts from the
// plain document form and lays the index's inline values over it.
std::optional<Value> toml_document_json(const engine::LintContext& context, diagnostics::DocId doc) {
  const auto parsed = context.syntax.toml_documents.find(doc);
  if (parsed == context.syntax.toml_documents.end()) return std::nullopt;
  return project::fields::json_from_toml_value(parsed->second.root);
}

Value expanded_variable_toml_json(const engine::LintContext& context, const index::nodes::VariableNode& variable) {
  Value toml = toml_document_json(context, variable.doc).value_or(Value::object());
  if (!toml.is_object()) return toml;
  Value values = Value::object();
  // Values come from the index, not the tree, so a variable without inline values still gets an
  // empty object here.
  for (const auto& [key, node] : variable.values.entries) values[key] = node.value;
  toml["values"] = std::move(values);
  return toml;
}

}  // namespace vesnar::lint::custom::marshal
