// lint::project::governance: the projection of "governance.toml" into a
// GovernanceNode: every block (kind, id, operation lists, update and delete
// policies, extra keys) and every top-level key that opens no block, each
// with its location. Nothing is judged here; the governance rule reads it.
#pragma once

#include <optional>
#include <string_view>

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::project::governance {

index::nodes::GovernanceNode project_governance(const source::SourceDocument& document,
                                                const platform::toml::SpannedValue& root);

// An array of strings under `key`: absent without the key; Invalid at the
// value when it is not an array, at the whole array when an element is not a
// string; otherwise Present at the array, each text at its element.
std::optional<index::nodes::ProjectField<index::nodes::StringList>> string_list(
    const source::SourceDocument& document, const platform::toml::SpannedTable& table, std::string_view key);

// A policy table under `key`: absent without the key; for a value that is
// not a table, a policy whose allowed_entries is Invalid at it.
std::optional<index::nodes::GovernancePolicyNode> policy(const source::SourceDocument& document,
                                                         const platform::toml::SpannedTable& table,
                                                         std::string_view key);

}  // namespace vesnar::lint::project::governance
