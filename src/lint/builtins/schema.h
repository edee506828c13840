// lint::builtins::schema: presentation hints in catalog schemas.
//
// Any node of a catalog schema may carry "x-vesnar-ui", an object naming a
// widget and its parameters. The engine renders nothing; it checks each hint
// against the widget vocabulary compiled into it ("ui-widgets.json"): the
// widget exists, fits the node's declared type, gets only its own
// parameters with values of the right type, and has bounds or choices where
// it needs them. Findings are warnings on the whole schema document.
//
// The walks recurse over a schema as read from a package; the JSON reader's
// nesting cap (platform::json::kMaxNestingDepth) bounds their depth.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/index/nodes.h"
#include "platform/json/json.h"

namespace vesnar::lint::builtins::schema {

// The widget vocabulary: {"version": 1, "widgets": {name: {"types": [...],
// "params": {name: type name}, "requires_enum"?: true, "requires_bounds"?:
// true}}}. Parsed once per process on first use (thread-safe), then shared
// read-only. A vocabulary that does not parse is a defect of the build: the
// process stops.
const platform::json::Value& ui_widget_vocabulary();

// The seven JSON Schema simple types, in their sort order.
enum class JsonSchemaSimpleType : std::uint8_t { Null, Boolean, Integer, Number, String, Array, Object };

// "null", "boolean", "integer", "number", "string", "array" or "object".
std::string_view schema_type_name(JsonSchemaSimpleType type);

// The type whose name equals `text` exactly, or nothing.
std::optional<JsonSchemaSimpleType> parse_schema_type(std::string_view text);

// The type names in type order: "string"; "boolean or string"; "integer,
// number, or string"; "unknown" for none.
std::string schema_types_label(const std::set<JsonSchemaSimpleType>& types);

// A node carrying "x-vesnar-ui", with its path ("#/properties/color").
struct UiHint {
  std::string path;
  const platform::json::Value* node;  // an object; points into the walked schema
};

// Appends every node at or below `node` that carries "x-vesnar-ui", in
// pre-order with object keys ascending. Every object is visited whatever
// keyword it sits under ("default" and "enum" values too), except the hint
// values themselves. Child paths append "/" and the member key (unescaped)
// or the array index.
void collect_ui_hints(const platform::json::Value& node, const std::string& path, std::vector<UiHint>& hints);

// Checks one hint at `path` on `node`, appending warnings with `target` at
// the catalog's location.
void check_ui_hint(const diagnostics::SemanticTarget& target, const index::nodes::CatalogNode& catalog,
                   std::vector<diagnostics::LintDiagnostic>& found, std::string_view path,
                   const platform::json::Value& node);

// The hint pass over one catalog schema: collects from the root ("#") and
// checks each hint in order.
void lint_schema_ui_hints(const index::nodes::CatalogNode& catalog, const platform::json::Value& schema,
                          std::vector<diagnostics::LintDiagnostic>& found);

}  // namespace vesnar::lint::builtins::schema
