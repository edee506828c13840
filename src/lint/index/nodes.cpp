// lint::index::nodes: the node operations and the two pure parsers of type
// texts and bucket ranges.
#include "lint/index/nodes.h"

#include <cstdint>

#include "platform/text/white_space.h"

namespace vesnar::lint::index::nodes {

namespace {

using platform::text::trim_white_space;

constexpr std::string_view kArrayOpen = "array<";

// One bucket number: an optional "+" and one or more ASCII digits whose value
// fits 32 bits unsigned (leading zeros allowed).
std::optional<std::uint32_t> read_bucket_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// VariableTypeKind

VariableTypeKind::Array::Array(VariableTypeKind element_kind)
    : element(std::make_unique<VariableTypeKind>(std::move(element_kind))) {}

VariableTypeKind::Array::Array(const Array& other)
    : element(other.element ? std::make_unique<VariableTypeKind>(*other.element) : nullptr) {}

VariableTypeKind::Array& VariableTypeKind::Array::operator=(const Array& other) {
  if (this != &other) {
    element = other.element ? std::make_unique<VariableTypeKind>(*other.element) : nullptr;
  }
  return *this;
}

VariableTypeKind::Array::~Array() = default;

bool operator==(const VariableTypeKind::Array& a, const VariableTypeKind::Array& b) {
  if (!a.element || !b.element) return !a.element && !b.element;
  return *a.element == *b.element;
}

const VariableTypeKind& VariableTypeKind::innermost() const noexcept {
  const VariableTypeKind* kind = this;
  while (const auto* array = kind->as_array()) {
    if (!array->element) break;
    kind = array->element.get();
  }
  return *kind;
}

std::size_t VariableTypeKind::array_depth() const noexcept {
  std::size_t depth = 0;
  const VariableTypeKind* kind = this;
  while (const auto* array = kind->as_array()) {
    if (!array->element) break;
    ++depth;
    kind = array->element.get();
  }
  return depth;
}

std::optional<VariableTypeKind> parse_variable_type(std::string_view text) {
  // Peel the array wrappers iteratively: a hostile text may nest thousands.
  std::string_view rest = trim_white_space(text);
  std::size_t depth = 0;
  while (rest.size() >= kArrayOpen.size() + 1 && rest.starts_with(kArrayOpen) && rest.ends_with('>')) {
    if (++depth > kMaxArrayTypeDepth) return std::nullopt;
    rest = trim_white_space(rest.substr(kArrayOpen.size(), rest.size() - kArrayOpen.size() - 1));
  }

  VariableTypeKind kind;
  const std::size_t equals = rest.find('=');
  const std::string_view prefix = equals == std::string_view::npos ? rest : rest.substr(0, equals);
  if (equals != std::string_view::npos && (prefix == "catalog" || prefix == "list")) {
    const std::string_view id = rest.substr(equals + 1);
    if (id.empty()) return std::nullopt;
    kind = prefix == "catalog" ? VariableTypeKind::catalog(std::string(id)) : VariableTypeKind::list(std::string(id));
  } else {
    kind = VariableTypeKind::primitive(std::string(rest));
  }
  for (std::size_t i = 0; i < depth; ++i) kind = VariableTypeKind::array(std::move(kind));
  return kind;
}

std::optional<BucketRange> parse_arm_buckets(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t dash = trimmed.find('-');
  if (dash == std::string_view::npos) {
    const auto bucket = read_bucket_number(trimmed);
    if (!bucket) return std::nullopt;
    return BucketRange{*bucket, *bucket};
  }
  const auto first = read_bucket_number(trim_white_space(trimmed.substr(0, dash)));
  const auto last = read_bucket_number(trim_white_space(trimmed.substr(dash + 1)));
  if (!first || !last || *first > *last) return std::nullopt;
  return BucketRange{*first, *last};
}

// ---------------------------------------------------------------------------
// Node operations

const DiagnosticLocation& TypeSourceNode::location() const noexcept {
  return std::visit(
      [](const auto& form) -> const DiagnosticLocation& {
        if constexpr (requires { form.text; }) {
          return form.text.location;
        } else {
          return form.location;
        }
      },
      value);
}

DiagnosticLocation ResolveNode::location() const {
  return std::visit([](const auto& form) { return form.location; }, value);
}

diagnostics::SemanticTarget VariableNode::field_target(diagnostics::SemanticField field) const {
  return diagnostics::SemanticTarget(diagnostics::SemanticEntity::variable(id), std::move(field));
}

diagnostics::SemanticTarget EvaluationContextSampleNode::field_target(diagnostics::SemanticField field) const {
  return diagnostics::SemanticTarget(diagnostics::SemanticEntity::evaluation_context_sample(evaluation_context, key),
                                     std::move(field));
}

std::optional<Spanned<VariableTypeKind>> variable_type_kind(const TypeSourceNode& type_source) {
  if (const auto* type = type_source.get_if<TypeSourceNode::Type>()) {
    auto kind = parse_variable_type(type->text.value);
    if (!kind) return std::nullopt;
    return Spanned<VariableTypeKind>{std::move(*kind), type->text.location};
  }
  if (const auto* catalog = type_source.get_if<TypeSourceNode::Catalog>()) {
    return Spanned<VariableTypeKind>{VariableTypeKind::catalog(catalog->text.value), catalog->text.location};
  }
  return std::nullopt;
}

}  // namespace vesnar::lint::index::nodes
