// lint::project::fields: the shared readers of projection. Each looks one key
// up in a parsed TOML table (exact bytes, case-sensitive) and records the
// outcome as a ProjectField: Present with the value and its value location,
// Invalid at the value of the wrong kind (or of an expression text that does
// not parse; the parse error is dropped), or Missing at the fallback
// location the caller supplies. Optional readers give nothing for an absent
// key. Nothing here reports or fails.
//
// Two locations recur in every projection:
//   whole_document_location  the document's path, no span, no range,
//                            anchored to the whole document;
//   value_location           lint::syntax::location::value_location: the
//                            value's span (a string's over its quotes), or
//                            the whole document when that span is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::project::fields {

using index::nodes::ProjectField;
using diagnostics::DiagnosticLocation;
using platform::toml::SpannedTable;
using platform::toml::SpannedValue;
using source::SourceDocument;

DiagnosticLocation whole_document_location(const SourceDocument& document);
DiagnosticLocation value_location(const SourceDocument& document, const SpannedValue& value);

// The value under `key`, or null.
const SpannedValue* find_value(const SpannedTable& table, std::string_view key);

// Every value is accepted: Present (converted to JSON) or Missing.
ProjectField<platform::json::Value> json_field(const SourceDocument& document, const SpannedTable& table,
                                               std::string_view key, DiagnosticLocation fallback);

// A TOML integer; anything else (floats included) is Invalid.
ProjectField<std::int64_t> integer_field(const SourceDocument& document, const SpannedTable& table,
                                         std::string_view key, DiagnosticLocation fallback);

// A string that Expression::parse accepts, handed over unchanged.
ProjectField<expression::Expression> expression_field(const SourceDocument& document, const SpannedTable& table,
                                                      std::string_view key, DiagnosticLocation fallback);

// A string, copied as written.
ProjectField<std::string> string_field(const SourceDocument& document, const SpannedTable& table,
                                       std::string_view key, DiagnosticLocation fallback);

std::optional<ProjectField<std::string>> optional_string_field(const SourceDocument& document,
                                                               const SpannedTable& table, std::string_view key);

std::optional<ProjectField<expression::Expression>> optional_expression_field(const SourceDocument& document,
                                                                              const SpannedTable& table,
                                                                              std::string_view key);

// The JSON value of a TOML value: strings, integers, floats, booleans,
// arrays in order and tables as objects. A float JSON cannot hold (nan,
// infinities) becomes null. Never fails.
platform::json::Value json_from_toml_value(const SpannedValue& value);

}  // namespace vesnar::lint::project::fields
