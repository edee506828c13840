// lint::syntax::diagnostics: read and parse diagnostics of broken documents,
// with the locations their errors point at.
#include "lint/syntax/diagnostics.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace vesnar::lint::syntax::diagnostics {

namespace diag = ::vesnar::diagnostics;
using source::DocumentKind;

// Turns a document that could not be read or parsed into one LintDiagnostic. The three builders
// each work out a location and a message and hand both to parse_stage_diagnostic, which takes the
// rule from parse_rule_for and the target from entity_for_document. Those two switch over the same
// kind tag, so a new kind needs a case in both. Nothing is kept between calls.
std::optional<diag::VesnarRuleId> parse_rule_for(const DocumentKind& kind) {
  switch (kind.tag) {
    case DocumentKind::Tag::Manifest: return diag::VesnarRuleId::PackageManifestParseFailed;
    case DocumentKind::Tag::Variable: return diag::VesnarRuleId::VariableParseFailed;
    case DocumentKind::Tag::List: return diag::VesnarRuleId::ListParseFailed;
    case DocumentKind::Tag::Layer: return diag::VesnarRuleId::LayerParseFailed;
    case DocumentKind::Tag::Governance: return diag::VesnarRuleId::GovernanceParseFailed;
    case DocumentKind::Tag::CatalogSchema: return diag::VesnarRuleId::CatalogParseFailed;
    case DocumentKind::Tag::CatalogEntry: return diag::VesnarRuleId::CatalogEntryParseFailed;
    case DocumentKind::Tag::EvaluationContext: return diag::VesnarRuleId::EvaluationContextParseFailed;
    case DocumentKind::Tag::EvaluationContextSample: return diag::VesnarRuleId::EvaluationContextSampleParseFailed;
    case DocumentKind::Tag::CustomLint: return std::nullopt;
  }
  return std::nullopt;
}

// Unlike parse_rule_for, this has an answer for CustomLint too, so it can be used for Lua
// documents. Catalog entries and context samples are named by a pair, kind.id and then kind.key.
diag::SemanticEntity entity_for_document(const source::SourceDocument& document) {
  const DocumentKind& kind = document.kind;
  switch (kind.tag) {
    case DocumentKind::Tag::Manifest: return diag::SemanticEntity::manifest();
    case DocumentKind::Tag::Variable: return diag::SemanticEntity::variable(kind.id);
    case DocumentKind::Tag::List: return diag::SemanticEntity::list(kind.id);
    case DocumentKind::Tag::Layer: return diag::SemanticEntity::layer(kind.id);
    case DocumentKind::Tag::Governance: return diag::SemanticEntity::governance();
    case DocumentKind::Tag::CatalogSchema: return diag::SemanticEntity::catalog(kind.id);
    case DocumentKind::Tag::CatalogEntry: return diag::SemanticEntity::catalog_entry(kind.id, kind.key);
    case DocumentKind::Tag::EvaluationContext: return diag::SemanticEntity::evaluation_context(kind.id);
    case DocumentKind::Tag::EvaluationContextSample:
      return diag::SemanticEntity::evaluation_context_sample(kind.id, kind.key);
    case DocumentKind::Tag::CustomLint: return diag::SemanticEntity::custom_lint(document.path);
  }
  return diag::SemanticEntity::package();
}

namespace {

// A document's path as its messages quote it: the package named the file, so
// its controls and bidirectional formatting are written escaped.
std::string shown_path(const source::SourceDocument& document) {
  return platform::text::escaped_for_message(document.path);
}

// Only ever called for kinds 0 to 8, which all have a rule.
diag::LintDiagnostic parse_stage_diagnostic(const source::SourceDocument& document, diag::DiagnosticLocation location,
                                            std::string message) {
  // For a CustomLint document parse_rule_for gives nullopt and the fallback would label the
  // diagnostic with the manifest rule, so callers must keep Lua documents out, as parse_sources
  // does.
  diag::VesnarRuleId rule = parse_rule_for(document.kind).value_or(diag::VesnarRuleId::PackageManifestParseFailed);
  return diag::LintDiagnostic::vesnar(rule, diag::LintStage::Parse, diag::SemanticTarget(entity_for_document(document)),
                                      std::move(location), std::move(message));
}

}  // namespace

diag::LintDiagnostic read_error_diagnostic(const source::SourceDocument& document, std::string_view read_error) {
  return parse_stage_diagnostic(document, diag::DiagnosticLocation::for_document(document.path, document.id),
                                fmt::format("failed to read {}: {}", shown_path(document), read_error));
}

diag::LintDiagnostic toml_parse_diagnostic(const source::SourceDocument& document,
                                           const platform::toml::ParseError& error) {
  const std::string& text = document.line_index.text();
  const std::size_t len = text.size();
  // Clamping comes first, so the boundary search starts inside the text. The start moves down and
  // the end up, so a cut character is covered whole: if a two-byte character fills bytes 4 and 5,
  // the span 5 to 5 becomes 4 to 6.
  std::size_t start = platform::text::floor_char_boundary(text, std::min(error.span.start, len));
  std::size_t end = platform::text::ceil_char_boundary(text, std::min(error.span.end, len));
  // Keeps end - start, the length given to memchr below, from wrapping around to a huge unsigned
  // value.
  if (end < start) end = start;
  // A span over several lines is cut just after its first line feed.
  if (const void* lf = std::memchr(text.data() + start, '\n', end - start)) {
    // With start 10, end 30 and a line feed at byte 17, end becomes 18. A span that begins on a
    // line feed keeps that one byte, so the cut never empties a span.
    end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  // Tested only after snapping and cutting, as an empty reported span may have grown to a
  // character by then. The byte span and the range come from the same two offsets and must stay in
  // step.
  diag::DiagnosticLocation location =
      start == end ? diag::DiagnosticLocation::for_document(document.path, document.id)
                   : diag::DiagnosticLocation::for_span(
                         document.path, diag::SourceSpan{start, end, document.id},
                         diag::SourceRange{document.line_index.position(start), document.line_index.position(end)});
  return parse_stage_diagnostic(document, std::move(location),
                                fmt::format("failed to parse {}: {}", shown_path(document), error.display()));
}

diag::LintDiagnostic json_parse_diagnostic(const source::SourceDocument& document,
                                           const platform::json::ReadError& error) {
  const std::size_t line = error.line > 0 ? error.line - 1 : 0;
  const std::size_t column = error.column > 0 ? error.column - 1 : 0;
  const std::size_t offset = document.line_index.offset_for_line_character(line, column);
  // Offset 7 gives the range 7 to 8. At the end of the text, where input that stops too early may
  // fail, the minimum leaves the range empty instead of running past the last byte.
  const std::size_t end = std::min(offset + 1, document.line_index.len());
  return parse_stage_diagnostic(document, document.span_location(offset, end),
                                fmt::format("failed to parse {}: {}", shown_path(document), error.display()));
}

}  // namespace vesnar::lint::syntax::diagnostics
