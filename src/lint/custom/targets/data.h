// lint::custom::targets::data: what custom lint handlers are given.
//
// A registration's target selector expands into target instances, one per
// selected entity of the semantic index; each carries the target its
// findings are filed against, the location they fall back to, and the JSON
// object the handler receives as its second argument. Every handler also
// receives the package object as its first argument.
//
// Every object here is a JSON map ordered by key and always carries every
// key of its kind: what the package lacks is null, [] or {}. Objects are
// built anew on every call from the lint context, which is only read;
// nothing is cached and nothing is reported.
//
//   package target  {"extends", "kind": "package", "manifest", "root"}
//   manifest        {"extends", "kind": "package", "path", "toml", "uri"}
//   package         {"catalogs", "evaluation_contexts", "layers", "manifest",
//                    "root", "variables", "version": 1}
//   variable        {"declaration", "description", "id", "kind", "path",
//                    "resolve", "toml", "uri", "values"}
//   value           {"key", "kind", "origin": {"doc", "kind": "inline"},
//                    "value", "variable"}
//   rule            {"index", "kind", "value", "variable", "when"}
//   catalog         {"entries", "id", "json", "kind", "path"}
//   catalog entry   {"catalog", "key", "kind": "catalog_entry", "path", "value"}
//   context         {"id", "json", "kind": "evaluation_context", "path", "samples"}
//   sample          {"evaluation_context", "key",
//                    "kind": "evaluation_context_sample", "path", "value"}
//   layer           {"allocations", "buckets", "id", "kind", "path", "unit"}
//   allocation      {"arms", "id", "index", "kind", "status"}
//   arm             {"buckets", "index", "kind", "name"}
#pragma once

#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/engine.h"
#include "lint/index/nodes.h"
#include "lint/index/targets.h"
#include "platform/json/json.h"

namespace vesnar::lint::custom::targets::data {

// One selected entity. Owns copies of everything, so it can be handed to a
// run on another thread.
struct RegisteredLintTargetInstance {
  diagnostics::SemanticTarget target;     // the entity, never a field
  diagnostics::DiagnosticLocation location;  // the entity node's own location
  platform::json::Value data;             // the handler's second argument
};

// The instances a selector selects, in this order:
//   package=                      one, when the index holds a manifest node
//   variable= / catalog= /
//   evaluation-context= (any id)  every entity whose id matches, by id
//   catalog=<id>:entry=...        the matching entries of that catalog, by key
//   evaluation-context=<id>:sample=...  the matching samples, by key
// An empty id matches every id, a subtree "p/" the ids that continue p with
// "/", a concrete id only itself (bytewise). Anything else selects nothing;
// a variable whose document is not in the source store is skipped. The
// selector's pointer is ignored.
std::vector<RegisteredLintTargetInstance> registered_lint_targets(
    const engine::LintContext& context, const index::targets::RegisteredLintSelector& selector);

// The package object: every variable, catalog (with its entries), layer and
// evaluation context (with its samples) of the index, the manifest object
// (null without a manifest node), the store's root as text (lossy UTF-8) and
// version 1.
platform::json::Value registered_lint_package(const engine::LintContext& context);

// The manifest object, or null without a manifest node.
platform::json::Value package_manifest_data(const engine::LintContext& context);

platform::json::Value variable_data(const engine::LintContext& context, const index::nodes::VariableNode& variable);
platform::json::Value value_data(const index::nodes::ValueNode& value);
platform::json::Value rule_data(std::string_view variable, const index::nodes::VariableRuleNode& rule);
platform::json::Value catalog_data(const engine::LintContext& context, const index::nodes::CatalogNode& catalog);
platform::json::Value catalog_entry_data(const index::nodes::CatalogEntryNode& entry);
platform::json::Value evaluation_context_data(const engine::LintContext& context,
                                              const index::nodes::EvaluationContextNode& evaluation_context);
platform::json::Value evaluation_context_sample_data(const index::nodes::EvaluationContextSampleNode& sample);
platform::json::Value layer_data(const index::nodes::LayerNode& layer);

RegisteredLintTargetInstance registered_catalog_target(const engine::LintContext& context,
                                                       const index::nodes::CatalogNode& catalog);
RegisteredLintTargetInstance registered_catalog_entry_target(const index::nodes::CatalogEntryNode& entry);
RegisteredLintTargetInstance registered_evaluation_context_target(
    const engine::LintContext& context, const index::nodes::EvaluationContextNode& evaluation_context);
RegisteredLintTargetInstance registered_evaluation_context_sample_target(
    const index::nodes::EvaluationContextSampleNode& sample);

}  // namespace vesnar::lint::custom::targets::data
