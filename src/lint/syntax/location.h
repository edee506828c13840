// lint::syntax::location: where a spanned TOML value of a document is.
#pragma once

#include "diagnostics/diagnostics.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::syntax::location {

// The location of `value`, a value of `document`'s tree. A string's span is
// widened over its delimiters: over every directly preceding quote byte
// equal to the one just before it and every following one equal to the one
// at its end, so "x" covers its two quotes and a multi-line string whose text
// follows its opening quotes covers all three on each side. Other kinds keep
// their span. An empty span locates at the whole document.
::vesnar::diagnostics::DiagnosticLocation value_location(const source::SourceDocument& document,
                                                         const platform::toml::SpannedValue& value);

}  // namespace vesnar::lint::syntax::location
