// lint::project: the projection driver.
#include "lint/project/project.h"

#include "lint/project/catalog.h"
#include "lint/project/evaluation_context.h"
#include "lint/project/fields.h"
#include "lint/project/governance.h"
#include "lint/project/layers.h"
#include "lint/project/lists.h"
#include "lint/project/manifest.h"
#include "lint/project/variable.h"

namespace vesnar::lint::project {

namespace {

using Tag = source::DocumentKind::Tag;

// Inserts or replaces: the later document wins.
template <typename Map, typename Node>
void store(Map& map, const std::string& key, Node node) {
  map.insert_or_assign(key, std::move(node));
}

void project_toml_document(index::SemanticIndex& index, const source::SourceDocument& document,
                           const platform::toml::SpannedValue& root) {
  const auto& kind = document.kind;
  switch (kind.tag) {
    case Tag::Manifest:
      index.manifest = manifest::project_manifest(document, root);
      break;
    case Tag::Variable:
      store(index.variables, kind.id, variable::project_variable(document, root));
      break;
    case Tag::List:
      store(index.lists, kind.id, lists::project_list(document, root));
      break;
    case Tag::Layer:
      store(index.layers, kind.id, layers::project_layer(document, root));
      break;
    case Tag::Governance:
      index.governance = governance::project_governance(document, root);
      break;
    case Tag::CatalogEntry:
      store(index.catalog_entries[kind.id], kind.key, catalog::project_catalog_entry(document, root, kind.id, kind.key));
      break;
    default:
      break;
  }
}

}  // namespace

index::SemanticIndex build_semantic_index(const source::SourceStore& store_, const syntax::SyntaxIndex& syntax,
                                          const platform::cel::PatternAllowance::Limits& pattern_limits) {
  index::SemanticIndex index;
  platform::cel::PatternAllowance patterns(pattern_limits);
  const platform::cel::PatternAllowance::Scope planning(patterns);
  for (const auto& [id, document] : store_.documents()) {
    const auto& kind = document.kind;
    switch (kind.tag) {
      case Tag::Manifest:
      case Tag::Variable:
      case Tag::List:
      case Tag::Layer:
      case Tag::Governance:
      case Tag::CatalogEntry: {
        const auto parsed = syntax.toml_documents.find(id);
        if (parsed == syntax.toml_documents.end()) break;
        project_toml_document(index, document, parsed->second.root);
        break;
      }
      case Tag::CatalogSchema:
        store(index.catalogs, kind.id, catalog::project_catalog(document, syntax, kind.id));
        break;
      case Tag::EvaluationContext:
        store(index.evaluation_contexts, kind.id,
              evaluation_context::project_evaluation_context(document, syntax, kind.id, patterns.counts()));
        break;
      case Tag::EvaluationContextSample:
        store(index.evaluation_context_samples[kind.id], kind.key,
              evaluation_context::project_evaluation_context_sample(document, syntax, kind.id, kind.key));
        break;
      case Tag::CustomLint:
        store(index.custom_lints.files, document.path,
              index::nodes::CustomLintFileNode{.path = document.path,
                                               .location = fields::whole_document_location(document),
                                               .doc = document.id});
        break;
    }
  }
  catalog::compile_catalog_validators(index, patterns.counts());
  return index;
}

}  // namespace vesnar::lint::project
