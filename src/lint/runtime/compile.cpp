// compile_runtime_package: the compiler's steps in their fixed order. The
// order decides which message a package with several problems gets.
#include <map>
#include <memory>
#include <utility>

#include "lint/runtime/compiler.h"
#include "lint/runtime/runtime.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::runtime {

// Steps run from contexts through catalogs and lists, which cannot fail, to variables and then
// trace policies. The first failed check returns its error and drops the partly filled package, so
// a package with a bad variable and a bad policy is reported for the variable.
error::Result<RuntimePackage> compile_runtime_package(const index::SemanticIndex& index) {
  if (!index.manifest) return error::fail("package manifest is missing");

  RuntimePackage package;
  for (const auto& [id, context] : index.evaluation_contexts) {
    // The path is the package's file name, and a schema's error may quote the schema.
    if (!context.schema) {
      return error::failf("evaluation context schema file could not be parsed: {}",
                          platform::text::escaped_for_message(context.path));
    }
    if (!context.validator) {
      return error::failf("evaluation context schema is invalid: {}",
                          context.schema_error ? platform::text::escaped_for_message(*context.schema_error)
                                               : std::string("schema did not compile"));
    }
    package.evaluation_contexts.emplace(id, RuntimeEvaluationContext{*context.schema, context.validator});
  }

  const auto compatibility = evaluation_context::compatibility_for(index);
  // Keyed by the set's contents, so variables with equal sets point at one object. The map lives
  // only for this call; the shared pointers in the package keep the sets alive.
  std::map<evaluation_context::ContextIdSet, std::shared_ptr<const evaluation_context::ContextIdSet>> context_sets;
  // The contexts of a constrained variable, one shared set per distinct set.
  auto compatible_contexts = [&](const std::string& id) -> std::shared_ptr<const evaluation_context::ContextIdSet> {
    const auto contexts = compatibility.contexts_by_variable.find(id);
    // Null means unconstrained: a variable outside constrained_variables gets it even if contexts
    // are listed for it.
    if (contexts == compatibility.contexts_by_variable.end() || !compatibility.constrained_variables.contains(id)) {
      return nullptr;
    }
    auto& shared = context_sets[contexts->second];
    if (!shared) shared = std::make_shared<const evaluation_context::ContextIdSet>(contexts->second);
    return shared;
  };
  // One compiler serves the whole package, because its caches of expressions and catalog entries
  // are what let variables and trace policies share them.
  RuntimeCompiler compiler(index);
  package.catalog_schemas = compiler.compile_catalog_schemas();
  package.catalog_entries = compiler.compile_catalog_entries();
  package.lists = compiler.compile_lists();

  for (const auto& [id, variable] : index.variables) {
    auto resolution = compiler.compile_variable_resolve(variable);
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    package.variables.emplace(id, RuntimeVariable{std::move(*resolution), compatible_contexts(id)});
  }

  package.lay_out_catalogs();

  auto policies = compiler.compile_trace_policies();
  if (!policies) return std::unexpected(std::move(policies.error()));
  package.trace_policies = std::move(*policies);
  return package;
}

void RuntimePackage::lay_out_catalogs() {
  auto tables = std::make_shared<CatalogTables>();
  // A slot keeps the address of the entries map, so catalog_entries must be complete by now and
  // its maps must stay where they are. No table is built here; that waits for the first get or for
  // make_all.
  for (const auto& [id, entries] : catalog_entries) tables->add_slot(id, entries);
  catalog_tables = std::move(tables);
}

JsonValue RuntimeSelectedValue::value() const {
  if (const auto* form = literal()) return form->value;
  if (const auto* form = catalog()) return form->entry->value;
  // With the two other forms ruled out, the catalog array is the one left. Starting from an array
  // makes an empty selection come out as [] and not as null.
  JsonValue out = JsonValue::array();
  const auto& entries = catalog_array()->entries;
  out.get_ref<JsonValue::array_t&>().reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry->value);
  return out;
}

error::Result<RuntimePackage> compile_runtime_package_from_snapshot(const PackageLintSnapshot& snapshot) {
  return compile_runtime_package(snapshot.index);
}

}  // namespace vesnar::lint::runtime
