// lint::project: projection, the turn of a lint run's parsed documents into
// the semantic index. It records and never reports: what a document lacks is
// Missing or Invalid in its node, with the location a rule will point at; a
// TOML document that did not parse gets no node (the parse stage reported
// it). A later document (higher DocId) replaces an earlier one under the
// same key; the manifest and governance members keep the last of their kind.
#pragma once

#include "lint/index/index.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"
#include "platform/cel/regex.h"

namespace vesnar::lint::project {

// A new index of every document of `store`, visited in DocId order, with the
// catalog validators compiled at the end. Synchronous; never fails. The
// literal patterns of the package's expressions are compiled once each and,
// with the "pattern"s of its context and catalog schemas, share
// `pattern_limits` in all (platform::cel::PatternAllowance), in the order
// the documents are projected (catalog schemas last): an expression holding
// one past them records why (expression::eval::pattern_refusal), a schema
// fails to compile.
index::SemanticIndex build_semantic_index(
    const source::SourceStore& store, const syntax::SyntaxIndex& syntax,
    const platform::cel::PatternAllowance::Limits& pattern_limits = platform::cel::kPackagePatternLimits);

}  // namespace vesnar::lint::project
