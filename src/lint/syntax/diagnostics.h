// lint::syntax::diagnostics: the parse stage's diagnostics. Each broken
// document gets one, with the rule of its kind, the stage "parse", the
// document's entity as target and no field.
#pragma once

#include "diagnostics/diagnostics.h"
#include "lint/source/source.h"
#include "platform/json/json.h"
#include "platform/toml/parser.h"

namespace vesnar::lint::syntax::diagnostics {

// The read/parse rule of a document kind (kinds 0 to 8): manifest
// "vesnar/package-manifest-parse-failed", variable "vesnar/variable-parse-failed",
// and so on. Lua documents (9) have none: nullopt.
std::optional<::vesnar::diagnostics::VesnarRuleId> parse_rule_for(const source::DocumentKind& kind);

// The entity a document's diagnostics are about, with the ids its kind
// carries (a Lua document: custom_lint with its path).
::vesnar::diagnostics::SemanticEntity entity_for_document(const source::SourceDocument& document);

// In each message the path is escaped (platform::text::escaped_for_message):
// the package named its files. The location keeps the path as it is.

// "failed to read {path}: {read error}", located at the whole document.
::vesnar::diagnostics::LintDiagnostic read_error_diagnostic(const source::SourceDocument& document,
                                                            std::string_view read_error);

// "failed to parse {path}: {parser's display text}", located at the error's
// span (clamped, snapped to characters, cut just after its first line feed);
// an empty span locates at the whole document.
::vesnar::diagnostics::LintDiagnostic toml_parse_diagnostic(const source::SourceDocument& document,
                                                            const platform::toml::ParseError& error);

// "failed to parse {path}: {reader's display text}", located at the one byte
// at the reported line and column (empty at the end of the text).
::vesnar::diagnostics::LintDiagnostic json_parse_diagnostic(const source::SourceDocument& document,
                                                            const platform::json::ReadError& error);

}  // namespace vesnar::lint::syntax::diagnostics
