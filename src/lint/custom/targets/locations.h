// lint::custom::targets::locations: where a custom lint finding is reported.
//
// A handler finding may carry a JSON pointer into the data it was given
// (the package object or package target object for a package target, the
// target's own object otherwise). The pointer is walked through the
// entities and the well-known keys of their objects down to an entity, an
// optional field and the source location of that part, as far as the
// semantic index knows them; what cannot be placed falls back to a coarser
// anchor, down to the target instance's own. Anchoring never fails.
//
//   /description                 variable, field description, at the value
//   /values/prod/value/limits/0  value {variable, prod}, value_json_path [limits, 0]
//   /resolve/rules/1/when        rule {variable, 1}, field variable_rule_when
//   /variables/a~1b/description  (package target) variable a/b, description
//   variables/a, /a~2            not a pointer: the instance anchor
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "lint/custom/targets/data.h"
#include "lint/engine.h"

namespace vesnar::lint::custom::targets::locations {

struct RegisteredLintOutputAnchor {
  diagnostics::SemanticTarget target;
  diagnostics::DiagnosticLocation location;
};

// The anchor of a finding of `instance` whose pointer is `pointer` (none:
// the instance anchor). The pointer is trimmed of white space; empty, it
// designates the target itself; one that does not start with "/" or holds a
// malformed escape gives the instance anchor.
RegisteredLintOutputAnchor registered_lint_output_anchor(const engine::LintContext& context,
                                                         const data::RegisteredLintTargetInstance& instance,
                                                         const std::optional<std::string>& pointer);

// The entity anchor: the entity, no field, at its node's location; nothing
// when the node does not exist.
std::optional<RegisteredLintOutputAnchor> registered_lint_output_anchor_for(const engine::LintContext& context,
                                                                            const diagnostics::SemanticEntity& entity);

// One reference token unescaped ("~1" -> "/", "~0" -> "~"); nothing when a
// "~" is followed by anything else or ends the token.
std::optional<std::string> decode_json_pointer_token(std::string_view token);

// A token of ASCII digits only (leading zeros allowed) whose value fits 64
// bits; nothing otherwise.
std::optional<std::uint64_t> parse_pointer_index(std::string_view token);

// The location of the manifest's "extends" value, or the manifest node's
// location when the document, its parsed table or the key is missing.
// Requires a manifest node.
diagnostics::DiagnosticLocation registered_package_location(const engine::LintContext& context);

}  // namespace vesnar::lint::custom::targets::locations
