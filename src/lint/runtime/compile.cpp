// compile_runtime_package: the compiler's steps in their fixed order. The
// order decides which message a package with several problems gets.
#include <utility>

#include "lint/runtime/compiler.h"
#include "lint/runtime/runtime.h"

namespace vesnar::lint::runtime {

error::Result<RuntimePackage> compile_runtime_package(const index::SemanticIndex& index) {
  if (!index.manifest) return error::fail("package manifest is missing");

  RuntimePackage package;
  for (const auto& [id, context] : index.evaluation_contexts) {
    if (!context.schema) return error::failf("evaluation context schema file could not be parsed: {}", context.path);
    if (!context.validator) {
      return error::failf("evaluation context schema is invalid: {}",
                          context.schema_error ? *context.schema_error : std::string("schema did not compile"));
    }
    package.evaluation_contexts.emplace(id, RuntimeEvaluationContext{*context.schema, context.validator});
  }

  package.compatibility = evaluation_context::compatibility_for(index);
  const RuntimeCompiler compiler(index);
  package.catalog_schemas = compiler.compile_catalog_schemas();
  package.catalog_entries = compiler.compile_catalog_entries();
  package.lists = compiler.compile_lists();

  for (const auto& [id, variable] : index.variables) {
    auto resolution = compiler.compile_variable_resolve(variable);
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    package.variables.emplace(id, RuntimeVariable{std::move(*resolution)});
  }

  auto policies = compiler.compile_trace_policies();
  if (!policies) return std::unexpected(std::move(policies.error()));
  package.trace_policies = std::move(*policies);
  return package;
}

error::Result<RuntimePackage> compile_runtime_package_from_snapshot(const PackageLintSnapshot& snapshot) {
  return compile_runtime_package(snapshot.index);
}

}  // namespace vesnar::lint::runtime
