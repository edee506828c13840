// lint::project::governance: governance projection.
#include "lint/project/governance.h"

#include <array>

#include "lint/project/fields.h"

namespace vesnar::lint::project::governance {

namespace {

namespace nodes = index::nodes;
using fields::value_location;
using platform::toml::SpannedTable;
using platform::toml::SpannedValue;
using source::SourceDocument;

// Walks the governance document's top-level table and sorts its keys: "defaults" is itself one
// block, the five entity kinds named here each hold a table of blocks by id, and any other key is
// recorded as misplaced. read_block splits a block into operation lists, handled by string_list,
// and policies, handled by policy, which uses string_list again for its own four lists. Wrong
// kinds are recorded as Invalid fields or misplaced keys, and projection carries on with the rest.
constexpr std::array<std::string_view, 5> kEntityKinds = {"catalog", "list", "variable", "evaluation_context",
                                                          "layer"};
// Keep this in step with the four reads at the end of read_block: a name listed here without a
// read is silently lost, and a read whose name is missing here also shows up in extra_keys.
constexpr std::array<std::string_view, 4> kBlockKeys = {"allowed_operations", "denied_operations", "update_policy",
                                                        "delete_policy"};

// Compares whole names byte for byte, so "Catalog" does not match "catalog".
bool is_one_of(std::string_view key, const auto& names) {
  for (std::string_view name : names) {
    if (key == name) return true;
  }
  return false;
}

// Expects the kind and id from the caller, since the value itself does not carry them; id is empty
// for the defaults block.
nodes::GovernanceBlockNode read_block(const SourceDocument& document, std::string_view kind, std::string_view id,
                                      const SpannedValue& value) {
  auto location = value_location(document, value);
  // The location is copied here, not moved, because the branch for a value that is not a table
  // still needs it.
  nodes::GovernanceBlockNode block{.location = location,
                                   .kind = std::string(kind),
                                   .id = std::string(id),
                                   .allowed_operations = std::nullopt,
                                   .denied_operations = std::nullopt,
                                   .update_policy = std::nullopt,
                                   .delete_policy = std::nullopt,
                                   .extra_keys = {}};
  const auto* table = value.as_table();
  if (!table) {
    // An Invalid allowed_operations stands for the whole block being malformed; the other three
    // fields stay absent, so a reader sees one problem at the value instead of four.
    block.allowed_operations = nodes::ProjectField<nodes::StringList>::invalid(std::move(location));
    return block;
  }
  for (const auto& [key, member] : *table) {
    // Unknown keys are gathered beside the known ones and do not keep the rest of the block from
    // being read.
    if (!is_one_of(key, kBlockKeys)) block.extra_keys.push_back({key, value_location(document, member.value)});
  }
  block.allowed_operations = string_list(document, *table, "allowed_operations");
  block.denied_operations = string_list(document, *table, "denied_operations");
  block.update_policy = policy(document, *table, "update_policy");
  block.delete_policy = policy(document, *table, "delete_policy");
  return block;
}

}  // namespace

// For example, [defaults] gives a block of kind "defaults" with an empty id, [catalog.prices]
// gives kind "catalog" with id "prices", and a top-level owner = "x" goes to misplaced_keys. A
// root that is not a table gives a node with no blocks and no misplaced keys.
nodes::GovernanceNode project_governance(const SourceDocument& document, const SpannedValue& root) {
  nodes::GovernanceNode node{.location = fields::whole_document_location(document),
                             .blocks = {},
                             .misplaced_keys = {},
                             .doc = document.id};
  const auto* table = root.as_table();
  if (!table) return node;
  for (const auto& [key, member] : *table) {
    if (key == "defaults") {
      // Passed on without a kind check: defaults = 1 still becomes a block, with Invalid
      // allowed_operations, and not a misplaced key.
      node.blocks.push_back(read_block(document, "defaults", "", member.value));
    } else if (is_one_of(key, kEntityKinds)) {
      const auto* blocks = member.value.as_table();
      // An entity kind needs one more table level than defaults. With catalog = 1 there are no ids
      // to open blocks for, so the key is misplaced, whereas catalog.prices = 1 does open a block,
      // which read_block marks Invalid.
      if (!blocks) {
        node.misplaced_keys.push_back({key, value_location(document, member.value)});
        continue;
      }
      for (const auto& [id, block] : *blocks) node.blocks.push_back(read_block(document, key, id, block.value));
    } else {
      node.misplaced_keys.push_back({key, value_location(document, member.value)});
    }
  }
  return node;
}

// The result is all or nothing: ["read", "write"] is Present with two texts, while ["read", 3] is
// Invalid with no texts kept. An empty array is Present with an empty list, which readers can tell
// apart from an absent key.
std::optional<nodes::ProjectField<nodes::StringList>> string_list(const SourceDocument& document,
                                                                  const SpannedTable& table, std::string_view key) {
  const SpannedValue* value = fields::find_value(table, key);
  if (!value) return std::nullopt;
  auto location = value_location(document, *value);
  const auto* array = value->as_array();
  if (!array) return nodes::ProjectField<nodes::StringList>::invalid(std::move(location));
  nodes::StringList texts;
  texts.reserve(array->size());
  for (const auto& element : *array) {
    const std::string* text = element.as_string();
    // The array's location is used here, not the element's, so the field points at the list as a
    // whole.
    if (!text) return nodes::ProjectField<nodes::StringList>::invalid(std::move(location));
    texts.push_back({*text, value_location(document, element)});
  }
  return nodes::ProjectField<nodes::StringList>::present(std::move(texts), std::move(location));
}

// The policy's own location is kept even when its lists are absent, so an empty policy table still
// gives a node with a place to report at.
std::optional<nodes::GovernancePolicyNode> policy(const SourceDocument& document, const SpannedTable& table,
                                                  std::string_view key) {
  const SpannedValue* value = fields::find_value(table, key);
  if (!value) return std::nullopt;
  nodes::GovernancePolicyNode node{.location = value_location(document, *value),
                                   .allowed_entries = std::nullopt,
                                   .denied_entries = std::nullopt,
                                   .allowed_fields = std::nullopt,
                                   .denied_fields = std::nullopt};
  const auto* policy_table = value->as_table();
  if (!policy_table) {
    // Same convention as in read_block: the first list carries the Invalid mark for the whole
    // value. The location is copied because node.location must stay filled.
    node.allowed_entries = nodes::ProjectField<nodes::StringList>::invalid(node.location);
    return node;
  }
  // Unlike a block, a policy keeps no record of unknown keys; names other than these four leave no
  // trace in the node.
  node.allowed_entries = string_list(document, *policy_table, "allowed_entries");
  node.denied_entries = string_list(document, *policy_table, "denied_entries");
  node.allowed_fields = string_list(document, *policy_table, "allowed_fields");
  node.denied_fields = string_list(document, *policy_table, "denied_fields");
  return node;
}

}  // namespace vesnar::lint::project::governance
