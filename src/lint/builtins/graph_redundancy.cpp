// lint::builtins::graph: redundant [[resolve.rule]] tables, warnings for a
// rule whose condition text repeats an earlier one of its variable and for
// a rule whose value is the resolve default anyway.
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lint/builtins/graph.h"
#include "lint/builtins/variable.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::graph {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::RelatedLocation;
using diagnostics::SemanticEntity;
using diagnostics::SemanticField;
using diagnostics::SemanticTarget;
using diagnostics::VesnarRuleId;
using index::nodes::VariableNode;
using index::nodes::VariableRuleNode;
namespace json = platform::json;

namespace {

// The rules of a variable whose resolve table is present and whose "rule"
// key is a list (empty without the key); null otherwise.
const std::vector<VariableRuleNode>* rules_of(const VariableNode& variable) {
  const auto* resolve = variable.resolve.table();
  return resolve ? resolve->rules.rules() : nullptr;
}

LintDiagnostic rule_warning(VesnarRuleId rule, const VariableNode& variable, const VariableRuleNode& node,
                            SemanticField::Kind field, const DiagnosticLocation& location, std::string message,
                            RelatedLocation related) {
  LintDiagnostic diagnostic = LintDiagnostic::vesnar(
      rule, LintStage::Graph, SemanticTarget(SemanticEntity::rule(variable.id, node.index), SemanticField(field)),
      location, std::move(message));
  diagnostic.related.push_back(std::move(related));
  return diagnostic;
}

}  // namespace

void lint_shadowed_variable_rules(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  for (const auto& [id, variable] : context.index.variables) {
    const auto* rules = rules_of(variable);
    if (rules == nullptr) continue;
    // Condition text, byte for byte, to the first rule's "when" with it.
    std::map<std::string_view, const DiagnosticLocation*> first_by_text;
    for (const VariableRuleNode& rule : *rules) {
      if (rule.not_table || !rule.when) continue;
      const auto* when = rule.when->present_value();
      if (when == nullptr) continue;
      const std::string& text = when->value.source;
      const auto [first, inserted] = first_by_text.try_emplace(text, &when->location);
      if (inserted) continue;
      // A comment or string literal of the condition may hold controls and
      // bidi marks: the messages show them escaped, the model keeps them.
      const std::string shown = platform::text::escaped_for_message(text);
      found.push_back(rule_warning(VesnarRuleId::VariableRuleShadowed, variable, rule, SemanticField::Kind::VariableRuleWhen,
                                   when->location,
                                   fmt::format("rule is shadowed by an earlier rule with condition: {}", shown),
                                   RelatedLocation{*first->second, fmt::format("first rule using condition: {}", shown)}));
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

void lint_rules_selecting_default_value(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  for (const auto& [id, variable] : context.index.variables) {
    const auto* rules = rules_of(variable);
    if (rules == nullptr) continue;
    const auto* fallback = variable.resolve.table()->default_value.present_value();
    if (fallback == nullptr) continue;
    std::string fallback_text;  // written once, for the first match
    for (const VariableRuleNode& rule : *rules) {
      if (rule.not_table) continue;
      const auto* value = rule.value.present_value();
      // The package's JSON equality: 1 and 1.0 differ, key order does not matter.
      if (value == nullptr || !json::equal(value->value, fallback->value)) continue;
      if (fallback_text.empty()) fallback_text = variable::value_label(fallback->value);
      found.push_back(rule_warning(
          VesnarRuleId::VariableRuleSelectsDefaultValue, variable, rule, SemanticField::Kind::VariableRuleValue,
          value->location,
          fmt::format("rule selects the same value as the resolve default: {}", variable::value_label(value->value)),
          RelatedLocation{fallback->location, fmt::format("resolve default value: {}", fallback_text)}));
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::graph
