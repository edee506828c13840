// lint::syntax::json: the JSON documents of the parse stage.
#pragma once

#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"

namespace vesnar::lint::syntax::json {

// Reads the document's text as exactly one JSON value (strict: nothing may
// follow it) and stores it in `index`, or appends its parse diagnostic.
void parse_json_document(const source::SourceDocument& document, SyntaxIndex& index,
                         std::vector<::vesnar::diagnostics::LintDiagnostic>& diagnostics);

}  // namespace vesnar::lint::syntax::json
