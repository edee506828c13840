#include "lint/builtins/evaluation_context.h"

#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/builtins/list_members.h"
#include "platform/json/json.h"

namespace vesnar::lint::builtins::evaluation_context {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::SemanticTarget;
using diagnostics::VesnarRuleId;
using index::nodes::EvaluationContextNode;
using index::nodes::EvaluationContextSampleNode;
using Field = diagnostics::SemanticField::Kind;
namespace json = platform::json;

namespace {

constexpr std::string_view kListPrefix = "list=";

void append(engine::LintContext& context, std::vector<LintDiagnostic>& found) {
  context.diagnostics.insert(context.diagnostics.end(), std::make_move_iterator(found.begin()),
                             std::make_move_iterator(found.end()));
}

// The object member `key` of an object node, or null.
const json::Value* member(const json::Value& node, std::string_view key) {
  const auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

// ===========================================================================
// Context schemas (project stage)

// The "x-vesnar-ref" finding of one schema node, if any.
void lint_context_list_ref(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                           const EvaluationContextNode& context, const json::Value& node, const std::string& pointer) {
  const json::Value* ref = member(node, "x-vesnar-ref");
  if (ref == nullptr) return;
  std::string message;
  if (!ref->is_string()) {
    message = fmt::format("x-vesnar-ref in evaluation context schemas must target list=<id> at {}", pointer);
  } else {
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with(kListPrefix)) {
      message = fmt::format("{} at {}", "x-vesnar-ref in evaluation context schemas must target list=<id>", pointer);
    } else if (text.size() == kListPrefix.size()) {
      message = fmt::format("{} at {}", "x-vesnar-ref list id must not be empty", pointer);
    } else {
      const std::string_view list_id = std::string_view(text).substr(kListPrefix.size());
      if (index.lists.contains(list_id)) return;
      message = fmt::format("x-vesnar-ref references unknown list {} at {}", list_id, pointer);
    }
  }
  found.push_back(
      LintDiagnostic::vesnar(VesnarRuleId::EvaluationContextSchemaInvalid, LintStage::Project,
                             SemanticTarget(SemanticEntity::evaluation_context(context.id), Field::SchemaJson),
                             context.location, std::move(message)));
}

// Every schema node reached through "properties", "$defs", "definitions",
// "items" (one schema) and the combinators, in that order, depth first. The
// pointer keys are written unescaped: they only serve messages.
void lint_context_list_ref_shapes(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                                  const EvaluationContextNode& context, const json::Value& schema) {
  struct Visit {
    const json::Value* node;
    std::string pointer;
  };
  std::vector<Visit> stack;
  stack.push_back({&schema, "$"});
  std::vector<Visit> children;
  while (!stack.empty()) {
    Visit visit = std::move(stack.back());
    stack.pop_back();
    const json::Value& node = *visit.node;
    if (!node.is_object()) continue;
    lint_context_list_ref(found, index, context, node, visit.pointer);

    children.clear();
    for (const std::string_view keyword : {"properties", "$defs", "definitions"}) {
      const json::Value* entries = member(node, keyword);
      if (entries == nullptr || !entries->is_object()) continue;
      for (const auto& [key, sub] : entries->items()) {
        children.push_back({&sub, fmt::format("{}/{}/{}", visit.pointer, keyword, key)});
      }
    }
    if (const json::Value* items = member(node, "items")) children.push_back({items, visit.pointer + "/items"});
    for (const std::string_view keyword : {"allOf", "anyOf", "oneOf"}) {
      const json::Value* branches = member(node, keyword);
      if (branches == nullptr || !branches->is_array()) continue;
      for (std::size_t i = 0; i < branches->size(); ++i) {
        children.push_back({&(*branches)[i], fmt::format("{}/{}/{}", visit.pointer, keyword, i)});
      }
    }
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
}

// ===========================================================================
// Samples (value stage)

// The list-membership walk over one sample: a schema node applied to one
// place of the sample, with the local references it follows first, then
// the node's own list keyword, its properties, items and combinators.
class SampleListRefs {
 public:
  SampleListRefs(std::vector<LintDiagnostic>& found, list_members::ListMemberSets& lists,
                 const EvaluationContextSampleNode& sample, const json::Value& root_schema)
      : found_(found), lists_(lists), sample_(sample), root_(root_schema) {}

  void run(const json::Value& value) {
    stack_.push_back({Task::Apply, &root_, &value, "$", 0});
    while (!stack_.empty()) {
      Task task = std::move(stack_.back());
      stack_.pop_back();
      if (task.kind == Task::Apply) {
        apply(std::move(task));
      } else {
        check_list(*task.schema, *task.value, task.path);
      }
    }
  }

 private:
  struct Task {
    enum Kind { Apply, ListCheck };
    Kind kind;
    const json::Value* schema;
    const json::Value* value;
    std::string path;
    std::size_t refs;  // local "$ref"s followed on the way here
  };

  void apply(Task task) {
    const json::Value& schema = *task.schema;
    const json::Value& value = *task.value;
    if (!schema.is_object()) return;
    // A node applied to a place once is enough: it can only repeat its
    // findings, and it ends reference loops and shared definitions that
    // would otherwise be applied exponentially often.
    if (!applied_.emplace(&schema, &value).second) return;

    std::vector<Task> next;
    if (const json::Value* ref = resolve_local_ref(schema); ref != nullptr && task.refs < kMaxNestedSampleRefs) {
      next.push_back({Task::Apply, ref, &value, task.path, task.refs + 1});
    }
    next.push_back({Task::ListCheck, &schema, &value, task.path, task.refs});
    if (const json::Value* properties = member(schema, "properties");
        properties && properties->is_object() && value.is_object()) {
      for (const auto& [name, sub] : properties->items()) {
        if (const json::Value* field = member(value, name)) {
          next.push_back({Task::Apply, &sub, field, fmt::format("{}.{}", task.path, name), task.refs});
        }
      }
    }
    if (const json::Value* items = member(schema, "items"); items && value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        next.push_back({Task::Apply, items, &value[i], fmt::format("{}[{}]", task.path, i), task.refs});
      }
    }
    for (const std::string_view keyword : {"allOf", "anyOf", "oneOf"}) {
      const json::Value* branches = member(schema, keyword);
      if (branches == nullptr || !branches->is_array()) continue;
      for (const auto& branch : *branches) next.push_back({Task::Apply, &branch, &value, task.path, task.refs});
    }
    stack_.insert(stack_.end(), std::make_move_iterator(next.rbegin()), std::make_move_iterator(next.rend()));
  }

  // The target of a "$ref" of the form "#<JSON pointer>" in the root schema;
  // null for any other reference and for one that does not resolve.
  const json::Value* resolve_local_ref(const json::Value& schema) const {
    const json::Value* ref = member(schema, "$ref");
    if (ref == nullptr || !ref->is_string()) return nullptr;
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with('#')) return nullptr;
    return json::find_pointer(root_, std::string_view(text).substr(1));
  }

  void check_list(const json::Value& schema, const json::Value& value, const std::string& path) {
    const json::Value* ref = member(schema, "x-vesnar-ref");
    if (ref == nullptr || !ref->is_string()) return;
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with(kListPrefix)) return;
    if (!(value.is_null() || value.is_boolean() || value.is_number() || value.is_string())) return;
    const std::string_view list_id = std::string_view(text).substr(kListPrefix.size());
    const auto* members = lists_.members(list_id);
    if (members == nullptr || members->contains(value)) return;
    found_.push_back(
        LintDiagnostic::vesnar(VesnarRuleId::EvaluationContextSampleSchemaMismatch, LintStage::Value,
                               sample_.field_target(Field::EvaluationContextSample), sample_.location,
                               fmt::format("evaluation context sample {} field {} is not a member of list {}: {}",
                                           sample_.key, path, list_id, json::write_compact(value))));
  }

  std::vector<LintDiagnostic>& found_;
  list_members::ListMemberSets& lists_;
  const EvaluationContextSampleNode& sample_;
  const json::Value& root_;
  std::vector<Task> stack_;
  std::set<std::pair<const json::Value*, const json::Value*>> applied_;
};

}  // namespace

void lint_evaluation_context_schemas(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  for (const auto& [id, node] : context.index.evaluation_contexts) {
    if (node.schema_error) {
      found.push_back(LintDiagnostic::vesnar(
          VesnarRuleId::EvaluationContextSchemaInvalid, LintStage::Project,
          SemanticTarget(SemanticEntity::evaluation_context(node.id), Field::SchemaJson), node.location,
          fmt::format("evaluation context schema is invalid: {}", *node.schema_error)));
    }
    if (node.schema) lint_context_list_ref_shapes(found, context.index, node, *node.schema);
  }
  append(context, found);
}

void lint_evaluation_context_samples(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  list_members::ListMemberSets lists(context.index.lists);
  for (const auto& [context_id, samples] : context.index.evaluation_context_samples) {
    const auto owner = context.index.evaluation_contexts.find(context_id);
    const EvaluationContextNode* evaluation_context =
        owner == context.index.evaluation_contexts.end() ? nullptr : &owner->second;
    for (const auto& [key, sample] : samples) {
      if (!sample.value) continue;
      auto report = [&](VesnarRuleId rule, std::string message) {
        found.push_back(LintDiagnostic::vesnar(rule, LintStage::Value,
                                               sample.field_target(Field::EvaluationContextSample), sample.location,
                                               std::move(message)));
      };
      if (!sample.value->is_object()) {
        report(VesnarRuleId::EvaluationContextSampleShape,
               fmt::format("evaluation context sample {} must be a JSON object", sample.key));
        continue;
      }
      if (evaluation_context == nullptr) {
        report(VesnarRuleId::EvaluationContextSampleShape,
               fmt::format("evaluation context sample {} has no owning evaluation context: {}", sample.key,
                           sample.evaluation_context));
        continue;
      }
      if (!evaluation_context->validator) continue;
      if (const auto error = evaluation_context->validator->first_error(*sample.value)) {
        report(VesnarRuleId::EvaluationContextSampleSchemaMismatch,
               fmt::format("evaluation context sample {} does not match {} schema: {}", sample.key,
                           evaluation_context->id, error->display()));
      }
      if (evaluation_context->schema) {
        SampleListRefs(found, lists, sample, *evaluation_context->schema).run(*sample.value);
      }
    }
  }
  append(context, found);
}

}  // namespace vesnar::lint::builtins::evaluation_context
