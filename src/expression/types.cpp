// Context path type inference, one call node at a time: the rule depends on
// the function name alone (operators included), and only the first argument
// of the added functions is ever constrained.
#include "expression/types.h"

#include <algorithm>
#include <array>

#include "expression/references.h"

namespace vesnar::expression {

std::string_view context_scalar_type_label(ContextScalarType type) noexcept {
  switch (type) {
    case ContextScalarType::Boolean:
      return "boolean";
    case ContextScalarType::Number:
      return "number";
    case ContextScalarType::String:
      return "string";
    case ContextScalarType::IpAddress:
      return "an IP address";
    case ContextScalarType::Timestamp:
      return "a timestamp";
  }
  return "";
}

}  // namespace vesnar::expression

namespace vesnar::expression::types {

namespace cel = platform::cel;

namespace {

void add(ContextConstraints& constraints, const std::string& path, ContextScalarType type) {
  constraints[path].insert(type);
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 10> kStringFunctions = {
    "glob", "regex", "matches", "prefix", "suffix", "semver", "startsWith", "starts_with", "endsWith", "ends_with"};
constexpr std::array<std::string_view, 3> kAddressFunctions = {"cidr", "inCidr", "in_cidr"};
constexpr std::array<std::string_view, 10> kTimeFunctions = {
    "timeAfter",     "time_after",       "timeBefore",     "time_before",      "timeBetween",
    "time_between",  "timeAtOrAfter",    "time_at_or_after", "timeAtOrBefore", "time_at_or_before"};

// The element column: the equality type of a literal element.
std::optional<ContextScalarType> element_type(const cel::Expr& node) { return cel_literal_scalar(node); }

}  // namespace

std::optional<ContextScalarType> cel_literal_scalar(const cel::Expr& node) {
  const cel::Constant* c = node.as_literal();
  if (!c) return std::nullopt;
  switch (c->kind) {
    case cel::ConstantKind::Bool:
      return ContextScalarType::Boolean;
    case cel::ConstantKind::Int:
    case cel::ConstantKind::Uint:
    case cel::ConstantKind::Double:
      return ContextScalarType::Number;
    case cel::ConstantKind::String:
      return ContextScalarType::String;
    case cel::ConstantKind::Null:
    case cel::ConstantKind::Bytes:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ContextScalarType> cel_literal_ordering(const cel::Expr& node) {
  const cel::Constant* c = node.as_literal();
  if (!c) return std::nullopt;
  switch (c->kind) {
    case cel::ConstantKind::Int:
    case cel::ConstantKind::Uint:
    case cel::ConstantKind::Double:
      return ContextScalarType::Number;
    case cel::ConstantKind::String:
      return ContextScalarType::String;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> cel_context_path(const cel::Expr& node) {
  // has(context.a) is a boolean of its own: it asks whether the path is
  // there and implies nothing about the type of what it holds.
  if (const cel::SelectExpr* select = node.as_select(); select && select->test_only) return std::nullopt;
  auto path = references::cel_path(node);
  if (!path || path->root != "context" || path->segments.empty()) return std::nullopt;
  return path->joined();
}

void constrain_pair(std::span<const cel::ExprPtr> args, ContextConstraints& constraints, LiteralClassifier classify) {
  if (args.size() != 2) return;
  if (auto path = cel_context_path(*args[0])) {
    if (auto type = classify(*args[1])) add(constraints, *path, *type);
  }
  if (auto path = cel_context_path(*args[1])) {
    if (auto type = classify(*args[0])) add(constraints, *path, *type);
  }
}

void cel_constraints(const cel::Expr& node, ContextConstraints& constraints) {
  const cel::CallExpr* call = node.as_call();
  if (!call || call->args.empty()) return;
  const std::string_view fn = call->function;
  const std::span<const cel::ExprPtr> args(call->args);

  if (fn == cel::op::kLogicalNot || fn == cel::op::kLogicalAnd || fn == cel::op::kLogicalOr) {
    for (const auto& arg : args) {
      if (auto path = cel_context_path(*arg)) add(constraints, *path, ContextScalarType::Boolean);
    }
    return;
  }
  if (fn == cel::op::kEquals || fn == cel::op::kNotEquals) {
    constrain_pair(args, constraints, cel_literal_scalar);
    return;
  }
  if (fn == cel::op::kLess || fn == cel::op::kLessEquals || fn == cel::op::kGreater ||
      fn == cel::op::kGreaterEquals) {
    constrain_pair(args, constraints, cel_literal_ordering);
    return;
  }
  if (fn == cel::op::kIn) {
    if (args.size() != 2) return;
    const cel::ListExpr* list = args[1]->as_list();
    if (!list) return;
    auto path = cel_context_path(*args[0]);
    if (!path) return;
    for (const auto& element : list->elements) {
      if (auto type = element_type(*element)) add(constraints, *path, *type);
    }
    return;
  }
  std::optional<ContextScalarType> first;
  if (one_of(fn, kStringFunctions)) {
    first = ContextScalarType::String;
  } else if (one_of(fn, kAddressFunctions)) {
    first = ContextScalarType::IpAddress;
  } else if (one_of(fn, kTimeFunctions)) {
    first = ContextScalarType::Timestamp;
  }
  if (first) {
    if (auto path = cel_context_path(*args[0])) add(constraints, *path, *first);
  }
}

}  // namespace vesnar::expression::types
