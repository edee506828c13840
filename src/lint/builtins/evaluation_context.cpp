/*
 * Checks evaluation contexts in three stages: list references inside context schemas, samples
 * against their context's schema and lists, and the context paths that variable expressions read.
 * The lint functions near the end collect findings in a local vector and append them to the lint
 * context after their loop. Graph rules first derive from the diagnostics present at that moment
 * which variables to leave out, so their result depends on what ran earlier. ContextPathFacts
 * answers and caches path questions; SampleListRefs walks one sample beside its schema. Both point
 * into the index, which must not change meanwhile.
 */
#include "lint/builtins/evaluation_context.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/builtins/allocations.h"
#include "lint/builtins/list_members.h"
#include "lint/evaluation_context.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::evaluation_context {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::SemanticTarget;
using diagnostics::VesnarRuleId;
using expression::ContextScalarType;
using index::nodes::EvaluationContextNode;
using index::nodes::EvaluationContextSampleNode;
using index::nodes::VariableNode;
using platform::text::escaped_for_message;
using references::ReferenceSource;
using references::ReferenceTarget;
namespace compatibility = lint::evaluation_context;
using Field = diagnostics::SemanticField::Kind;
namespace json = platform::json;

namespace {

// The rest of the text after these five characters is the list id: "list=plans" names "plans", and
// a text of exactly this length has an empty id.
constexpr std::string_view kListPrefix = "list=";

// The object member `key` of an object node, or null.
const json::Value* member(const json::Value& node, std::string_view key) {
  // Callers have checked that `node` is an object before they ask; a null result means the key is
  // absent, not that its value is JSON null.
  const auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

// ===========================================================================
// Context schemas (project stage)

// The "x-vesnar-ref" finding of one schema node, if any.
void lint_context_list_ref(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                           const EvaluationContextNode& context, const json::Value& node, const std::string& pointer) {
  // A node yields at most one finding: the checks run from the value's type to the prefix, the
  // empty id and the unknown list, and the first that applies sets the message. A missing keyword
  // and a known list both leave early, before the push at the end.
  const json::Value* ref = member(node, "x-vesnar-ref");
  if (ref == nullptr) return;
  // The pointer contains property names as the schema's author wrote them, so it is escaped before
  // it enters a message.
  const std::string at = escaped_for_message(pointer);
  std::string message;
  if (!ref->is_string()) {
    message = fmt::format("x-vesnar-ref in evaluation context schemas must target list=<id> at {}", at);
  } else {
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with(kListPrefix)) {
      message = fmt::format("{} at {}", "x-vesnar-ref in evaluation context schemas must target list=<id>", at);
    } else if (text.size() == kListPrefix.size()) {
      message = fmt::format("{} at {}", "x-vesnar-ref list id must not be empty", at);
    } else {
      const std::string_view list_id = std::string_view(text).substr(kListPrefix.size());
      if (index.lists.contains(list_id)) return;
      message =
          fmt::format("x-vesnar-ref references unknown list {} at {}", escaped_for_message(list_id), at);
    }
  }
  // The location is that of the whole context, so the pointer in the message is what tells the
  // reader which schema node is meant.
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
  // `node` points into the schema document, which outlives the walk; `pointer` is owned because it
  // is put together anew for each child.
  struct Visit {
    const json::Value* node;
    std::string pointer;
  };
  // Pending nodes wait on this explicit stack instead of in recursive calls, so a deeply nested
  // schema does not deepen the native stack.
  std::vector<Visit> stack;
  stack.push_back({&schema, "$"});
  std::vector<Visit> children;
  while (!stack.empty()) {
    // The visit is moved out before the pop because its pointer text is still needed while its
    // children are built.
    Visit visit = std::move(stack.back());
    stack.pop_back();
    const json::Value& node = *visit.node;
    // Boolean schemas and an "items" written as an array are dropped here, since neither can hold
    // keywords of its own.
    if (!node.is_object()) continue;
    lint_context_list_ref(found, index, context, node, visit.pointer);

    children.clear();
    for (const std::string_view keyword : {"properties", "$defs", "definitions"}) {
      const json::Value* entries = member(node, keyword);
      if (entries == nullptr || !entries->is_object()) continue;
      for (const auto& [key, sub] : entries->items()) {
        // For property "plan" of the root this gives "$/properties/plan"; a branch of a combinator
        // carries its index instead, as in "$/allOf/0".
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
    // Children are gathered in reading order and pushed in reverse, because the stack hands out
    // its last element first. With children A and B the stack ends in B, A, so A and its whole
    // subtree are visited before B. Pushing them forwards would reverse the order of the findings.
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
}

// ===========================================================================
// Samples (value stage)

// The list-membership walk over one sample: a schema node applied to one
// place of the sample, with the local references it follows, the node's
// own list keyword, its properties, items and combinators.
class SampleListRefs {
 public:
  // The arguments are kept as references, so they must outlive the object. `lists` is shared by
  // the samples of a rule run, while the stacks and the set of applied pairs belong to this one
  // sample.
  SampleListRefs(std::vector<LintDiagnostic>& found, list_members::ListMemberSets& lists,
                 const EvaluationContextSampleNode& sample, const json::Value& root_schema)
      : found_(found), lists_(lists), sample_(sample), root_(root_schema) {}

  // The work waits on one stack per number of references followed, taken
  // in that order: every (schema node, place) pair is first met on a path
  // with the fewest references, so the cap never hides a node that a
  // shorter path reaches. The findings are the same as those of a walk
  // that follows each reference at once.
  void run(const json::Value& value) {
    // The walk starts with the root schema applied to the whole sample, at level 0 because no
    // reference has been followed yet.
    pending_[0].push_back({&root_, &value, "$"});
    // A task pushes work to its own level or to the next one, never to a lower one. A level that
    // has been emptied therefore stays empty, and one pass over the levels finishes the walk.
    for (std::size_t refs = 0; refs < pending_.size(); ++refs) {
      while (!pending_[refs].empty()) {
        // The task must be moved out first: `apply` pushes onto this same stack, which may
        // reallocate and would leave a reference to the element dangling.
        Task task = std::move(pending_[refs].back());
        pending_[refs].pop_back();
        apply(task, refs);
      }
    }
  }

 private:
  // Both pointers lead into documents that stay unchanged during the walk. The path, such as
  // "$.plans[2]", serves messages; the address in `value` is what identifies the place.
  struct Task {
    const json::Value* schema;
    const json::Value* value;
    std::string path;
  };

  // Applies one schema node to one value and queues what follows from it. `refs` is the number of
  // references followed so far, and also the level on which the children wait, since going into a
  // property, an item or a branch follows no reference.
  void apply(const Task& task, std::size_t refs) {
    const json::Value& schema = *task.schema;
    const json::Value& value = *task.value;
    if (!schema.is_object()) return;
    // A node applied to a place once is enough: it can only repeat its
    // findings, and it ends reference loops and shared definitions that
    // would otherwise be applied exponentially often.
    if (!applied_.emplace(&schema, &value).second) return;

    // The target goes one level up with the same value and path. The bound keeps `refs + 1` within
    // `pending_`, which has one more level than the number of references allowed. Keywords beside
    // the "$ref" are still applied below, so a node may have both a reference and a list of its
    // own.
    if (const json::Value* ref = resolve_local_ref(schema); ref != nullptr && refs < kMaxNestedSampleRefs) {
      pending_[refs + 1].push_back({ref, &value, task.path});
    }
    check_list(schema, value, task.path);
    // Gathered in reading order and pushed in reverse at the end, so that the first child is taken
    // first.
    std::vector<Task> next;
    // Goes through the properties the schema names and descends into those the sample has. An
    // absent field yields nothing here; whether it is required is for the validator to say.
    if (const json::Value* properties = member(schema, "properties");
        properties && properties->is_object() && value.is_object()) {
      for (const auto& [name, sub] : properties->items()) {
        if (const json::Value* field = member(value, name)) {
          next.push_back({&sub, field, fmt::format("{}.{}", task.path, name)});
        }
      }
    }
    // The one "items" schema is applied to each element: for two elements at "$.plans" it queues
    // "$.plans[0]" and "$.plans[1]". An "items" that is an array is queued as well, but `apply`
    // ignores it because it is not an object.
    if (const json::Value* items = member(schema, "items"); items && value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        next.push_back({items, &value[i], fmt::format("{}[{}]", task.path, i)});
      }
    }
    // A branch describes the same place as the node that holds it, so value and path are passed on
    // unchanged.
    for (const std::string_view keyword : {"allOf", "anyOf", "oneOf"}) {
      const json::Value* branches = member(schema, keyword);
      if (branches == nullptr || !branches->is_array()) continue;
      for (const auto& branch : *branches) next.push_back({&branch, &value, task.path});
    }
    auto& stack = pending_[refs];
    stack.insert(stack.end(), std::make_move_iterator(next.rbegin()), std::make_move_iterator(next.rend()));
  }

  // The target of a "$ref" of the form "#<JSON pointer>" in the root schema;
  // null for any other reference and for one that does not resolve.
  const json::Value* resolve_local_ref(const json::Value& schema) const {
    // A "$ref" of "#/$defs/plan" is looked up as the pointer "/$defs/plan" from the root schema,
    // not from the node that holds it. The null result makes `apply` pass over the reference
    // without a finding.
    const json::Value* ref = member(schema, "$ref");
    if (ref == nullptr || !ref->is_string()) return nullptr;
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with('#')) return nullptr;
    return json::find_pointer(root_, std::string_view(text).substr(1));
  }

  // Compares a scalar with the members of the list its schema node names. A keyword that is not a
  // string or lacks the prefix is passed over, because the schema rule has its own messages for
  // those mistakes. Objects and arrays are not compared with list members.
  void check_list(const json::Value& schema, const json::Value& value, const std::string& path) {
    const json::Value* ref = member(schema, "x-vesnar-ref");
    if (ref == nullptr || !ref->is_string()) return;
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with(kListPrefix)) return;
    if (!(value.is_null() || value.is_boolean() || value.is_number() || value.is_string())) return;
    const std::string_view list_id = std::string_view(text).substr(kListPrefix.size());
    const auto* members = lists_.members(list_id);
    // Null means there is no member set to compare with, which is not the same as an empty set:
    // against an empty set every scalar would be a finding.
    if (members == nullptr || members->contains(value)) return;
    found_.push_back(
        LintDiagnostic::vesnar(VesnarRuleId::EvaluationContextSampleSchemaMismatch, LintStage::Value,
                               sample_.field_target(Field::EvaluationContextSample), sample_.location,
                               fmt::format("evaluation context sample {} field {} is not a member of list {}: {}",
                                           escaped_for_message(sample_.key), escaped_for_message(path),
                                           escaped_for_message(list_id),
                                           escaped_for_message(json::write_compact(value)))));
  }

  std::vector<LintDiagnostic>& found_;
  list_members::ListMemberSets& lists_;
  const EvaluationContextSampleNode& sample_;
  const json::Value& root_;
  // Element n holds the tasks reached over exactly n references. Being a fixed array, it lets
  // `apply` push to the next level without moving the current one.
  std::array<std::vector<Task>, kMaxNestedSampleRefs + 1> pending_;
  // Pairs of schema node and sample value that were already applied, compared by address. That
  // identifies them because neither document is modified during the walk. Two equal values at
  // different places have different addresses, so each is still checked.
  std::set<std::pair<const json::Value*, const json::Value*>> applied_;
};

// ===========================================================================
// Context paths (graph stage)

// One expression of a variable as the context-path rules examine it. It
// points into the semantic index; the target is built only for a finding.
struct ExaminedExpression {
  std::string_view kind;  // "rule", "query" or "allocation": the message's first word
  const VariableNode* variable;
  std::optional<std::size_t> rule;  // the rule's index, for a rule condition
  const DiagnosticLocation* location;
  const expression::Expression* expression;

  // A condition is reported at its rule, anything else at the variable.
  // variables_with_existing_errors maps both kinds of target back to the variable id.
  SemanticTarget target() const {
    return rule ? SemanticEntity::rule(variable->id, *rule) : SemanticEntity::variable(variable->id);
  }
};

// The parsed rule conditions (at their [[resolve.rule]] tables), query
// filter and sort (at their values), then the allocation's unit and
// eligibility (at the resolve table), of a variable with a resolve table.
std::vector<ExaminedExpression> examined_expressions(const allocations::AllocationsById& allocations,
                                                     const VariableNode& variable) {
  // The order of the pushes below is the order in which a variable's findings appear.
  std::vector<ExaminedExpression> out;
  const auto* table = variable.resolve.table();
  if (table == nullptr) return out;
  if (const auto* rules = table->rules.rules()) {
    for (const auto& rule : *rules) {
      // Entries that are not tables and rules without a condition have no expression to examine. A
      // condition whose `value()` is null is left out as well, so what is pushed can be
      // dereferenced without a further test.
      if (rule.not_table || !rule.when) continue;
      if (const auto* when = rule.when->value()) {
        out.push_back({"rule", &variable, rule.index, &rule.location, when});
      }
    }
  }
  if (table->query) {
    for (const auto* key : {&table->query->filter, &table->query->sort}) {
      if (!key->has_value()) continue;
      if (const auto* present = (*key)->present_value()) {
        out.push_back({"query", &variable, std::nullopt, &present->location, &present->value});
      }
    }
  }
  // The layer's unit, then the allocation's eligibility: what
  // variable_allocation_expressions gives, without a search of every layer.
  const auto* allocation_id = table->assignments ? table->assignments->allocation.value() : nullptr;
  // The chain of null tests covers a variable without assignments, an allocation id that has no
  // value and an id that no layer defines; each simply adds no expression.
  if (const auto* allocation = allocation_id ? allocations.find(*allocation_id) : nullptr) {
    const auto* unit = allocation->layer->unit.value();
    const auto* eligibility = allocation->node->eligibility ? allocation->node->eligibility->value() : nullptr;
    for (const auto* expression : {unit, eligibility}) {
      if (expression != nullptr) {
        // The location is the variable's resolve table, not the place where the layer or
        // allocation states the expression. Two variables that use the same allocation thus each
        // get a finding at their own table.
        out.push_back({"allocation", &variable, std::nullopt, &table->location, expression});
      }
    }
  }
  return out;
}

// What the context schemas say about paths, worked out once per distinct
// path (and set of expected types) in a rule run, however many expressions
// read it.
class ContextPathFacts {
 public:
  // Collects the schemas once. A context whose schema is absent from the index cannot declare a
  // path or offer a matching type, so it takes no part in the answers.
  explicit ContextPathFacts(const index::SemanticIndex& index) : index_(index) {
    for (const auto& [id, node] : index.evaluation_contexts) {
      if (node.schema) schemas_.push_back(&*node.schema);
    }
  }

  // A path counts as declared as soon as one context's schema has the field; the others need not
  // agree. Without any parsed schema the answer is false for each path.
  bool declared(const std::string& path) {
    const auto known = declared_.find(path);
    if (known != declared_.end()) return known->second;
    bool found = false;
    for (const json::Value* schema : schemas_) {
      if (compatibility::context_schema_field(*schema, path) != nullptr) {
        found = true;
        break;
      }
    }
    // A negative answer is cached too, since it is the one that had to search through all the
    // schemas.
    declared_.emplace(path, found);
    return found;
  }

  // Gives the label of the expected types when the path is declared but never with a fitting type,
  // else an empty optional. The reference points into `labels_` and stays valid while this object
  // lives, because adding to a std::map does not move its other elements.
  const std::optional<std::string>& mismatch_label(std::string_view path, const std::set<ContextScalarType>& types) {
    auto by_path = labels_.find(path);
    // Looking up by view first means a string is built only for a new path. The types form a
    // second level: "user.plan" tested as a number and later as a string gives two entries under
    // one path.
    if (by_path == labels_.end()) by_path = labels_.emplace(std::string(path), LabelsByTypes{}).first;
    const auto known = by_path->second.find(types);
    if (known != by_path->second.end()) return known->second;
    return by_path->second.emplace(types, compute_label(path, types)).first->second;
  }

  // Turns each membership test into a type expectation: the member types of the lists a path is
  // tested against are joined into one set. Lists of "int" and "string" members together give
  // Number and String. An unknown list or member type adds nothing, and if the set stays empty
  // mismatch_label reports no mismatch.
  std::vector<std::pair<std::string, std::string>> list_mismatches(const expression::ExpressionReferences& refs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, list_ids] : refs.list_memberships) {
      std::set<ContextScalarType> types;
      for (const auto& list_id : list_ids) {
        const auto list = index_.lists.find(list_id);
        if (list == index_.lists.end()) continue;
        const std::string* member_type = list->second.member_type.value();
        if (member_type == nullptr) continue;
        // Both names map to Number, so the context side is not asked to tell integers from other
        // numbers.
        if (*member_type == "int" || *member_type == "number") {
          types.insert(ContextScalarType::Number);
        } else if (*member_type == "bool") {
          types.insert(ContextScalarType::Boolean);
        } else if (*member_type == "string") {
          types.insert(ContextScalarType::String);
        }
      }
      if (const auto& label = mismatch_label(path, types)) out.emplace_back(path, *label);
    }
    return out;
  }

 private:
  // A mismatch needs two things: some context declares the path, and none declares it with a
  // fitting type. If one schema lacks the path and another has it with a wrong type, the label is
  // given; if a third one fits, the result is empty.
  std::optional<std::string> compute_label(std::string_view path, const std::set<ContextScalarType>& types) const {
    if (types.empty()) return std::nullopt;
    bool declared_somewhere = false;
    for (const json::Value* schema : schemas_) {
      const auto fit = compatibility::context_path_type_fit(*schema, path, types);
      // One fitting context settles the matter, whatever the remaining schemas say.
      if (fit == compatibility::ContextPathTypeFit::Fits) return std::nullopt;
      if (fit != compatibility::ContextPathTypeFit::Undeclared) declared_somewhere = true;
    }
    // A path that no context declares is left to lint_undeclared_context_paths, so it is not
    // reported a second time as a type mismatch.
    if (!declared_somewhere) return std::nullopt;
    return compatibility::expected_type_label(types);
  }

  const index::SemanticIndex& index_;
  std::vector<const json::Value*> schemas_;  // the parsed ones, in context id order
  std::map<std::string, bool, std::less<>> declared_;
  using LabelsByTypes = std::map<std::set<ContextScalarType>, std::optional<std::string>>;
  std::map<std::string, LabelsByTypes, std::less<>> labels_;
};

LintDiagnostic graph_finding(VesnarRuleId rule, const ExaminedExpression& examined, std::string message) {
  return LintDiagnostic::vesnar(rule, LintStage::Graph, examined.target(), *examined.location, std::move(message));
}

// Runs `check` over the examined expressions of every variable that carries
// no error yet (computed now, so earlier rules of the stage count), and
// appends what it found.
template <typename Check>
void for_each_examined_expression(engine::LintContext& context, Check check) {
  // Taken before the loop, and the findings are appended after it, so an error found for one
  // expression does not stop the variable's other expressions from being checked in the same run.
  const auto skip = variables_with_existing_errors(context.diagnostics);
  // One object for the whole run lets the variables share its cached answers.
  ContextPathFacts facts(context.index);
  const allocations::AllocationsById allocations(context.index);
  std::vector<LintDiagnostic> found;
  for (const auto& [id, variable] : context.index.variables) {
    if (skip.contains(id)) continue;
    for (const auto& examined : examined_expressions(allocations, variable)) check(examined, facts, found);
  }
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace

void lint_evaluation_context_schemas(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  for (const auto& [id, node] : context.index.evaluation_contexts) {
    // The error and the parsed schema are tested independently: a node that has both gets the
    // error finding first and then those of its list references.
    if (node.schema_error) {
      found.push_back(LintDiagnostic::vesnar(
          VesnarRuleId::EvaluationContextSchemaInvalid, LintStage::Project,
          SemanticTarget(SemanticEntity::evaluation_context(node.id), Field::SchemaJson), node.location,
          fmt::format("evaluation context schema is invalid: {}", escaped_for_message(*node.schema_error))));
    }
    if (node.schema) lint_context_list_ref_shapes(found, context.index, node, *node.schema);
  }
  engine::append_diagnostics(context, std::move(found));
}

void lint_evaluation_context_samples(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  // Built once here and handed to the walk of each sample, rather than set up again for every one.
  list_members::ListMemberSets lists(context.index.lists);
  for (const auto& [context_id, samples] : context.index.evaluation_context_samples) {
    const auto owner = context.index.evaluation_contexts.find(context_id);
    const EvaluationContextNode* evaluation_context =
        owner == context.index.evaluation_contexts.end() ? nullptr : &owner->second;
    for (const auto& [key, sample] : samples) {
      // A sample without a value has nothing to compare, so it is left out without a finding from
      // this rule.
      if (!sample.value) continue;
      auto report = [&](VesnarRuleId rule, std::string message) {
        found.push_back(LintDiagnostic::vesnar(rule, LintStage::Value,
                                               sample.field_target(Field::EvaluationContextSample), sample.location,
                                               std::move(message)));
      };
      // The tests go from the sample itself to its owner and then to the owner's schema. A wrong
      // shape or a missing owner ends the checks for this sample, so it gets one finding instead
      // of several that follow from the same cause.
      if (!sample.value->is_object()) {
        report(VesnarRuleId::EvaluationContextSampleShape,
               fmt::format("evaluation context sample {} must be a JSON object", escaped_for_message(sample.key)));
        continue;
      }
      if (evaluation_context == nullptr) {
        report(VesnarRuleId::EvaluationContextSampleShape,
               fmt::format("evaluation context sample {} has no owning evaluation context: {}",
                           escaped_for_message(sample.key), escaped_for_message(sample.evaluation_context)));
        continue;
      }
      // Without a validator there is no verdict on the sample, and the list walk is left out too.
      if (!evaluation_context->validator) continue;
      // The validator contributes its first error only, and that does not end the checks: the list
      // walk still runs, so one sample can have a schema mismatch and list findings together.
      if (const auto error = evaluation_context->validator->first_error(*sample.value)) {
        report(VesnarRuleId::EvaluationContextSampleSchemaMismatch,
               fmt::format("evaluation context sample {} does not match {} schema: {}",
                           escaped_for_message(sample.key), escaped_for_message(evaluation_context->id),
                           escaped_for_message(error->display())));
      }
      if (evaluation_context->schema) {
        SampleListRefs(found, lists, sample, *evaluation_context->schema).run(*sample.value);
      }
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

// Collects the variables behind error diagnostics; lower severities do not count. An error at a
// variable, at one of its values or at one of its rules leads to the same id, so a broken rule of
// "limit" takes all of "limit" out of the graph rules. The transparent comparison lets callers
// look up a string view.
std::set<std::string, std::less<>> variables_with_existing_errors(const std::vector<LintDiagnostic>& diagnostics) {
  std::set<std::string, std::less<>> ids;
  for (const auto& diagnostic : diagnostics) {
    if (diagnostic.severity != diagnostics::Severity::Error) continue;
    const auto& entity = diagnostic.target.entity;
    if (const auto* variable = entity.get_if<SemanticEntity::Variable>()) {
      ids.insert(variable->id);
    } else if (const auto* value = entity.get_if<SemanticEntity::Value>()) {
      ids.insert(value->variable);
    } else if (const auto* rule = entity.get_if<SemanticEntity::Rule>()) {
      ids.insert(rule->variable);
    }
  }
  return ids;
}

// Reports per expression, not per path: if two rule conditions read the same undeclared path, each
// gets its own finding at its own rule.
void lint_undeclared_context_paths(engine::LintContext& context) {
  for_each_examined_expression(
      context, [](const ExaminedExpression& examined, ContextPathFacts& facts, std::vector<LintDiagnostic>& found) {
        for (const auto& path : examined.expression->references->context_paths) {
          if (facts.declared(path)) continue;
          found.push_back(
              graph_finding(VesnarRuleId::VariableRuleUndeclaredContextPath, examined,
                            fmt::format("{} references undeclared context path: context.{}", examined.kind,
                                        escaped_for_message(path))));
        }
      });
}

void lint_context_path_types(engine::LintContext& context) {
  for_each_examined_expression(
      context, [](const ExaminedExpression& examined, ContextPathFacts& facts, std::vector<LintDiagnostic>& found) {
        const auto& refs = *examined.expression->references;
        // First the types that the expression's own use of a path calls for, then those its list
        // tests imply. The two messages differ, and a path that fails both ways is reported both
        // times.
        for (const auto& [path, types] : refs.context_constraints) {
          if (const auto& label = facts.mismatch_label(path, types)) {
            found.push_back(graph_finding(
                VesnarRuleId::VariableRuleContextPathTypeMismatch, examined,
                fmt::format("{} uses context path context.{} as {}, which no evaluation context declares with a "
                            "matching type",
                            examined.kind, escaped_for_message(path), *label)));
          }
        }
        for (const auto& [path, label] : facts.list_mismatches(refs)) {
          found.push_back(graph_finding(
              VesnarRuleId::VariableRuleContextPathTypeMismatch, examined,
              fmt::format("{} tests context path context.{} against list members of type {}, which no evaluation "
                          "context declares with a matching type",
                          examined.kind, escaped_for_message(path), label)));
        }
      });
}

std::optional<std::string> type_mismatch_label(const engine::LintContext& context, std::string_view path,
                                               const std::set<ContextScalarType>& types) {
  // The result is returned by value because mismatch_label's reference points into the cache of
  // this temporary object. Each call collects the schemas again, so a loop is better served by one
  // shared ContextPathFacts.
  return ContextPathFacts(context.index).mismatch_label(path, types);
}

std::vector<std::pair<std::string, std::string>> list_membership_mismatches(
    const engine::LintContext& context, const expression::ExpressionReferences& references) {
  return ContextPathFacts(context.index).list_mismatches(references);
}

// Reports a variable whose rule conditions cannot be evaluated together because no evaluation
// context suits them all. The sets come from compatibility_for; this function decides for which
// variables an empty one is worth a finding.
void lint_evaluation_context_compatibility(engine::LintContext& context) {
  const auto compatible = compatibility::compatibility_for(context.index);
  const auto skip = variables_with_existing_errors(context.diagnostics);

  // The variables each variable's rule conditions read, grouped once.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> read_by_conditions;
  for (const auto& edge : context.references.edges) {
    if (edge.source.kind != ReferenceSource::Kind::RuleWhenVariable) continue;
    if (edge.target.kind != ReferenceTarget::Kind::Variable) continue;
    read_by_conditions[edge.source.variable].push_back(edge.target.first);
  }

  std::vector<LintDiagnostic> found;
  for (const auto& [id, variable] : context.index.variables) {
    if (skip.contains(id)) continue;
    if (const auto reads = read_by_conditions.find(id); reads != read_by_conditions.end()) {
      const auto& targets = reads->second;
      // An error in a variable that the conditions read could itself be the cause of a missing
      // shared context, so the reader is spared a follow-up finding. Only direct reads are looked
      // at: if "a" reads "b" and "b" reads a broken "c", then "b" is skipped here but "a" is not.
      if (std::any_of(targets.begin(), targets.end(), [&](std::string_view target) { return skip.contains(target); })) {
        continue;
      }
    }
    const auto* table = variable.resolve.table();
    const auto* rules = table != nullptr ? table->rules.rules() : nullptr;
    if (rules == nullptr) continue;
    // At least one parsed condition must read a context path or another variable. Conditions that
    // read neither ask nothing of a context, so a missing one is no conflict for them.
    const bool counts = std::any_of(rules->begin(), rules->end(), [](const index::nodes::VariableRuleNode& rule) {
      const auto* when = rule.when ? rule.when->value() : nullptr;
      return when != nullptr && (!when->references->context_paths.empty() || !when->references->variable_ids.empty());
    });
    if (!counts) continue;
    const auto contexts = compatible.contexts_by_variable.find(id);
    // A variable absent from the map is treated like one with an empty set: in both cases no
    // context is left.
    if (contexts == compatible.contexts_by_variable.end() || contexts->second.empty()) {
      found.push_back(LintDiagnostic::vesnar(VesnarRuleId::VariableEvaluationContextConflict, LintStage::Graph,
                                             SemanticEntity::variable(id), variable.location,
                                             fmt::format("variable {} has no evaluation context shared by all rule "
                                                         "conditions",
                                                         escaped_for_message(id))));
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::evaluation_context
