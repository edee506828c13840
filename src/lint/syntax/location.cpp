// lint::syntax::location: value locations, quotes included for strings.
#include "lint/syntax/location.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace vesnar::lint::syntax::location {

namespace diag = ::vesnar::diagnostics;

// Turns a value's byte span into a location in its document, first widening a string over its
// quotes, then clamping the span and snapping it to whole characters.
diag::DiagnosticLocation value_location(const source::SourceDocument& document,
                                        const platform::toml::SpannedValue& value) {
  const std::string& text = document.line_index.text();
  const std::size_t len = text.size();
  std::size_t start = value.span().start;
  std::size_t end = value.span().end;
  if (value.is_string()) {
    start = std::min(start, len);
    end = std::max(std::min(end, len), start);
    // Both neighbours must exist before they are compared. In a = "x" the span 5 to 6 becomes 4 to
    // 7; in a = "" the span 5 to 5 becomes 4 to 6, so an empty string still gets its own location.
    if (end < len && start > 0) {
      const char quote = text[start - 1];
      if ((quote == '"' || quote == '\'') && text[end] == quote) {
        while (start > 0 && text[start - 1] == quote) --start;
        while (end < len && text[end] == quote) ++end;
      }
    }
  }
  const std::size_t s = platform::text::floor_char_boundary(text, std::min(start, len));
  const std::size_t e = platform::text::ceil_char_boundary(text, std::min(end, len));
  if (s < e) return document.span_location(s, e);
  return diag::DiagnosticLocation::for_document(document.path, document.id);
}

}  // namespace vesnar::lint::syntax::location
