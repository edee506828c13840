// lint::project::manifest: the projection of "vesnar-package.toml": its
// "extends" sources and "[[trace]]" policies. "schema_version" is not kept:
// the manifest rule checks it on the plain TOML of the document.
#pragma once

#include <vector>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::project::manifest {

// The manifest node of a parsed document: whole-document location, its
// DocId, the extends collection and the trace policies. A root that is not
// a table or has no keys gives Missing extends and no traces.
index::nodes::ManifestNode project_manifest(const source::SourceDocument& document,
                                            const platform::toml::SpannedValue& root);

// "extends": absent Missing (no location); an array Present at the array
// with one node per string element (other elements left out); anything else
// Invalid at the value.
index::nodes::PackageExtendsCollection project_extends(const source::SourceDocument& document,
                                                       const platform::toml::SpannedTable& table);

// "trace": absent no policies; an array one policy per element (a table's
// "when" read as an expression with the element as fallback, any other
// element Invalid at itself); anything else one policy, index 0, Invalid at
// the value.
std::vector<index::nodes::TracePolicyNode> project_trace_policies(const source::SourceDocument& document,
                                                                  const platform::toml::SpannedTable& table);

}  // namespace vesnar::lint::project::manifest
