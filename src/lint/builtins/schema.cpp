// lint::builtins::schema: the widget vocabulary and the hint checks.
#include "lint/builtins/schema.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::schema {

using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::VesnarRuleId;
using platform::json::Value;

namespace {

// The key that marks a schema node as carrying a hint; messages quote it too.
constexpr std::string_view kUiKeyword = "x-vesnar-ui";

// "ui-widgets.json", the vocabulary tools and the lint agree on.
constexpr std::string_view kUiWidgetsJson = R"({
  "version": 1,
  "widgets": {
    "checkbox": {"types": ["boolean"], "params": {}},
    "code": {"types": ["string"], "params": {"language": "string", "rows": "integer"}},
    "color": {"types": ["string"], "params": {}},
    "date": {"types": ["string"], "params": {}},
    "datetime": {"types": ["string"], "params": {}},
    "email": {"types": ["string"], "params": {}},
    "markdown": {"types": ["string"], "params": {"rows": "integer"}},
    "multiselect": {"types": ["array"], "params": {}, "requires_enum": true},
    "number": {"types": ["integer", "number"], "params": {"min": "number", "max": "number", "step": "number"}},
    "percent": {"types": ["integer", "number"], "params": {"min": "number", "max": "number", "step": "number"}},
    "radio": {"types": ["string"], "params": {}, "requires_enum": true},
    "slider": {
      "types": ["integer", "number"],
      "params": {"min": "number", "max": "number", "step": "number"},
      "requires_bounds": true
    },
    "tags": {"types": ["array"], "params": {}},
    "textarea": {"types": ["string"], "params": {"rows": "integer"}},
    "time": {"types": ["string"], "params": {}},
    "toggle": {"types": ["boolean"], "params": {}},
    "url": {"types": ["string"], "params": {}}
  }
}
)";

// Ends the process instead of reporting a diagnostic: the vocabulary is built into the program, so
// no change to a package could mend it.
[[noreturn]] void vocabulary_defect(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Only the presence of the "widgets" object is checked here. check_ui_hint relies on it when it
// looks up a widget.
Value parse_vocabulary() {
  auto parsed = platform::json::read(kUiWidgetsJson);
  if (!parsed) vocabulary_defect("ui-widgets.json is valid JSON");
  const auto widgets = parsed->find("widgets");
  if (widgets == parsed->end() || !widgets->is_object()) vocabulary_defect("ui-widgets.json declares widgets");
  return std::move(*parsed);
}

// The order must be that of JsonSchemaSimpleType: schema_type_name uses the enum value as an
// index, and parse_schema_type turns an index back into the enum.
constexpr std::array<std::string_view, 7> kTypeNames{"null",   "boolean", "integer", "number",
                                                     "string", "array",   "object"};

// The member `key` of an object, or null.
const Value* member(const Value& object, std::string_view key) {
  // A value of another kind counts as having no members, so callers can look inside a node without
  // testing its kind. The pointer leads into the object and is good only as long as the object is.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Strict on purpose of the flag: a missing key or a value that is not a boolean counts as false.
bool is_true(const Value* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// The declared types of a node's "type", or nothing when the check does not
// apply: no "type", an unknown name, a non-string element, an empty array.
std::optional<std::set<JsonSchemaSimpleType>> declared_types(const Value& node) {
  const Value* type = member(node, "type");
  if (type == nullptr) return std::nullopt;
  std::set<JsonSchemaSimpleType> types;
  if (type->is_string()) {
    const auto parsed = parse_schema_type(type->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    types.insert(*parsed);
    return types;
  }
  if (!type->is_array() || type->empty()) return std::nullopt;
  // One unreadable element gives up the whole type instead of judging by the rest: ["string",
  // "null"] yields both types, while ["string", 5] yields nothing and the type check is skipped.
  for (const auto& element : *type) {
    if (!element.is_string()) return std::nullopt;
    const auto parsed = parse_schema_type(element.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    types.insert(*parsed);
  }
  return types;
}

// Whether `value` has the parameter type `type_name`; other type names put
// no constraint on the value.
bool fits_param_type(std::string_view type_name, const Value& value) {
  if (type_name == "number") return value.is_number();
  // Only numbers read as integers count: 5.0 and 5e0 do not.
  if (type_name == "integer") return value.is_number_integer();
  if (type_name == "string") return value.is_string();
  if (type_name == "boolean") return value.is_boolean();
  return true;
}

std::string known_widgets(const Value& widgets) {
  std::string out;
  for (const auto& [name, _] : widgets.items()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// Parsed on the first call and shared from then on. Initialisation of a local static is
// thread-safe in C++, so lints starting together parse it once. A defective vocabulary aborts at
// that first call.
const Value& ui_widget_vocabulary() {
  // Never destroyed: a lint still running on a runtime thread at exit may read it.
  static const Value& VOCABULARY = *new Value(parse_vocabulary());
  return VOCABULARY;
}

// There is no range check, so the value must be one of the enum's own.
std::string_view schema_type_name(JsonSchemaSimpleType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

// The match is exact and case-sensitive. The position found becomes the enum value: "integer" is
// at index 2 and comes back as the type numbered 2.
std::optional<JsonSchemaSimpleType> parse_schema_type(std::string_view text) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == text) return static_cast<JsonSchemaSimpleType>(i);
  }
  return std::nullopt;
}

// Names come out in the order of the enum, because the set is sorted by it, and not as the schema
// wrote them. Null, string and array give "null, string, or array"; no types at all give
// "unknown".
std::string schema_types_label(const std::set<JsonSchemaSimpleType>& types) {
  std::vector<std::string_view> names;
  for (const auto type : types) names.push_back(schema_type_name(type));
  switch (names.size()) {
    case 0:
      return "unknown";
    case 1:
      return std::string(names[0]);
    case 2:
      return fmt::format("{} or {}", names[0], names[1]);
    default: {
      // Copied before pop_back, which would leave a reference to the last element dangling. The
      // text itself lives in kTypeNames.
      const std::string_view last = names.back();
      names.pop_back();
      return fmt::format("{}, or {}", fmt::join(names, ", "), last);
    }
  }
}

// Walks the schema depth first and notes each object that carries the keyword, parents before
// children. It follows every nested object and array, whatever its key means in JSON Schema. Path
// grows by one raw key or index per level, as in "#/properties/age" or "#/anyOf/0". The hints
// point into the schema, which must outlive them.
void collect_ui_hints(const Value& node, const std::string& path, std::vector<UiHint>& hints) {
  if (node.is_object()) {
    // The node around the hint is kept, not the hint, since the later checks also read its type,
    // enum, minimum and maximum.
    if (node.contains(kUiKeyword)) hints.push_back(UiHint{path, &node});
    for (const auto& [key, child] : node.items()) {
      // The hint's own value is not searched, so the keyword inside a hint does not make another
      // one.
      if (key == kUiKeyword) continue;
      // Scalars cannot hold a hint, and skipping them here saves building a path for each.
      if (!child.is_structured()) continue;
      collect_ui_hints(child, fmt::format("{}/{}", path, key), hints);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (!node[i].is_structured()) continue;
      collect_ui_hints(node[i], fmt::format("{}/{}", path, i), hints);
    }
  }
}

// The first three checks return, because what follows needs a known widget. The type, parameter,
// bounds and choice checks then run independently, so one hint can bring several diagnostics. All
// are placed at the catalog, so the path in the message is what leads to the property.
void check_ui_hint(const diagnostics::SemanticTarget& target, const index::nodes::CatalogNode& catalog,
                   std::vector<LintDiagnostic>& found, std::string_view raw_path, const Value& node) {
  // The path is made of the schema's own keys.
  const std::string path = platform::text::escaped_for_message(raw_path);
  auto push = [&](VesnarRuleId rule, std::string message) {
    found.push_back(LintDiagnostic::vesnar(rule, LintStage::Project, target, catalog.location, std::move(message)));
  };

  const Value* ui = member(node, kUiKeyword);
  if (ui == nullptr || !ui->is_object()) {
    push(VesnarRuleId::SchemaUiWidgetParams, fmt::format("{} must be an object at {}", kUiKeyword, path));
    return;
  }
  const Value* widget_value = member(*ui, "widget");
  if (widget_value == nullptr || !widget_value->is_string()) {
    push(VesnarRuleId::SchemaUiWidgetParams, fmt::format("{} must declare a widget string at {}", kUiKeyword, path));
    return;
  }
  const std::string& widget = widget_value->get_ref<const std::string&>();
  const Value& widgets = ui_widget_vocabulary()["widgets"];
  const Value* spec = member(widgets, widget);
  // Past this test the name equals a key of the vocabulary, which is why later messages print it
  // unescaped.
  if (spec == nullptr) {
    push(VesnarRuleId::SchemaUiUnknownWidget,
         fmt::format("unknown ui widget {} at {}; known widgets: {}", platform::text::escaped_for_message(widget), path,
                     known_widgets(widgets)));
    return;
  }

  // Type fit: one declared type the widget edits is enough.
  if (const auto declared = declared_types(node)) {
    // Reached only if the declared types could be read; a property without a "type" is not
    // faulted. A slider on ["string", "integer"] passes through "integer", while one on "string"
    // alone is reported.
    std::vector<std::string_view> supported;
    if (const Value* types = member(*spec, "types"); types != nullptr && types->is_array()) {
      for (const auto& type : *types) {
        if (type.is_string()) supported.push_back(type.get_ref<const std::string&>());
      }
    }
    // Sorted for the message only; the search below does not need it.
    std::sort(supported.begin(), supported.end());
    // Names are compared as they are: "integer" is not taken for a "number", so a widget for both
    // lists both.
    const bool fits = std::any_of(declared->begin(), declared->end(), [&](JsonSchemaSimpleType type) {
      return std::find(supported.begin(), supported.end(), schema_type_name(type)) != supported.end();
    });
    if (!fits) {
      push(VesnarRuleId::SchemaUiWidgetTypeMismatch,
           fmt::format("ui widget {} supports {}, but the property at {} is declared as {}", widget,
                       fmt::join(supported, ", "), path, schema_types_label(*declared)));
    }
  }

  // Parameters.
  const Value* params = member(*spec, "params");
  // Every key except "widget" must be a parameter of this widget: "rows" is accepted for textarea
  // and reported as unknown for slider.
  for (const auto& [name, value] : ui->items()) {
    if (name == "widget") continue;
    const Value* param_type = params != nullptr ? member(*params, name) : nullptr;
    if (param_type == nullptr) {
      push(VesnarRuleId::SchemaUiWidgetParams,
           fmt::format("unknown {} parameter {} for widget {} at {}", kUiKeyword,
                       platform::text::escaped_for_message(name), widget, path));
      continue;
    }
    if (!param_type->is_string()) continue;
    const std::string& type_name = param_type->get_ref<const std::string&>();
    if (!fits_param_type(type_name, value)) {
      push(VesnarRuleId::SchemaUiWidgetParams, fmt::format("{} parameter {} for widget {} must be a {} at {}",
                                                           kUiKeyword, name, widget, type_name, path));
    }
  }

  // Bounds: the hint's own min/max win over the schema's, even when they are
  // not numbers.
  if (is_true(member(*spec, "requires_bounds"))) {
    // Each bound is picked on its own, so a "min" in the hint can go with a "maximum" in the
    // schema. The presence of the key decides: "min": "low" is reported here even if the schema
    // has a numeric minimum.
    const Value* lower = ui->contains("min") ? member(*ui, "min") : member(node, "minimum");
    const Value* upper = ui->contains("max") ? member(*ui, "max") : member(node, "maximum");
    if (lower == nullptr || upper == nullptr || !lower->is_number() || !upper->is_number()) {
      push(VesnarRuleId::SchemaUiWidgetParams,
           fmt::format("{} widget at {} needs bounds: set {} min and max or schema minimum and maximum", widget,
                       path, kUiKeyword));
    }
  }

  // Choices: the node's own "enum", else its items' "enum".
  if (is_true(member(*spec, "requires_enum"))) {
    // An "enum" on the node wins even when it is empty, so the one on its items is read only if
    // the node has none. That second place serves arrays, as with multiselect.
    const Value* choices = member(node, "enum");
    if (choices == nullptr) {
      if (const Value* items = member(node, "items")) choices = member(*items, "enum");
    }
    if (choices == nullptr || !choices->is_array() || choices->empty()) {
      push(VesnarRuleId::SchemaUiWidgetParams,
           fmt::format("{} widget at {} requires a JSON Schema enum on the property or its items", widget, path));
    }
  }
}

// Collects all hints first and checks them afterwards; the pointers they hold stay good because
// the schema is not changed in between.
void lint_schema_ui_hints(const index::nodes::CatalogNode& catalog, const Value& schema,
                          std::vector<LintDiagnostic>& found) {
  std::vector<UiHint> hints;
  collect_ui_hints(schema, "#", hints);
  if (hints.empty()) return;
  // One target serves all hints, since they come from the same catalog's schema.
  const diagnostics::SemanticTarget target(diagnostics::SemanticEntity::catalog(catalog.id),
                                           diagnostics::SemanticField::Kind::SchemaJson);
  for (const auto& hint : hints) check_ui_hint(target, catalog, found, hint.path, *hint.node);
}

}  // namespace vesnar::lint::builtins::schema
