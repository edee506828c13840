// lint::project::lists: the projection of one "lists/{id}.toml" document.
#pragma once

#include "lint/index/nodes.h"
#include "lint/source/source.h"
#include "platform/toml/spans.h"

namespace vesnar::lint::project::lists {

// The list node of a parsed document: schema version, description, member
// type ("type"), members (every element converted to JSON at its own
// location) and the location of a "deleted" key's value.
index::nodes::ListNode project_list(const source::SourceDocument& document, const platform::toml::SpannedValue& root);

}  // namespace vesnar::lint::project::lists
