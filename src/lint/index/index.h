// lint::index: the semantic index, the typed model of one package as a lint
// run sees it. Projection builds it once per run; the register stage adds
// the custom-lint rules and registrations; from then on the reference index,
// the rules and the runtime compiler only read it.
//
// Plain owned data, no locks: it belongs to the one task that runs the lint
// pipeline, then to the lint snapshot. Every map orders its keys bytewise.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lint/index/nodes.h"

namespace vesnar::lint::index {

template <typename Node>
using NodeMap = std::map<std::string, Node, std::less<>>;

struct SemanticIndex {
  std::optional<nodes::ManifestNode> manifest;
  NodeMap<nodes::ListNode> lists;
  NodeMap<nodes::LayerNode> layers;
  std::optional<nodes::GovernanceNode> governance;
  NodeMap<nodes::VariableNode> variables;
  NodeMap<nodes::CatalogNode> catalogs;
  NodeMap<NodeMap<nodes::CatalogEntryNode>> catalog_entries;  // catalog id -> entry key -> node
  NodeMap<nodes::EvaluationContextNode> evaluation_contexts;
  NodeMap<NodeMap<nodes::EvaluationContextSampleNode>> evaluation_context_samples;  // context id -> sample key
  nodes::CustomLintRegistry custom_lints;
};

}  // namespace vesnar::lint::index
