// lint::runtime compiler: the per-part steps of compiling a semantic index
// into a RuntimePackage. compile_runtime_package (runtime.h) drives them in
// their fixed order; a RuntimeCompiler lives for one such call and only
// reads the index.
#pragma once

#include <vector>

#include "error/error.h"
#include "lint/index/index.h"
#include "lint/runtime/runtime.h"

namespace vesnar::lint::runtime {

class RuntimeCompiler {
 public:
  explicit RuntimeCompiler(const index::SemanticIndex& index) : index_(index) {}

  // A variable's resolve table: its schema version, type and method checks,
  // then the method's own compilation ("rules" when no method is given).
  error::Result<RuntimeResolution> compile_variable_resolve(const index::nodes::VariableNode& variable) const;

  // Every list; never fails.
  IdMap<RuntimeList> compile_lists() const;

  // The manifest's trace policies in order; the manifest must exist.
  error::Result<std::vector<RuntimeTracePolicy>> compile_trace_policies() const;

  // Copies of the schemas that parsed; a catalog without one is left out.
  IdMap<JsonValue> compile_catalog_schemas() const;

  // Copies of every entry value by catalog and entry key.
  IdMap<CatalogEntries> compile_catalog_entries() const;

  // One [[resolve.rule]] table: a table, with a valid `when` and a value.
  error::Result<RuntimeRule> compile_variable_rule(const index::nodes::VariableNode& variable,
                                                   const index::nodes::VariableTypeKind& kind,
                                                   const index::nodes::VariableRuleNode& rule) const;

  // A declared value by the variable's top-level type kind: a literal, or
  // bound to its catalog entry (catalog=<id>, array<catalog=<id>>).
  error::Result<RuntimeSelectedValue> compile_variable_value(const index::nodes::VariableNode& variable,
                                                             const index::nodes::VariableTypeKind& kind,
                                                             const JsonValue& value) const;

 private:
  error::Result<RuntimeResolution> compile_rules(const index::nodes::VariableNode& variable,
                                                 const index::nodes::VariableTypeKind& kind,
                                                 const index::nodes::ResolveNode::Present& table) const;
  error::Result<RuntimeResolution> compile_query(const index::nodes::VariableNode& variable,
                                                 const index::nodes::VariableTypeKind& kind,
                                                 const index::nodes::ResolveNode::Present& table) const;
  error::Result<RuntimeResolution> compile_allocation(const index::nodes::VariableNode& variable,
                                                      const index::nodes::VariableTypeKind& kind,
                                                      const index::nodes::ResolveNode::Present& table) const;
  // The entry `key` of catalog `catalog`, bound as compile_variable_value does.
  error::Result<const JsonValue*> catalog_entry_value(const std::string& catalog, const std::string& key) const;

  const index::SemanticIndex& index_;
};

}  // namespace vesnar::lint::runtime
