// lint::syntax::json: JSON documents of the parse stage.
#include "lint/syntax/json.h"

#include "lint/syntax/diagnostics.h"
#include "platform/json/json.h"

namespace vesnar::lint::syntax::json {

// Reads one document's text and records the outcome in one of two places: the value in the index
// under the document's id, replacing an earlier one, or a diagnostic in the list.
void parse_json_document(const source::SourceDocument& document, SyntaxIndex& index,
                         std::vector<::vesnar::diagnostics::LintDiagnostic>& diagnostics) {
  auto value = platform::json::read(document.text());
  if (value) {
    index.json_documents.insert_or_assign(document.id, std::move(*value));
  } else {
    diagnostics.push_back(diagnostics::json_parse_diagnostic(document, value.error()));
  }
}

}  // namespace vesnar::lint::syntax::json
