// lint::syntax: the parse stage's walk over the source store.
#include "lint/syntax/syntax.h"

#include "lint/syntax/diagnostics.h"
#include "lint/syntax/json.h"

namespace vesnar::lint::syntax {

// Walks the store once, turning documents into parsed trees or diagnostics. A read error is
// settled before the kind is looked at, so such a document is never parsed. TOML is parsed here,
// while JSON goes to json::parse_json_document, which fills the same index and list.
SyntaxIndex parse_sources(const source::SourceStore& store,
                          std::vector<::vesnar::diagnostics::LintDiagnostic>& diagnostics) {
  SyntaxIndex index;
  for (const auto& [id, document] : store.documents()) {
    const bool is_lua = document.kind.tag == source::DocumentKind::Tag::CustomLint;
    if (document.read_error) {
      // A Lua document's read error is passed over without a diagnostic, as parse_rule_for has no
      // rule for it.
      if (!is_lua) diagnostics.push_back(diagnostics::read_error_diagnostic(document, *document.read_error));
      continue;
    }
    if (document.kind.is_toml()) {
      auto parsed = platform::toml::parse_spanned(document.text());
      if (parsed) {
        // The parser's tree already owns its texts, so it is stored as it is.
        index.toml_documents.emplace(id, ParsedToml{std::move(*parsed)});
      } else {
        diagnostics.push_back(diagnostics::toml_parse_diagnostic(document, parsed.error()));
      }
    } else if (document.kind.is_json()) {
      json::parse_json_document(document, index, diagnostics);
    }
  }
  return index;
}

// Returning by value makes the copy.
platform::toml::SpannedValue own_spanned_value(const platform::toml::SpannedValue& value) { return value; }

platform::toml::Value plain_toml_from_span_value(const platform::toml::SpannedValue& value) {
  return platform::toml::to_plain(value);
}

}  // namespace vesnar::lint::syntax
