// The reference walk over a CEL syntax tree. Order of work per node:
// constraints, list membership, shadowing, classification, root issues,
// children; the first three may not stop the walk, the rest may.
#include "expression/references.h"

#include <algorithm>
#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace vesnar::expression {

std::string ExpressionRootIssue::describe() const {
  switch (kind) {
    case Kind::RetiredQualifierRoot:
      return "expression uses the retired qualifier root; qualifiers dissolved into bool variables, "
             "referenced as variables[\"<id>\"]";
    case Kind::UnknownEnvMember:
      return fmt::format("expression references unknown env member: env.{}", platform::text::escaped_for_message(text));
    case Kind::UnknownIdentifier:
      return fmt::format("expression references unknown identifier: {}", platform::text::escaped_for_message(text));
  }
  return {};
}

}  // namespace vesnar::expression

namespace vesnar::expression::references {

namespace cel = platform::cel;

std::string CelPath::joined() const {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('.');
    out += segments[i];
  }
  return out;
}

bool CelPath::hidden_by(const std::vector<std::string>& scope) const {
  return !rooted && std::find(scope.begin(), scope.end(), root) != scope.end();
}

std::optional<CelPath> cel_path(const cel::Expr& node) {
  if (const auto* ident = node.as_ident()) {
    if (ident->name.starts_with('.')) return CelPath{ident->name.substr(1), {}, true};
    return CelPath{ident->name, {}};
  }
  if (const auto* select = node.as_select()) {
    if (!select->operand) return std::nullopt;
    auto path = cel_path(*select->operand);
    if (!path) return std::nullopt;
    path->segments.push_back(select->field);
    return path;
  }
  if (const auto* call = node.as_call()) {
    if (call->function != cel::op::kIndex || call->target || call->args.size() != 2) return std::nullopt;
    const cel::Constant* key = call->args[1]->as_literal();
    if (!key || key->kind != cel::ConstantKind::String) return std::nullopt;
    auto path = cel_path(*call->args[0]);
    if (!path) return std::nullopt;
    path->segments.push_back(key->text);
    return path;
  }
  return std::nullopt;
}

namespace {

std::optional<CelReference> classify(const CelPath& path) {
  if (path.segments.empty()) return std::nullopt;
  const std::string& root = path.root;
  if (root == "context") return ContextPathRef{path.joined()};
  if (root == "entry") return EntryPathRef{path.joined()};
  if (root == "variables") return VariableRef{path.segments.front()};
  if (root == "lists") return ListRef{path.segments.front()};
  if (root == "env") {
    if (path.segments.size() == 1 && path.segments[0] == "now") return NowRef{};
    if (path.segments.size() == 2 && path.segments[0] == "resolving" && path.segments[1] == "variable") {
      return ResolvingVariableRef{};
    }
  }
  return std::nullopt;
}

// The root issue of a path with segments that did not classify.
std::optional<ExpressionRootIssue> root_issue(const CelPath& path) {
  const std::string& root = path.root;
  if (root == "env") {
    if (path.segments.size() == 2 && path.segments[0] == "qualifier") {
      return ExpressionRootIssue::retired_qualifier_root();
    }
    return ExpressionRootIssue::unknown_env_member(path.joined());
  }
  if (root == "qualifier") return ExpressionRootIssue::retired_qualifier_root();
  if (root == "context" || root == "entry" || root == "variables" || root == "lists") return std::nullopt;
  return ExpressionRootIssue::unknown_identifier(root);
}

}  // namespace

std::optional<CelReference> cel_reference(const cel::Expr& node) {
  auto path = cel_path(node);
  if (!path) return std::nullopt;
  return classify(*path);
}

std::vector<const cel::Expr*> cel_children(const cel::Expr& node) {
  std::vector<const cel::Expr*> out;
  auto push = [&](const cel::ExprPtr& child) {
    if (child) out.push_back(child.get());
  };
  switch (node.kind()) {
    case cel::ExprKind::Call: {
      const auto& call = *node.as_call();
      push(call.target);
      for (const auto& arg : call.args) push(arg);
      break;
    }
    case cel::ExprKind::Comprehension: {
      const auto& c = *node.as_comprehension();
      push(c.iter_range);
      push(c.accu_init);
      push(c.loop_condition);
      push(c.loop_step);
      push(c.result);
      break;
    }
    case cel::ExprKind::List:
      for (const auto& element : node.as_list()->elements) push(element);
      break;
    case cel::ExprKind::Map:
      for (const auto& entry : node.as_map()->entries) {
        push(entry.key);
        push(entry.value);
      }
      break;
    case cel::ExprKind::Select:
      push(node.as_select()->operand);
      break;
    case cel::ExprKind::Struct:
      for (const auto& field : node.as_struct()->fields) push(field.value);
      break;
    case cel::ExprKind::Ident:
    case cel::ExprKind::Literal:
      break;
  }
  return out;
}

void collect_cel(const cel::Expr& node, ExpressionReferences& refs, std::vector<std::string>& scope) {
  types::cel_constraints(node, refs.context_constraints);

  if (const auto* call = node.as_call(); call && call->function == cel::op::kIn && call->args.size() == 2) {
    if (auto path = types::cel_context_path(*call->args[0])) {
      if (auto ref = cel_reference(*call->args[1])) {
        if (const auto* list = std::get_if<ListRef>(&*ref)) refs.list_memberships[*path].insert(list->id);
      }
    }
  }

  if (auto path = cel_path(node)) {
    if (path->hidden_by(scope)) return;
    if (auto ref = classify(*path)) {
      std::visit(
          [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ContextPathRef>) {
              refs.context_paths.insert(std::move(r.path));
            } else if constexpr (std::is_same_v<R, EntryPathRef>) {
              refs.entry_paths.insert(std::move(r.path));
            } else if constexpr (std::is_same_v<R, VariableRef>) {
              refs.variable_ids.insert(std::move(r.id));
            } else if constexpr (std::is_same_v<R, ListRef>) {
              refs.list_ids.insert(std::move(r.id));
            } else if constexpr (std::is_same_v<R, ResolvingVariableRef>) {
              refs.reads_resolving_variable = true;
            }
          },
          *ref);
      return;
    }
    if (!path->segments.empty()) {
      if (auto issue = root_issue(*path)) {
        refs.root_issues.insert(std::move(*issue));
        return;
      }
    }
  }

  if (const auto* c = node.as_comprehension()) {
    if (c->iter_range) collect_cel(*c->iter_range, refs, scope);
    if (c->accu_init) collect_cel(*c->accu_init, refs, scope);
    const std::size_t mark = scope.size();
    scope.push_back(c->iter_var);
    if (!c->iter_var2.empty()) scope.push_back(c->iter_var2);
    scope.push_back(c->accu_var);
    if (c->loop_condition) collect_cel(*c->loop_condition, refs, scope);
    if (c->loop_step) collect_cel(*c->loop_step, refs, scope);
    if (c->result) collect_cel(*c->result, refs, scope);
    scope.resize(mark);
    return;
  }
  for (const cel::Expr* child : cel_children(node)) collect_cel(*child, refs, scope);
}

ExpressionReferences references_from_cel(const cel::Expr& root) {
  ExpressionReferences refs;
  std::vector<std::string> scope;
  collect_cel(root, refs, scope);
  return refs;
}

}  // namespace vesnar::expression::references
