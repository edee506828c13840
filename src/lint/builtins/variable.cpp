/*
 * Checks variables in four passes over a LintContext, each of which gathers its findings in a
 * local vector and hands them to append_diagnostics once, at its end. The shape pass judges the
 * declaration and resolve block, the expression pass the roots and patterns of rule and query
 * expressions, the reference pass the edges that found no target, and the value pass the literals
 * against the declared type. No pass reads another's findings: each tests again whether a node is
 * present and skips a malformed one, which the shape pass reports. A new check therefore belongs
 * to one pass only, or the same mistake is reported twice.
 */
#include "lint/builtins/variable.h"

#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "address/address.h"
#include "expression/pattern_refusal.h"
#include "lint/builtins/list_members.h"
#include "platform/hash/keyed_hash.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::variable {

using allocations::AllocationsById;
using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::SemanticTarget;
using diagnostics::VesnarRuleId;
using index::nodes::AssignmentsNode;
using index::nodes::QueryNode;
using index::nodes::ResolveNode;
using index::nodes::TypeSourceNode;
using index::nodes::VariableNode;
using index::nodes::VariableTypeKind;
using references::ReferenceSource;
using references::ReferenceTarget;
using Field = diagnostics::SemanticField::Kind;
namespace json = platform::json;
using platform::text::escaped_for_message;

namespace {

// Without a field the target is the rule as a whole, as for an entry that is not a table. With
// index 2 and VariableRuleWhen it is the when of rule 2. The index comes from the rule node, so it
// stays right when a caller skips entries.
SemanticTarget rule_target(const VariableNode& variable, std::size_t index, std::optional<Field> field) {
  std::optional<diagnostics::SemanticField> semantic_field;
  if (field) semantic_field = *field;
  return SemanticTarget(SemanticEntity::rule(variable.id, index), std::move(semantic_field));
}

// ===========================================================================
// Declarations and resolve blocks (project stage)

constexpr std::string_view kQueryRulesMessage = "method = \"query\" must not declare [[resolve.rule]] tables";
// Used twice in query_method: when the block has no query parameters at all, and when it has some
// but no usable from.
constexpr std::string_view kQueryFromMessage = "method = \"query\" must declare from = \"<catalog-id>\"";
constexpr std::string_view kAllocationRulesMessage = "method = \"allocation\" must not declare [[resolve.rule]] tables";
// Used twice in allocation_method: when there are no allocation parameters at all, and when there
// are some but no usable allocation id.
constexpr std::string_view kAllocationIdMessage =
    "method = \"allocation\" must declare allocation = \"<allocation-id>\"";

// Judges the resolve block of one variable. It keeps references only, so the index, the allocation
// lookup and the variable must outlive it; lint_resolve_shape builds and runs it in a single
// statement.
class ResolveShape {
 public:
  ResolveShape(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
               const AllocationsById& allocations, const VariableNode& variable)
      : found_(found), index_(index), allocations_(allocations), variable_(variable) {}

  // Settles whether a table exists, then which method applies, and then runs that method's own
  // checks. The first two questions end the run when they fail, because the later steps read what
  // they establish.
  void run() {
    const ResolveNode& resolve = variable_.resolve;
    if (resolve.is_missing()) {
      report(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolve, resolve.location(),
             "variable must contain [resolve]");
      return;
    }
    if (resolve.is_invalid()) {
      report(VesnarRuleId::VariableResolveShape, Field::VariableResolve, resolve.location(), "resolve must be a table");
      return;
    }
    // The missing and invalid states have returned above, so table() can be dereferenced here.
    // Keep those two tests first.
    const ResolveNode::Present& table = *resolve.table();
    // An absent method means "rules", so a [resolve] holding nothing but a default goes through
    // rules_method.
    const std::string_view method = table.method ? std::string_view(table.method->value) : "rules";
    // This can hold only when a method was written, since the fallback is one of the accepted
    // names. That is why table.method is dereferenced below without a test.
    if (method != "rules" && method != "query" && method != "allocation") {
      report(VesnarRuleId::VariableResolveShape, Field::VariableResolve, table.method->location,
             "resolve method must be \"rules\", \"query\", or \"allocation\"");
      return;
    }
    // Parameters of another method are reported at the table but do not stop the run. A "rules"
    // block with a stray limit gets this finding and is then still checked by rules_method.
    if (method != "query" && table.query) {
      report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, table.location,
             "query parameters (from, filter, sort, order, limit) are only valid with method = \"query\"");
    }
    if (method != "allocation" && table.assignments) {
      report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, table.location,
             "allocation parameters (allocation, [[resolve.assign]]) are only valid with method = \"allocation\"");
    }
    if (method == "rules") {
      rules_method(table);
    } else if (method == "query") {
      query_method(table);
    } else {
      allocation_method(table);
    }
  }

 private:
  // For findings on a field of the variable itself. Those on a single rule go through report_to
  // with a rule_target instead.
  void report(VesnarRuleId rule, Field field, const DiagnosticLocation& location, std::string_view message) {
    report_to(variable_.field_target(field), rule, location, std::string(message));
  }
  // Both reporting paths end here, which fixes the stage of each finding of this class to Project.
  void report_to(SemanticTarget target, VesnarRuleId rule, const DiagnosticLocation& location, std::string message) {
    found_.push_back(LintDiagnostic::vesnar(rule, LintStage::Project, std::move(target), location, std::move(message)));
  }

  // The default and the rules are judged independently, so a block lacking a default still has
  // each rule checked.
  void rules_method(const ResolveNode::Present& table) {
    if (!table.default_value.is_present()) {
      report(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolveDefault,
             table.default_value.location_ref(), "resolve must reference a default value");
    }
    // The rules node holds either an invalid value or a list. Returning here is what allows
    // rules.rules() to be dereferenced in the loop below.
    if (const auto* invalid = table.rules.invalid()) {
      report(VesnarRuleId::VariableRuleShape, Field::VariableResolve, invalid->location,
             "rule must use [[resolve.rule]] tables");
      return;
    }
    for (const auto& rule : *table.rules.rules()) {
      // Reports against this one rule: a field of it, or the whole rule for nullopt. The rule id
      // is the same for all these findings, so only the place and the text vary.
      auto shape = [&](std::optional<Field> field, const DiagnosticLocation& location, std::string message) {
        report_to(rule_target(variable_, rule.index, field), VesnarRuleId::VariableRuleShape, location,
                  std::move(message));
      };
      // An entry that is no table has no when or value to judge, so it gets this one finding and
      // the loop moves on.
      if (rule.not_table) {
        shape(std::nullopt, rule.location, "rule must be a table");
        continue;
      }
      // Three states matter here: when is absent, present but invalid, or usable. An absent one
      // gives one finding at the rule; an invalid one gives a finding at the expression and
      // another at the rule.
      const bool when_invalid = rule.when && rule.when->is_invalid();
      if (when_invalid) shape(Field::VariableRuleWhen, rule.when->location_ref(), "rule when expression is invalid");
      if (!rule.when || when_invalid) shape(Field::VariableRuleWhen, rule.location, "rule must declare when");
      if (!rule.value.is_present()) {
        shape(Field::VariableRuleValue, rule.value.location_ref(), "rule must reference a value");
      }
    }
  }

  // One finding at most for rules under a method that takes none: at the
  // first rule, or at a "rule" value that is no array.
  void rules_not_allowed(const ResolveNode::Present& table, VesnarRuleId rule, std::string_view message) {
    // An empty rule list matches neither branch and passes. With three rules only the first is
    // reported, since the mistake is the method and not the single rules.
    if (const auto* invalid = table.rules.invalid()) {
      report(rule, Field::VariableResolve, invalid->location, message);
    } else if (const auto* rules = table.rules.rules(); rules && !rules->empty()) {
      report(rule, Field::VariableResolve, rules->front().location, message);
    }
  }

  // Compares the catalog in the type with the catalog in from, then checks the optional parameters
  // one by one. Apart from a block without query parameters, no finding stops the later checks.
  void query_method(const ResolveNode::Present& table) {
    rules_not_allowed(table, VesnarRuleId::VariableQueryShape, kQueryRulesMessage);

    // The catalog the type names, directly or as the element of one array.
    const std::string* type_catalog = nullptr;
    // Must stay alive to the end of the function, because type_catalog borrows a string from it.
    // It is empty when the type cannot be read; type_catalog then stays null and the finding falls
    // on the type source's own location.
    const auto kind = index::nodes::variable_type_kind(variable_.type_source);
    if (kind) {
      // Exactly one array level is unwrapped. array<catalog=regions> yields regions, while
      // array<array<catalog=regions>> leaves an array as the element, so as_catalog() gives null
      // and the type is reported.
      const VariableTypeKind* element = &kind->value;
      if (const auto* array = element->as_array()) element = array->element.get();
      if (const auto* catalog = element->as_catalog()) type_catalog = &catalog->id;
    }
    // No return here: from is still checked for existence. The null type_catalog merely switches
    // off the comparison of the two names further down.
    if (type_catalog == nullptr) {
      report(VesnarRuleId::VariableQueryShape, Field::VariableType,
             kind ? kind->location : variable_.type_source.location(),
             "method = \"query\" requires a catalog=<id> or array<catalog=<id>> type");
    }

    // All checks below read the query node, so this is the one place where the method stops early.
    if (!table.query) {
      report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, table.location, kQueryFromMessage);
      return;
    }
    const QueryNode& query = *table.query;
    // Existence is tested before agreement, so one wrong from gives one finding. With type
    // catalog=regions and from = "zones", an undeclared zones is an unknown catalog, and a
    // declared zones is a mismatch with regions.
    if (const auto* from = query.from.present_value()) {
      if (!index_.catalogs.contains(from->value)) {
        report(VesnarRuleId::VariableUnknownCatalog, Field::VariableResolve, from->location,
               fmt::format("query from references unknown catalog: {}", escaped_for_message(from->value)));
      } else if (type_catalog != nullptr && *type_catalog != from->value) {
        report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, from->location,
               fmt::format("query from ({}) must match the variable's catalog type ({})",
                           escaped_for_message(from->value), escaped_for_message(*type_catalog)));
      }
    } else {
      report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, query.from.location_ref(), kQueryFromMessage);
    }

    // The filter is optional: an absent one passes, and only one that is written but not readable
    // as an expression is reported. Sort follows the same rule. What a readable expression refers
    // to is left to lint_variable_expression_roots.
    if (query.filter && query.filter->is_invalid()) {
      report(VesnarRuleId::VariableQueryShape, Field::VariableQueryFilter, query.filter->location_ref(),
             "query filter must be a CEL expression string");
    }
    if (query.sort && query.sort->is_invalid()) {
      report(VesnarRuleId::VariableQueryShape, Field::VariableQuerySort, query.sort->location_ref(),
             "query sort must be a CEL expression string");
    }
    if (query.order) {
      const std::string* order = query.order->value();
      // A sort that is written but invalid does not count. With order = "asc" and a malformed
      // sort, both the sort and the order are reported.
      const bool has_sort = query.sort && query.sort->is_present();
      // Null means that order was written but holds no usable string, so there is no word to quote
      // in the message.
      if (order == nullptr) {
        report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, query.order->location_ref(),
               "query order must be asc or desc");
      } else if (*order == "asc" || *order == "desc") {
        // An order has nothing to act on without a sort. The test sits inside the branch for valid
        // words, so an unknown word gets only the finding about the word.
        if (!has_sort) {
          report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, query.order->location_ref(),
                 "query order requires a sort expression");
        }
      } else {
        report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, query.order->location_ref(),
               fmt::format("query order must be asc or desc, not {}", escaped_for_message(*order)));
      }
    }
    if (query.limit) {
      const std::int64_t* limit = query.limit->value();
      // Null covers a limit that is not a usable integer. Of the integers, 0 and -1 fail and 1 is
      // the smallest accepted; an absent limit is never reported.
      if (limit == nullptr || *limit < 1) {
        report(VesnarRuleId::VariableQueryShape, Field::VariableResolve, query.limit->location_ref(),
               "query limit must be a positive integer");
      }
    }
  }

  // Compares the assigned arms with the declared ones in both directions. If the allocation
  // declares a and b and the block assigns a, a and c, the findings are: a assigned twice, c not
  // declared, and b missing.
  void allocation_method(const ResolveNode::Present& table) {
    rules_not_allowed(table, VesnarRuleId::VariableAllocationShape, kAllocationRulesMessage);
    if (!table.default_value.is_present()) {
      report(VesnarRuleId::VariableResolveMissingDefault, Field::VariableResolveDefault,
             table.default_value.location_ref(), "method = \"allocation\" must declare a default for units in no arm");
    }
    // Without allocation parameters there is neither an id nor an assign list to look at, so the
    // missing id is the last finding.
    if (!table.assignments) {
      report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, table.location, kAllocationIdMessage);
      return;
    }
    const AssignmentsNode& assignments = *table.assignments;

    // Stays null when the id is absent, unusable or unknown. The comparisons with declared arms
    // are then skipped, so one bad id does not bring a finding for each arm; repeated arms and
    // missing values are still reported.
    const AllocationsById::Allocation* allocation = nullptr;
    if (const auto* id = assignments.allocation.present_value()) {
      allocation = allocations_.find(id->value);
      if (allocation == nullptr) {
        report(VesnarRuleId::VariableUnknownAllocation, Field::VariableAllocation, id->location,
               fmt::format("variable references unknown allocation: {}", escaped_for_message(id->value)));
      }
    } else {
      report(VesnarRuleId::VariableAllocationShape, Field::VariableAllocation, assignments.allocation.location_ref(),
             kAllocationIdMessage);
    }

    // Does not return: the loop below still runs over whatever entries the node holds, and the
    // comparison with the declared arms follows.
    if (assignments.assign_invalid) {
      report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, table.location,
             "assign must use [[resolve.assign]] tables");
    }

    // The views point at strings owned by the assign nodes, which outlive this call, so no name is
    // copied.
    std::unordered_set<std::string_view, platform::hash::TextHash> seen;
    for (const auto& assign : assignments.assign) {
      // Such an entry adds nothing to `seen`, so the arm it was meant for can also show up as
      // missing in the last loop.
      if (assign.not_table) {
        report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, assign.location,
               "assign must be a table");
        continue;
      }
      if (const auto* arm = assign.arm.present_value()) {
        // insert() gives false for a name already in the set, so the first assignment passes and
        // each later one is reported at its own location.
        if (!seen.insert(arm->value).second) {
          report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, arm->location,
                 fmt::format("arm is assigned more than once: {}", escaped_for_message(arm->value)));
        }
        // Runs for repeated names too. An undeclared arm assigned twice gives one finding for the
        // repetition and two for the unknown name.
        if (allocation != nullptr && !allocation->arm_names.contains(arm->value)) {
          report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, arm->location,
                 fmt::format("assign names an arm the allocation does not declare: {}",
                             escaped_for_message(arm->value)));
        }
      } else {
        report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, assign.arm.location_ref(),
               "assign must declare arm");
      }
      // Independent of the arm test above, so an entry with neither arm nor value gets two
      // findings.
      if (!assign.value.is_present()) {
        report(VesnarRuleId::VariableAllocationShape, Field::VariableAssignValue, assign.value.location_ref(),
               "assign must declare a value");
      }
    }

    // Must come after the assign loop, since only then does `seen` hold each assigned name. The
    // findings go to the table because a missing entry has no location of its own.
    if (allocation != nullptr) {
      for (const auto& arm : allocation->node->arms) {
        const auto* name = arm.name.value();
        // A declared arm whose own name cannot be read is passed over, as there is no name to look
        // for.
        if (name != nullptr && !seen.contains(*name)) {
          report(VesnarRuleId::VariableAllocationShape, Field::VariableResolve, table.location,
                 fmt::format("assign is missing for arm: {}", escaped_for_message(*name)));
        }
      }
    }
  }

  // Findings are only appended, never reordered, so they keep the order in which the checks run.
  std::vector<LintDiagnostic>& found_;
  const index::SemanticIndex& index_;
  const AllocationsById& allocations_;
  const VariableNode& variable_;
};

// Checks the schema version, the type source and the [values] table independently, so a variable
// can get one finding from each.
void lint_declaration(std::vector<LintDiagnostic>& found, const VariableNode& variable) {
  auto report = [&](VesnarRuleId rule, Field field, const DiagnosticLocation& location, std::string message) {
    found.push_back(
        LintDiagnostic::vesnar(rule, LintStage::Project, variable.field_target(field), location, std::move(message)));
  };

  // A null pointer stands for a version that is absent or not a usable integer. It shares the
  // finding with a wrong number such as 2.
  const std::int64_t* version = variable.schema_version.value();
  if (version == nullptr || *version != 1) {
    report(VesnarRuleId::VariableSchemaVersion, Field::SchemaVersion, variable.schema_version.location_ref(),
           "variable must declare schema_version = 1");
  }

  // Only the form of the type source is judged here, not the type it names. A misspelt type name
  // written as a string passes this function and is reported by lint_primitive_type in the value
  // stage.
  const TypeSourceNode& type = variable.type_source;
  if (type.get_if<TypeSourceNode::Schema>()) {
    report(VesnarRuleId::VariableTypeSource, Field::VariableSchema, type.location(),
           "variable schemas are no longer supported; declare type instead");
  } else if (type.get_if<TypeSourceNode::Missing>() || type.get_if<TypeSourceNode::Conflict>()) {
    report(VesnarRuleId::VariableTypeSource, Field::VariableType, type.location(), "variable must declare type");
  } else if (type.get_if<TypeSourceNode::Invalid>()) {
    report(VesnarRuleId::VariableTypeSource, Field::VariableType, type.location(), "variable type must be a string");
  }

  // A node with no entries that is not marked invalid passes. Otherwise there is one finding for
  // the whole table, however many entries it has.
  if (variable.values.invalid || !variable.values.entries.empty()) {
    report(VesnarRuleId::VariableValuesDisallowed, Field::VariableValues, variable.values.location,
           "variables must not contain [values]; put literal values directly under [resolve]");
  }
}

// ===========================================================================
// Expression roots (project stage)

// `shape` is the rule of the expression's field, for a literal pattern
// past what the package's patterns may cost.
void lint_expression_roots(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                           const SemanticTarget& target, VesnarRuleId shape,
                           const index::nodes::Spanned<expression::Expression>& expression) {
  // Findings share the target and the location of the whole expression, so the message has to name
  // the offending part.
  auto report = [&](VesnarRuleId rule, std::string message) {
    found.push_back(LintDiagnostic::vesnar(rule, LintStage::Project, target, expression.location, std::move(message)));
  };
  // An empty refusal means the patterns are accepted. A refusal does not end the function, so the
  // references of the same expression are still checked.
  if (const auto refusal = expression::eval::pattern_refusal(expression.value.program); !refusal.empty()) {
    report(shape, std::string(refusal));
  }
  // The references are dereferenced without a test, so an expression passed to this function must
  // carry them.
  const auto& refs = *expression.value.references;
  for (const auto& issue : refs.root_issues) report(VesnarRuleId::VariableRuleInvalidReference, issue.describe());
  // Checks only that each list is declared in the index; the list's contents play no part here.
  for (const auto& list : refs.list_ids) {
    if (!index.lists.contains(list)) {
      report(VesnarRuleId::ExpressionUnknownList,
             fmt::format("expression references unknown list: {}", escaped_for_message(list)));
    }
  }
  if (refs.reads_resolving_variable) {
    report(VesnarRuleId::VariableRuleInvalidReference, "env.resolving is only available in [[trace]] policies");
  }
}

// ===========================================================================
// Values (value stage)

bool fits(PrimitiveKind kind, const json::Value& value) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point here when a kind is added. Array asks only for an array and does not look at its items.
  switch (kind) {
    case PrimitiveKind::Bool:
      return value.is_boolean();
    case PrimitiveKind::Int:
      return value.is_number_integer();
    case PrimitiveKind::Number:
      return value.is_number();
    case PrimitiveKind::String:
      return value.is_string();
    case PrimitiveKind::Array:
      return value.is_array();
  }
  // Reached only for a value outside the listed kinds, which then fits nothing.
  return false;
}

// One literal a variable can resolve to.
struct ValueSite {
  // The two references borrow from the variable's nodes, so a site must not outlive the variable
  // it was taken from.
  const json::Value& value;
  const DiagnosticLocation& location;
  SemanticTarget target;
  // Opens the messages about this site. It is a view, and value_sites fills it with string
  // literals, which live as long as the program.
  std::string_view label;
};

// The resolve default, the assign values, then the rule values, each when
// present; none without a resolve table.
std::vector<ValueSite> value_sites(const VariableNode& variable) {
  // The method is not consulted: assign values and rule values are collected wherever they are
  // written. Literals under the wrong method are thus still checked against the type, besides the
  // shape finding about the method.
  std::vector<ValueSite> sites;
  const auto* table = variable.resolve.table();
  if (table == nullptr) return sites;
  if (const auto* value = table->default_value.present_value()) {
    sites.push_back(
        {value->value, value->location, variable.field_target(Field::VariableResolveDefault), "resolve default"});
  }
  if (table->assignments) {
    for (const auto& assign : table->assignments->assign) {
      const auto* value = assign.value.present_value();
      // Entries without a usable value are left out silently, because ResolveShape reports them
      // for the method they belong to.
      if (assign.not_table || value == nullptr) continue;
      sites.push_back(
          {value->value, value->location, variable.field_target(Field::VariableAssignValue), "assign value"});
    }
  }
  if (const auto* rules = table->rules.rules()) {
    for (const auto& rule : *rules) {
      const auto* value = rule.value.present_value();
      if (rule.not_table || value == nullptr) continue;
      sites.push_back(
          {value->value, value->location, rule_target(variable, rule.index, Field::VariableRuleValue), "rule value"});
    }
  }
  return sites;
}

// Compares each literal of a variable with its declared type. One instance serves all variables of
// the pass, so they share the lists_ object. It holds references to both arguments, which must
// outlive it.
class ValueChecks {
 public:
  ValueChecks(std::vector<LintDiagnostic>& found, list_members::ListMemberSets& lists) : found_(found), lists_(lists) {}

  // Picks the check by the kind of type: primitive, catalog, list or array. The type itself is
  // settled before the sites are visited, so an unusable type is reported once and not once per
  // value.
  void run(const VariableNode& variable) {
    const auto kind = index::nodes::variable_type_kind(variable.type_source);
    // Without a readable type there is nothing to compare with. Missing, conflicting and invalid
    // type sources are reported by lint_declaration.
    if (!kind) return;
    const DiagnosticLocation& type_location = kind->location;
    const VariableTypeKind& type = kind->value;

    if (const auto* primitive = type.as_primitive()) {
      // Called even for a variable without any literals, so an unknown type name is reported there
      // too. An empty result means the finding has been made already.
      const auto primitive_kind = lint_primitive_type(found_, variable, type_location, primitive->name);
      if (!primitive_kind) return;
      for (const auto& site : value_sites(variable)) {
        // Each failing site is reported on its own. Under type int, a default of "5" in quotes is
        // a string and fails, while a rule value of 5 passes.
        if (!fits(*primitive_kind, site.value)) {
          mismatch(site,
                   fmt::format("{} does not match type {}: {}", site.label, primitive->name, value_label(site.value)));
        }
      }
    } else if (type.as_catalog()) {
      // Only the string form is checked. Whether the catalog has an entry of that name is decided
      // in lint_variable_references.
      for (const auto& site : value_sites(variable)) {
        if (!site.value.is_string())
          mismatch(site, fmt::format("{} for catalog-backed variable must be a string", site.label));
      }
    } else if (const auto* list = type.as_list()) {
      const auto* members = list_members(variable, type_location, list->id);
      if (members == nullptr) return;
      for (const auto& site : value_sites(variable)) {
        if (!members->contains(site.value)) not_member(site, list->id, site.value);
      }
    } else {
      // Array is the kind left over, so as_array() is dereferenced untested. A further kind of
      // type needs its own branch ahead of this one.
      array_values(variable, type_location, *type.as_array()->element);
    }
  }

 private:
  void report(VesnarRuleId rule, const ValueSite& site, std::string message) {
    found_.push_back(LintDiagnostic::vesnar(rule, LintStage::Value, site.target, site.location, std::move(message)));
  }
  void mismatch(const ValueSite& site, std::string message) {
    report(VesnarRuleId::VariableValueTypeMismatch, site, std::move(message));
  }
  // The value is passed apart from the site because for arrays it is a single item, while the
  // location and label remain those of the whole array.
  void not_member(const ValueSite& site, const std::string& list_id, const json::Value& value) {
    report(VesnarRuleId::VariableUnknownValue, site,
           fmt::format("{} is not a member of list {}: {}", site.label, escaped_for_message(list_id),
                       value_label(value)));
  }

  // The list's member set; null (after reporting an undeclared list) when
  // its values cannot be checked.
  const list_members::ListMemberSets::Members* list_members(const VariableNode& variable,
                                                            const DiagnosticLocation& type_location,
                                                            const std::string& list_id) {
    // Must precede the lookup so that an undeclared list is told apart from a declared one whose
    // members are unavailable. Both give null, but only the first gets a finding here.
    if (!lists_.declared(list_id)) {
      found_.push_back(LintDiagnostic::vesnar(VesnarRuleId::VariableUnknownList, LintStage::Value,
                                              variable.field_target(Field::VariableType), type_location,
                                              fmt::format("variable references unknown list: {}",
                                                          escaped_for_message(list_id))));
      return nullptr;
    }
    return lists_.members(list_id);
  }

  // The counterpart of run() for the items of an array. Each branch first requires an array at the
  // site, then tests its items; an empty array has no items to fail and passes.
  void array_values(const VariableNode& variable, const DiagnosticLocation& type_location,
                    const VariableTypeKind& element) {
    if (const auto* primitive = element.as_primitive()) {
      const auto primitive_kind = lint_primitive_type(found_, variable, type_location, primitive->name);
      if (!primitive_kind) return;
      for (const auto& site : value_sites(variable)) {
        if (!site.value.is_array()) {
          mismatch(site, fmt::format("{} does not match array<{}>", site.label, primitive->name));
          continue;
        }
        // Stops at the first item that does not fit, since the message names no item. For
        // array<int>, [1, "a", "b"] gives one finding.
        for (const auto& item : site.value) {
          if (!fits(*primitive_kind, item)) {
            mismatch(site, fmt::format("{} contains values that do not match {}", site.label, primitive->name));
            break;
          }
        }
      }
    } else if (element.as_catalog()) {
      for (const auto& site : value_sites(variable)) {
        if (!site.value.is_array()) {
          mismatch(site, fmt::format("{} for array<catalog> variable must be an array", site.label));
          continue;
        }
        // Also one finding at most per site, as the message speaks of the array as a whole.
        for (const auto& item : site.value) {
          if (!item.is_string()) {
            mismatch(site, fmt::format("{} for array<catalog> variable must contain only strings", site.label));
            break;
          }
        }
      }
    } else if (const auto* list = element.as_list()) {
      const auto* members = list_members(variable, type_location, list->id);
      if (members == nullptr) return;
      for (const auto& site : value_sites(variable)) {
        if (!site.value.is_array()) {
          mismatch(site, fmt::format("{} for array<list> variable must be an array", site.label));
          continue;
        }
        // No break here, unlike the primitive and catalog branches: the message quotes the item,
        // so each non-member is reported. If x and y are both outside the list, ["x", "y"] gives
        // two findings.
        for (const auto& item : site.value) {
          if (!members->contains(item)) not_member(site, list->id, item);
        }
      }
    } else {
      // The element is itself an array. The type gets this one finding and the literals are not
      // examined.
      found_.push_back(LintDiagnostic::vesnar(VesnarRuleId::VariableUnknownType, LintStage::Value,
                                              variable.field_target(Field::VariableType), type_location,
                                              "nested array variable types are not supported"));
    }
  }

  std::vector<LintDiagnostic>& found_;
  list_members::ListMemberSets& lists_;
};

}  // namespace

// ===========================================================================

void lint_resolve_shape(std::vector<LintDiagnostic>& found, const index::SemanticIndex& index,
                        const AllocationsById& allocations, const VariableNode& variable) {
  // The temporary lives only for this statement, which suits a class that borrows its arguments.
  ResolveShape(found, index, allocations, variable).run();
}

void lint_variable_shapes(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  // Built once ahead of the loop and shared by all variables, rather than once for each.
  const AllocationsById allocations(context.index);
  for (const auto& [id, variable] : context.index.variables) {
    lint_declaration(found, variable);
    lint_resolve_shape(found, context.index, allocations, variable);
  }
  engine::append_diagnostics(context, std::move(found));
}

void lint_variable_expression_roots(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  for (const auto& [id, variable] : context.index.variables) {
    const auto* table = variable.resolve.table();
    // A missing or invalid resolve block has no expressions to check, and ResolveShape has
    // reported it.
    if (table == nullptr) continue;
    if (const auto* rules = table->rules.rules()) {
      for (const auto& rule : *rules) {
        // Two steps are needed to reach the expression: this one rules out an absent when, and
        // present_value() below gives null for an invalid one.
        if (rule.not_table || !rule.when) continue;
        if (const auto* when = rule.when->present_value()) {
          lint_expression_roots(found, context.index, rule_target(variable, rule.index, Field::VariableRuleWhen),
                                VesnarRuleId::VariableRuleShape, *when);
        }
      }
    }
    // The query node is visited whatever the method is, so the expressions of misplaced query
    // parameters are checked as well.
    if (table->query) {
      const auto& query = *table->query;
      if (query.filter) {
        if (const auto* filter = query.filter->present_value()) {
          // The shape rule differs from the one for rules, so a refused pattern is filed under the
          // query and not under a rule.
          lint_expression_roots(found, context.index, variable.field_target(Field::VariableQueryFilter),
                                VesnarRuleId::VariableQueryShape, *filter);
        }
      }
      if (query.sort) {
        if (const auto* sort = query.sort->present_value()) {
          lint_expression_roots(found, context.index, variable.field_target(Field::VariableQuerySort),
                                VesnarRuleId::VariableQueryShape, *sort);
        }
      }
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

void lint_variable_references(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  const auto& index = context.index;
  // A catalog value is judged only for a variable whose type is written as
  // "catalog=" with exactly that catalog, and only when the catalog exists:
  // an unknown catalog is the type edge's one finding.
  auto typed_as_catalog = [&](const std::string& variable_id, const std::string& catalog) {
    if (!index.catalogs.contains(catalog)) return false;
    const auto variable = index.variables.find(variable_id);
    if (variable == index.variables.end()) return false;
    const auto* type = variable->second.type_source.get_if<TypeSourceNode::Catalog>();
    return type != nullptr && type->text.value == catalog;
  };
  for (const auto& edge : context.references.edges) {
    // An edge with a target location has found its target. Only the dangling ones can give a
    // finding below.
    if (edge.target_location) continue;
    // Defined inside the loop because it takes the referrer and location from the current edge.
    auto report = [&](VesnarRuleId rule, std::string message) {
      found.push_back(
          LintDiagnostic::vesnar(rule, LintStage::Reference, edge.referrer, edge.location, std::move(message)));
    };
    const auto& target = edge.target;
    // A finding needs both a source kind listed here and the matching target kind. Any other
    // pairing passes without one.
    switch (edge.source.kind) {
      case ReferenceSource::Kind::TypeCatalog:
        if (target.kind == ReferenceTarget::Kind::Catalog) {
          report(VesnarRuleId::VariableUnknownCatalog,
                 fmt::format("variable references unknown catalog: {}", escaped_for_message(target.first)));
        }
        break;
      case ReferenceSource::Kind::ResolveDefault:
      case ReferenceSource::Kind::RuleValue: {
        const char* what = edge.source.kind == ReferenceSource::Kind::ResolveDefault ? "resolve default" : "rule";
        if (target.kind == ReferenceTarget::Kind::CatalogEntry) {
          // With type catalog=regions and a default "eu" that regions lacks, the entry is reported
          // as an unknown value. If regions itself is undeclared this test is false, and the
          // TypeCatalog edge carries the finding.
          if (typed_as_catalog(edge.source.variable, target.first)) {
            report(VesnarRuleId::VariableUnknownValue,
                   fmt::format("{} references unknown catalog value: {}", what, escaped_for_message(target.second)));
          }
        } else if (target.kind == ReferenceTarget::Kind::Value) {
          report(VesnarRuleId::VariableUnknownValue,
                 fmt::format("{} references unknown value: {}", what, escaped_for_message(target.second)));
        }
        break;
      }
      case ReferenceSource::Kind::RuleWhenVariable:
      case ReferenceSource::Kind::QueryVariable:
        if (target.kind == ReferenceTarget::Kind::Variable) {
          // Both kinds share one rule id, so this word is what tells the reader where the
          // reference stands.
          const char* what = edge.source.kind == ReferenceSource::Kind::RuleWhenVariable ? "rule" : "query";
          report(VesnarRuleId::VariableRuleUnknownVariable,
                 fmt::format("{} references unknown variable: {}", what, escaped_for_message(target.first)));
        }
        break;
      default:
        break;
    }
  }
  engine::append_diagnostics(context, std::move(found));
}

// Maps a type name to its kind by exact, case-sensitive comparison, so "Int" is unknown. An empty
// result always comes with a finding, so callers simply stop.
std::optional<PrimitiveKind> lint_primitive_type(std::vector<LintDiagnostic>& found, const VariableNode& variable,
                                                 const DiagnosticLocation& type_location, std::string_view type_name) {
  if (type_name == "bool") return PrimitiveKind::Bool;
  if (type_name == "int") return PrimitiveKind::Int;
  if (type_name == "number") return PrimitiveKind::Number;
  if (type_name == "string") return PrimitiveKind::String;
  if (type_name == "array") return PrimitiveKind::Array;

  std::string message = fmt::format("variable declares unknown type: {}", escaped_for_message(type_name));
  // "list:regions" was the old spelling of "list=regions": name the fix.
  if (const auto colon = type_name.find(':'); colon != std::string_view::npos && colon + 1 < type_name.size()) {
    // For "list:regions" the colon is at 4, the prefix is "list" and the rest is "regions", which
    // gives the hint list=regions. "list:" has nothing after the colon and gets no hint, nor does
    // a prefix that is no entity class.
    if (const auto entity_class = address::parse_entity_class_name(type_name.substr(0, colon))) {
      message += fmt::format("; the binder is `=` now, write {}={}", address::entity_class_name(*entity_class),
                             escaped_for_message(type_name.substr(colon + 1)));
    }
  }
  found.push_back(LintDiagnostic::vesnar(VesnarRuleId::VariableUnknownType, LintStage::Value,
                                         variable.field_target(Field::VariableType), type_location,
                                         std::move(message)));
  return std::nullopt;
}

// The value is turned into JSON first and escaped afterwards, so the escaping covers the whole
// text that goes into the message.
std::string value_label(const json::Value& value) { return escaped_for_message(json::write_compact(value)); }

// `found` and `lists` are declared before `checks` because it keeps references to both, and
// `found` may be moved away only after the last run.
void lint_variable_values(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  list_members::ListMemberSets lists(context.index.lists);
  ValueChecks checks(found, lists);
  for (const auto& [id, variable] : context.index.variables) checks.run(variable);
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::variable
