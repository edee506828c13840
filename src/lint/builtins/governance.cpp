/*
 * Checks the parsed governance node of a project against the semantic index and turns each problem
 * into a project-stage diagnostic. The entry point at the end builds a linter over the index and a
 * local list, runs it, and appends the list to the context. The run goes from misplaced keys to
 * blocks, from a block to its operation lists and policies, and from a policy to its field
 * patterns. A finding rarely stops the walk, so one block can yield several. The current block's
 * label is shared state that must be set before the policy checks run.
 */
#include "lint/builtins/governance.h"

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.h"
#include "source/governance.h"

namespace vesnar::lint::builtins::governance {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;
using index::nodes::GovernanceBlockNode;
using index::nodes::GovernancePolicyNode;
using index::nodes::ProjectField;
using index::nodes::StringList;

namespace {

using platform::text::escaped_for_message;

bool is_operation(std::string_view name) { return name == "add" || name == "update" || name == "delete"; }

bool is_field_list(std::string_view key) { return key == "allowed_fields" || key == "denied_fields"; }

// Whether any property name of the object matches the pattern. A pattern
// without "*" can only match itself, so it is looked up.
bool declares_matching_field(const platform::json::Value& properties, std::string_view pattern) {
  // With no star, "title" is one key lookup; only a pattern such as "pri*" pays for the scan over
  // all property names below.
  if (pattern.find('*') == std::string_view::npos) return properties.contains(pattern);
  for (const auto& [name, schema] : properties.items()) {
    if (::vesnar::source::governance::glob_match(pattern, name)) return true;
  }
  return false;
}

// Lives for one run and holds references only, so the index and the findings list must outlive it.
// The policy helpers read label_, so they may be called only from lint_block, which sets it.
class GovernanceLinter {
 public:
  GovernanceLinter(const index::SemanticIndex& index, std::vector<LintDiagnostic>& found)
      : index_(index), found_(found) {}

  void run(const index::nodes::GovernanceNode& governance) {
    for (const auto& key : governance.misplaced_keys) {
      shape(key.location,
            fmt::format("governance blocks are keyed [<kind>.<id>] with kind one of catalog, list, variable, "
                        "evaluation_context, or layer, or the top-level [defaults] block: {}",
                        escaped_for_message(key.value)));
    }
    for (const auto& block : governance.blocks) lint_block(block);
  }

 private:
  // Every finding has the same stage and entity, so the location and the message alone tell the
  // reader which block is meant.
  void report(VesnarRuleId rule, const DiagnosticLocation& location, std::string message) {
    found_.push_back(
        LintDiagnostic::vesnar(rule, LintStage::Project, SemanticEntity::governance(), location, std::move(message)));
  }
  void shape(const DiagnosticLocation& location, std::string message) {
    report(VesnarRuleId::GovernanceShape, location, std::move(message));
  }

  // A kind that matches none of the comparisons counts as declared, so a new kind with targets
  // needs its own line here or its unknown ids pass silently.
  bool declares_target(const GovernanceBlockNode& block) const {
    const std::string_view kind = block.kind;
    if (kind == "variable") return index_.variables.contains(block.id);
    if (kind == "list") return index_.lists.contains(block.id);
    if (kind == "layer") return index_.layers.contains(block.id);
    if (kind == "catalog") return index_.catalogs.contains(block.id);
    if (kind == "evaluation_context") return index_.evaluation_contexts.contains(block.id);
    return true;  // the defaults block has no target
  }

  // The valid operation names of the list, in order; each other name and an
  // invalid list are reported.
  std::vector<std::string_view> lint_operations(const std::optional<ProjectField<StringList>>& list,
                                                std::string_view key) {
    std::vector<std::string_view> valid;
    if (!list) return valid;
    const auto* names = list->present_value();
    // The key is there but holds no usable list. The empty result then means that nothing is
    // allowed, so a policy in the same block is reported as dead too.
    if (names == nullptr) {
      shape(list->location_ref(), fmt::format("governance {} must be an array of operation names", key));
      return valid;
    }
    for (const auto& name : names->value) {
      if (is_operation(name.value)) {
        // The result holds views of the names stored in the index, not copies, so it must not
        // outlive the block.
        valid.push_back(name.value);
      } else {
        shape(name.location, fmt::format("governance operations are add, update, and delete: {}",
                                         escaped_for_message(name.value)));
      }
    }
    return valid;
  }

  void lint_block(const GovernanceBlockNode& block) {
    // The block's key is the package's text; every message quotes it escaped.
    label_ = block.kind == "defaults" ? std::string("defaults") : escaped_for_message(block.kind + "." + block.id);
    for (const auto& key : block.extra_keys) {
      shape(key.location, fmt::format("governance block {} declares an unknown key: {}", label_,
                                      escaped_for_message(key.value)));
    }
    if (!declares_target(block)) {
      report(VesnarRuleId::GovernanceUnknownTarget, block.location,
             fmt::format("governance block names an unknown target: {}", label_));
    }
    const auto allowed = lint_operations(block.allowed_operations, "allowed_operations");
    // Called for its reports alone: the names returned are dropped, and a denied operation does
    // not change what allows() answers.
    lint_operations(block.denied_operations, "denied_operations");
    auto allows = [&allowed](std::string_view operation) {
      for (const std::string_view name : allowed) {
        if (name == operation) return true;
      }
      return false;
    };

    // Any update_policy, whatever it lists, rules out the unscoped-update report. A catalog block
    // with allowed_operations = ["update"] and no policy gets it; a variable block with the same
    // list does not.
    if (block.update_policy) {
      lint_policy(block, *block.update_policy, "update", allows("update"));
    } else if (allows("update") && block.kind == "catalog") {
      report(VesnarRuleId::GovernanceUnscopedUpdate, block.location,
             fmt::format("governance block {} grants update without allowed_fields", label_));
    }
    if (block.delete_policy) lint_policy(block, *block.delete_policy, "delete", allows("delete"));
  }

  void lint_policy(const GovernanceBlockNode& block, const GovernancePolicyNode& policy, std::string_view operation,
                   bool allowed) {
    // There is no return after this report, so the lists of a dead policy are still checked and
    // their own faults show up in the same run.
    if (!allowed) {
      shape(policy.location, fmt::format("governance block {} declares a {}_policy but does not allow {}; the policy "
                                         "is dead",
                                         label_, operation, operation));
    }
    // Pointers to the optionals avoid copying the lists. They are never null; whether a key was
    // written is tested on the optional behind them.
    const std::pair<std::string_view, const std::optional<ProjectField<StringList>>*> lists[] = {
        {"allowed_entries", &policy.allowed_entries},
        {"denied_entries", &policy.denied_entries},
        {"allowed_fields", &policy.allowed_fields},
        {"denied_fields", &policy.denied_fields},
    };
    for (const auto& [key, list] : lists) {
      if (!*list) continue;
      const auto* present = (*list)->present_value();
      if (present == nullptr) {
        shape((*list)->location_ref(),
              fmt::format("governance {}_policy {} must be an array of strings", operation, key));
        continue;
      }
      // Matches allowed_entries and allowed_fields. An empty denied list is accepted, since
      // denying nothing has only one reading.
      if (present->value.empty() && key.starts_with("allowed")) {
        shape(present->location,
              fmt::format("governance {}_policy {} is empty; \"listed nothing\" reads two ways, so name targets or "
                          "drop the list",
                          operation, key));
      }
      // Entry lists are done at this point; the checks below concern field lists only.
      if (!is_field_list(key)) continue;
      // The walk goes on after this report, so a catalog's delete_policy can also get a finding
      // for each field pattern its schema does not declare.
      if (operation == "delete") {
        shape(present->location, fmt::format("governance delete_policy has no field scope; {} does not apply", key));
      }
      if (block.kind == "catalog" && !block.id.empty()) lint_field_patterns(block, present->value, operation);
    }
  }

  // Field patterns are judged only against a catalog schema whose
  // "properties" is an object; anything less lets them pass.
  void lint_field_patterns(const GovernanceBlockNode& block, const StringList& patterns, std::string_view operation) {
    const auto catalog = index_.catalogs.find(block.id);
    // The tests run in this order because each one guards the next access. A missing catalog
    // returns quietly here, as lint_block has already reported the unknown target.
    if (catalog == index_.catalogs.end() || !catalog->second.schema || !catalog->second.schema->is_object()) return;
    const auto properties = catalog->second.schema->find("properties");
    if (properties == catalog->second.schema->end() || !properties->is_object()) return;
    for (const auto& pattern : patterns) {
      // With properties "title" and "price", the pattern "title" passes by lookup and "pri*" by
      // matching "price", while "cost" is reported at its own location.
      if (declares_matching_field(*properties, pattern.value)) continue;
      shape(pattern.location, fmt::format("governance {}_policy names a field the {} schema does not declare: {}",
                                          operation, label_, escaped_for_message(pattern.value)));
    }
  }

  const index::SemanticIndex& index_;
  std::vector<LintDiagnostic>& found_;
  std::string label_;  // of the block being linted, escaped for messages
};

}  // namespace

void lint_governance_shape(engine::LintContext& context) {
  // A project without a governance node gets no findings, and the dereference below relies on this
  // test.
  if (!context.index.governance) return;
  std::vector<LintDiagnostic> found;
  GovernanceLinter(context.index, found).run(*context.index.governance);
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::governance
