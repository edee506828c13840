// lint::project::evaluation_context: evaluation-context and sample projection.
#include "lint/project/evaluation_context.h"

#include "lint/project/fields.h"
#include "platform/json_schema/json_schema.h"

namespace vesnar::lint::project::evaluation_context {

namespace nodes = index::nodes;
namespace json_schema = platform::json_schema;

// Turns a context schema document and its sample documents into index nodes, both by looking up
// the document's id among the already parsed JSON. For a context, the schema is copied into the
// node and compiled at once, which works during projection because no other schema has to be
// gathered first. A failed build ends up as text in schema_error instead of stopping projection.
// Samples are only copied; nothing here runs them through the validator.
nodes::EvaluationContextNode project_evaluation_context(
    const source::SourceDocument& document, const syntax::SyntaxIndex& syntax, std::string_view context_id,
    const std::shared_ptr<platform::text::RegexAllowance>& patterns) {
  nodes::EvaluationContextNode node{.id = std::string(context_id),
                                    .path = document.path,
                                    .location = fields::whole_document_location(document),
                                    .schema = std::nullopt,
                                    .validator = nullptr,
                                    .schema_error = std::nullopt,
                                    .doc = document.id};
  const auto it = syntax.json_documents.find(document.id);
  // The early return leaves schema, validator and schema_error all empty, which a reader can tell
  // from a failed build, where schema is set and schema_error holds the message.
  if (it == syntax.json_documents.end()) return node;
  node.schema = it->second;
  json_schema::Options options;
  options.set_assert_formats(true).set_pattern_allowance(patterns);
  // The dereference relies on the assignment above having filled node.schema; the build reads the
  // node's own copy, not the one in the syntax index.
  auto built = json_schema::Validator::build(*node.schema, options);
  if (built) {
    node.validator = std::move(*built);
  } else {
    node.schema_error = built.error().display();
  }
  return node;
}

// Ties the sample to its context by id only, so it can be projected whether or not that context
// exists or compiled.
nodes::EvaluationContextSampleNode project_evaluation_context_sample(const source::SourceDocument& document,
                                                                    const syntax::SyntaxIndex& syntax,
                                                                    std::string_view context_id,
                                                                    std::string_view sample_key) {
  nodes::EvaluationContextSampleNode node{.evaluation_context = std::string(context_id),
                                          .key = std::string(sample_key),
                                          .path = document.path,
                                          .location = fields::whole_document_location(document),
                                          .value = std::nullopt};
  const auto it = syntax.json_documents.find(document.id);
  // The optional separates "no parsed JSON" from a document that parsed to JSON null: the first
  // leaves value empty, the second sets it to null.
  if (it != syntax.json_documents.end()) node.value = it->second;
  return node;
}

}  // namespace vesnar::lint::project::evaluation_context
