// lint::project::lists: list projection.
#include "lint/project/lists.h"

#include "lint/project/fields.h"

namespace vesnar::lint::project::lists {

namespace nodes = index::nodes;
using fields::value_location;

// Projects a list document into a node, starting from required fields marked Missing at the whole
// document and replacing them as keys are read. Members are converted to JSON one by one with
// their own locations, so a later reader can point at a single member. The declared type is only
// stored; members are not compared with it here.
nodes::ListNode project_list(const source::SourceDocument& document, const platform::toml::SpannedValue& root) {
  using Members = std::vector<nodes::Spanned<nodes::JsonValue>>;
  const auto whole = fields::whole_document_location(document);
  nodes::ListNode node{
      .location = whole,
      .id = document.kind.id,
      .doc = document.id,
      .schema_version = nodes::ProjectField<std::int64_t>::missing(whole),
      .description = std::nullopt,
      .member_type = nodes::ProjectField<std::string>::missing(whole),
      .members = nodes::ProjectField<Members>::missing(whole),
      .deleted = std::nullopt,
  };
  const auto* table = root.as_table();
  if (!table || table->empty()) return node;
  node.schema_version = fields::integer_field(document, *table, "schema_version", whole);
  node.description = fields::optional_string_field(document, *table, "description");
  node.member_type = fields::string_field(document, *table, "type", whole);
  if (const auto* members = fields::find_value(*table, "members")) {
    if (const auto* array = members->as_array()) {
      Members items;
      items.reserve(array->size());
      for (const auto& element : *array) {
        // Members of mixed kinds are all accepted, so ["a", 1] gives two items; a nan member
        // becomes null but keeps its place.
        items.push_back({fields::json_from_toml_value(element), value_location(document, element)});
      }
      node.members = nodes::ProjectField<Members>::present(std::move(items), value_location(document, *members));
    } else {
      // Invalid is reserved for a value that is not an array; an empty array is Present with no
      // items.
      node.members = nodes::ProjectField<Members>::invalid(value_location(document, *members));
    }
  }
  // Only the location of the key's value is kept, not the value, so deleted = false sets this
  // field just as deleted = true does.
  if (const auto* deleted = fields::find_value(*table, "deleted")) node.deleted = value_location(document, *deleted);
  return node;
}

}  // namespace vesnar::lint::project::lists
