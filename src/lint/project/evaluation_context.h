// lint::project::evaluation_context: evaluation-context schemas, compiled at
// once each on its own (format assertions on, no base URI, no resources),
// and their sample documents.
#pragma once

#include <string_view>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"

namespace vesnar::lint::project::evaluation_context {

// The context node: a copy of the parsed schema and its validator or the
// builder's message; all three absent when the document did not parse.
index::nodes::EvaluationContextNode project_evaluation_context(const source::SourceDocument& document,
                                                               const syntax::SyntaxIndex& syntax,
                                                               std::string_view context_id);

// The sample node: a copy of the parsed JSON (absent when it did not parse),
// whatever its shape.
index::nodes::EvaluationContextSampleNode project_evaluation_context_sample(const source::SourceDocument& document,
                                                                           const syntax::SyntaxIndex& syntax,
                                                                           std::string_view context_id,
                                                                           std::string_view sample_key);

}  // namespace vesnar::lint::project::evaluation_context
