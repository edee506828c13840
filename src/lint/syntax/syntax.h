// lint::syntax: the parse stage's result. TOML documents become spanned TOML
// trees (every value and key with its byte span), JSON documents JSON values;
// a document that cannot be read or parsed gets exactly one diagnostic of
// the stage "parse" and no entry. Nothing here stops a lint run.
#pragma once

#include <map>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/source/source.h"
#include "platform/json/json.h"
#include "platform/toml/toml.h"

namespace vesnar::lint::syntax {

using ::vesnar::diagnostics::DocId;

// The parsed tree of one TOML document: its root table. The tree owns all
// its texts; it does not refer to the document text.
struct ParsedToml {
  platform::toml::SpannedValue root;
};

struct SyntaxIndex {
  std::map<DocId, ParsedToml> toml_documents;               // TOML documents that parsed
  std::map<DocId, platform::json::Value> json_documents;    // JSON documents that parsed
};

// Parses every document of the store in id order: kinds 0 to 4 and 6 as
// TOML with spans, 5, 7 and 8 as JSON; Lua documents (9) are skipped. Appends
// at most one diagnostic per document: "failed to read {}: {}" for a read
// error (never for Lua), "failed to parse {}: {}" for a syntax error.
SyntaxIndex parse_sources(const source::SourceStore& store,
                          std::vector<::vesnar::diagnostics::LintDiagnostic>& diagnostics);

// An owned copy of a spanned value, spans unchanged.
platform::toml::SpannedValue own_spanned_value(const platform::toml::SpannedValue& value);

// The plain TOML value of a spanned value: spans dropped, tables ordered by
// key name. Never produces a date-time (spanned trees hold none).
platform::toml::Value plain_toml_from_span_value(const platform::toml::SpannedValue& value);

}  // namespace vesnar::lint::syntax
