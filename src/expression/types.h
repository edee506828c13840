// expression::types: the scalar type a context path must have, inferred from
// how an expression uses the path (compared with a string literal, passed to
// cidr, combined with &&, ...).
//
// The inference looks at one call node at a time and only at its arguments,
// never at a method call's receiver. It knows nothing of comprehension
// scopes: the reference walk (references.h) runs it on every node it visits,
// before it decides whether the node's root is shadowed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/cel/ast.h"

namespace vesnar::expression {

// Ordered: sets of it iterate, and messages list expected types, in this
// order.
enum class ContextScalarType : std::uint8_t { Boolean, Number, String, IpAddress, Timestamp };

// "boolean", "number", "string", "an IP address", "a timestamp".
std::string_view context_scalar_type_label(ContextScalarType type) noexcept;

// Context path (segments below `context` joined by ".") to the types it must
// have. Only ever grows.
using ContextConstraints = std::map<std::string, std::set<ContextScalarType>>;

}  // namespace vesnar::expression

namespace vesnar::expression::types {

// Type of a literal for an equality comparison: boolean, number (int, uint,
// double) or string; nothing for null, bytes and non-literals.
std::optional<ContextScalarType> cel_literal_scalar(const platform::cel::Expr& node);

// Type of a literal for an ordering comparison: number or string; nothing
// for booleans, null, bytes and non-literals.
std::optional<ContextScalarType> cel_literal_ordering(const platform::cel::Expr& node);

using LiteralClassifier = std::optional<ContextScalarType> (*)(const platform::cel::Expr&);

// The node's context path: a path (references::cel_path) rooted at
// `context` with at least one segment, segments joined by ".".
std::optional<std::string> cel_context_path(const platform::cel::Expr& node);

// Path-versus-literal comparison of a two-argument call: each side that has a
// context path gets the type the classifier gives the other side. Any other
// argument count adds nothing.
void constrain_pair(std::span<const platform::cel::ExprPtr> args, ContextConstraints& constraints,
                    LiteralClassifier classify);

// Adds the constraints that one node implies (only call nodes imply any).
void cel_constraints(const platform::cel::Expr& node, ContextConstraints& constraints);

}  // namespace vesnar::expression::types
