#include "lint/builtins/lists.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/builtins/variable.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::lists {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;
namespace json = platform::json;

namespace {

enum class MemberType { String, Int, Number, Bool };

std::optional<MemberType> parse_member_type(std::string_view text) {
  if (text == "string") return MemberType::String;
  if (text == "int") return MemberType::Int;
  if (text == "number") return MemberType::Number;
  if (text == "bool") return MemberType::Bool;
  return std::nullopt;
}

bool fits(MemberType type, const json::Value& member) {
  switch (type) {
    case MemberType::String:
      return member.is_string();
    case MemberType::Int:
      return member.is_number_integer();
    case MemberType::Number:
      return member.is_number();
    case MemberType::Bool:
      return member.is_boolean();
  }
  return false;
}

// Members seen so far, keyed by the package's JSON equality (1 and 1.0
// apart), so repetitions are found in one pass instead of pairwise.
struct MemberHash {
  std::size_t operator()(const json::Value* value) const { return json::hash(*value); }
};
struct MemberEqual {
  bool operator()(const json::Value* a, const json::Value* b) const { return json::equal(*a, *b); }
};
using SeenMembers = std::unordered_set<const json::Value*, MemberHash, MemberEqual>;

void lint_list(const index::nodes::ListNode& list, std::vector<LintDiagnostic>& found) {
  const SemanticEntity entity = SemanticEntity::list(list.id);
  auto report = [&](VesnarRuleId rule, const DiagnosticLocation& location, std::string message) {
    found.push_back(LintDiagnostic::vesnar(rule, LintStage::Project, entity, location, std::move(message)));
  };

  const std::int64_t* version = list.schema_version.value();
  if (version == nullptr || *version != 1) {
    report(VesnarRuleId::ListSchemaVersion, list.schema_version.location_ref(),
           "list must declare schema_version = 1");
  }

  std::optional<MemberType> type;
  const std::string* type_text = list.member_type.value();
  if (type_text == nullptr) {
    report(VesnarRuleId::ListShape, list.member_type.location_ref(),
           "list must declare type as one of string, int, number, or bool");
  } else {
    type = parse_member_type(*type_text);
    if (!type) {
      report(VesnarRuleId::ListShape, list.member_type.location_ref(),
             fmt::format("list declares unsupported member type: {}",
                         platform::text::escaped_for_message(*type_text)));
    }
  }

  if (list.deleted) {
    report(VesnarRuleId::ListShape, *list.deleted,
           "deleted list members apply to a base package through an lists/<id>.update.toml marker; this package has "
           "no base member set for them to remove from");
  }

  const auto* members = list.members.present_value();
  if (members == nullptr) {
    report(VesnarRuleId::ListShape, list.members.location_ref(), "list must declare members as an array");
    return;
  }
  if (members->value.empty()) {
    report(VesnarRuleId::ListShape, members->location, "list must declare at least one member");
    return;
  }
  // The members at fault are noted first and their diagnostics made into
  // room reserved for them all: a list of tens of thousands of bad members
  // would otherwise copy its diagnostics each time the vector grew.
  struct Fault {
    const index::nodes::Spanned<index::nodes::JsonValue>* member;
    bool duplicated;
  };
  std::vector<Fault> faults;
  SeenMembers seen;
  seen.reserve(members->value.size());
  for (const auto& member : members->value) {
    if (type && !fits(*type, member.value)) faults.push_back({&member, false});
    if (!seen.insert(&member.value).second) faults.push_back({&member, true});
  }
  if (const std::size_t needed = found.size() + faults.size(); needed > found.capacity()) {
    found.reserve(std::max(needed, 2 * found.capacity()));  // geometric: many lists may have a fault or two
  }
  for (const auto& [member, duplicated] : faults) {
    if (duplicated) {
      report(VesnarRuleId::ListShape, member->location,
             fmt::format("list member is duplicated: {}", variable::value_label(member->value)));
    } else {
      report(VesnarRuleId::ListShape, member->location,
             fmt::format("list member does not match declared type {}: {}", *type_text,
                         variable::value_label(member->value)));
    }
  }
}

}  // namespace

void lint_list_shapes(engine::LintContext& context) {
  // Straight into the run's diagnostics: a list's faults are many where a
  // package's lists are few, so reserving for each list's moves little.
  for (const auto& [id, list] : context.index.lists) lint_list(list, context.diagnostics);
}

}  // namespace vesnar::lint::builtins::lists
