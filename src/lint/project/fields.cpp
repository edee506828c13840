// lint::project::fields: the shared key readers and the TOML-to-JSON
// conversion of projection.
#include "lint/project/fields.h"

#include <cmath>
#include <cstddef>

#include "lint/syntax/location.h"
#include "platform/toml/parser.h"

namespace vesnar::lint::project::fields {

namespace {

using JsonValue = platform::json::Value;

// A parsed tree never nests deeper than the TOML parser allows; the
// conversion checks anyway, since it recurses once per level.
constexpr std::size_t kMaxJsonConversionDepth = platform::toml::kMaxNestingDepth + 1;

// Reads typed values out of parsed TOML tables and turns each outcome into a field with a
// location. The public readers all start with find_value, treat a null result as an absent key,
// and hand a found value to a kind check; string and expression readers share read_string and
// read_expression, so required and optional variants differ only in how they treat absence. JSON
// fields go through json_from_toml_value, which wraps the recursive convert. A false from convert
// at any level makes the whole conversion give null.
bool convert(const SpannedValue& value, JsonValue& out, std::size_t depth) {
  if (depth > kMaxJsonConversionDepth) return false;
  switch (value.kind()) {
    case platform::toml::Kind::String:
      out = *value.as_string();
      return true;
    case platform::toml::Kind::Integer:
      out = *value.as_integer();
      return true;
    case platform::toml::Kind::Float: {
      const double number = *value.as_float();
      // JSON has no nan or infinity, so { a = [1.5, nan] } becomes {"a": [1.5, null]} and the
      // conversion still succeeds.
      out = std::isfinite(number) ? JsonValue(number) : JsonValue(nullptr);
      return true;
    }
    case platform::toml::Kind::Boolean:
      out = *value.as_boolean();
      return true;
    case platform::toml::Kind::Array: {
      out = JsonValue::array();
      for (const auto& element : *value.as_array()) {
        JsonValue converted;
        // On failure out is left partly filled; that is harmless only because each caller drops
        // its own result and passes the false upwards.
        if (!convert(element, converted, depth + 1)) return false;
        out.push_back(std::move(converted));
      }
      return true;
    }
    case platform::toml::Kind::Table: {
      out = JsonValue::object();
      for (const auto& [key, member] : *value.as_table()) {
        JsonValue converted;
        if (!convert(member.value, converted, depth + 1)) return false;
        // Only the key and the value survive here; the spans of nested members are lost, so a
        // caller that needs them must read the TOML value itself.
        out[key] = std::move(converted);
      }
      return true;
    }
  }
  // Reached when the kind matches none of the cases above; the caller then treats it like a depth
  // failure.
  return false;
}

// Yields Present or Invalid, never Missing: the caller has already found the value. The location
// is taken first because every outcome reports at the value itself, both for a value that is not a
// string and for a string that does not parse.
ProjectField<expression::Expression> read_expression(const SourceDocument& document, const SpannedValue& value) {
  auto location = value_location(document, value);
  const std::string* text = value.as_string();
  if (!text) return ProjectField<expression::Expression>::invalid(std::move(location));
  auto parsed = expression::Expression::parse(*text);
  if (!parsed) return ProjectField<expression::Expression>::invalid(std::move(location));
  return ProjectField<expression::Expression>::present(std::move(*parsed), std::move(location));
}

// The counterpart of read_expression without the parse step, so even an empty string is Present; a
// caller that wants non-empty text has to check for it.
ProjectField<std::string> read_string(const SourceDocument& document, const SpannedValue& value) {
  auto location = value_location(document, value);
  const std::string* text = value.as_string();
  if (!text) return ProjectField<std::string>::invalid(std::move(location));
  return ProjectField<std::string>::present(*text, std::move(location));
}

}  // namespace

DiagnosticLocation whole_document_location(const SourceDocument& document) {
  return DiagnosticLocation::for_document(document.path, document.id);
}

// A thin forward, so the projection files depend on one name for locating a value.
DiagnosticLocation value_location(const SourceDocument& document, const SpannedValue& value) {
  return syntax::location::value_location(document, value);
}

// The pointer leads into the table's own entry, so it is good only while the table lives and that
// entry is not removed.
const SpannedValue* find_value(const SpannedTable& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second.value;
}

// The result is never Invalid. A Present null can stem from a nan or infinite float, so null alone
// does not say what the author of the TOML wrote.
ProjectField<platform::json::Value> json_field(const SourceDocument& document, const SpannedTable& table,
                                               std::string_view key, DiagnosticLocation fallback) {
  const SpannedValue* value = find_value(table, key);
  if (!value) return ProjectField<JsonValue>::missing(std::move(fallback));
  return ProjectField<JsonValue>::present(json_from_toml_value(*value), value_location(document, *value));
}

// No coercion takes place: buckets = 100 is Present with 100, while buckets = "100" and buckets =
// 100.0 are both Invalid at the value. The range is not checked, so zero and negative numbers are
// Present too.
ProjectField<std::int64_t> integer_field(const SourceDocument& document, const SpannedTable& table,
                                         std::string_view key, DiagnosticLocation fallback) {
  const SpannedValue* value = find_value(table, key);
  if (!value) return ProjectField<std::int64_t>::missing(std::move(fallback));
  const std::int64_t* number = value->as_integer();
  if (!number) return ProjectField<std::int64_t>::invalid(value_location(document, *value));
  return ProjectField<std::int64_t>::present(*number, value_location(document, *value));
}

ProjectField<expression::Expression> expression_field(const SourceDocument& document, const SpannedTable& table,
                                                      std::string_view key, DiagnosticLocation fallback) {
  const SpannedValue* value = find_value(table, key);
  // The fallback is used only for an absent key; once a value is found, its own location takes
  // over.
  if (!value) return ProjectField<expression::Expression>::missing(std::move(fallback));
  return read_expression(document, *value);
}

ProjectField<std::string> string_field(const SourceDocument& document, const SpannedTable& table,
                                       std::string_view key, DiagnosticLocation fallback) {
  const SpannedValue* value = find_value(table, key);
  if (!value) return ProjectField<std::string>::missing(std::move(fallback));
  return read_string(document, *value);
}

// An empty optional means the key is absent, while a value of the wrong kind still gives a field,
// marked Invalid. Callers must therefore test both the optional and the field's state before using
// the text.
std::optional<ProjectField<std::string>> optional_string_field(const SourceDocument& document,
                                                               const SpannedTable& table, std::string_view key) {
  const SpannedValue* value = find_value(table, key);
  if (!value) return std::nullopt;
  return read_string(document, *value);
}

// Same contract as optional_string_field, with text that does not parse also counted as Invalid,
// so a broken expression is not mistaken for an absent one.
std::optional<ProjectField<expression::Expression>> optional_expression_field(const SourceDocument& document,
                                                                              const SpannedTable& table,
                                                                              std::string_view key) {
  const SpannedValue* value = find_value(table, key);
  if (!value) return std::nullopt;
  return read_expression(document, *value);
}

// Counting starts at 0 for the given value, whatever its place in the document. If any nested part
// fails, the partly built tree is dropped and the whole value becomes null.
platform::json::Value json_from_toml_value(const SpannedValue& value) {
  JsonValue out;
  if (!convert(value, out, 0)) return JsonValue(nullptr);
  return out;
}

}  // namespace vesnar::lint::project::fields
