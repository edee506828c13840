// lint::project::evaluation_context: evaluation-context schemas, compiled at
// once each on its own (format assertions on, no base URI, no resources),
// and their sample documents.
#pragma once

#include <memory>
#include <string_view>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"
#include "platform/text/regex_allowance.h"

namespace vesnar::lint::project::evaluation_context {

// The context node: a copy of the parsed schema and its validator or the
// builder's message; all three absent when the document did not parse. The
// schema's patterns spend `patterns`, the package's allowance (may be
// null).
index::nodes::EvaluationContextNode project_evaluation_context(
    const source::SourceDocument& document, const syntax::SyntaxIndex& syntax, std::string_view context_id,
    const std::shared_ptr<platform::text::RegexAllowance>& patterns);

// The sample node: a copy of the parsed JSON (absent when it did not parse),
// whatever its shape.
index::nodes::EvaluationContextSampleNode project_evaluation_context_sample(const source::SourceDocument& document,
                                                                           const syntax::SyntaxIndex& syntax,
                                                                           std::string_view context_id,
                                                                           std::string_view sample_key);

}  // namespace vesnar::lint::project::evaluation_context
