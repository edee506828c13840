/*
 * Checks the layers of the index and adds what it finds to the lint run's diagnostics.
 * lint_layer_shapes makes one LayerLinter per layer; they share one vector of findings and one
 * registry of allocation ids, so a repeated id is caught across layers too. A run goes down from
 * layer to allocation to arm, and an arm whose bucket range can be read leaves a Claim behind.
 * Overlaps are sought last, once the claims of the whole layer are in. A fault ends the walk only
 * for the part it makes unreadable, so one run can report several.
 */
#include "lint/builtins/layers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "expression/pattern_refusal.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::builtins::layers {

using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;
using index::nodes::AllocationNode;
using index::nodes::ArmNode;
using index::nodes::LayerNode;

namespace {

// The bucket range of one arm, both ends included. The label is built from text already escaped
// for messages, so it is printed as it stands.
struct Claim {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string label;
};

// Allocation id -> the layer that declared it last; one per lint run, so ids
// are unique across the package.
using AllocationRegistry = std::map<std::string, std::string, std::less<>>;

// The arm names of one allocation seen so far; a set, so an allocation of
// many arms is not checked pairwise.
using ArmNames = std::set<std::string_view>;

// Good for a single run: run() enters the layer's allocation ids in the shared registry, so a
// second call would report them as duplicates.
class LayerLinter {
 public:
  LayerLinter(std::vector<LintDiagnostic>& found, const index::NodeMap<index::nodes::ListNode>& lists,
              AllocationRegistry& registry, const LayerNode& layer)
      : found_(found), lists_(lists), registry_(registry), layer_(layer), entity_(SemanticEntity::layer(layer.id)) {}

  void run() {
    const std::int64_t* version = layer_.schema_version.value();
    if (version == nullptr || *version != 1) {
      report(VesnarRuleId::LayerSchemaVersion, layer_.schema_version.location_ref(),
             "layer must declare schema_version = 1");
    }

    if (const auto* unit = layer_.unit.present_value()) {
      lint_layer_expression(found_, lists_, layer_, "unit", *unit);
      // This ban is the unit's own; lint_layer_expression does not make it, so an eligibility may
      // read variables.
      if (!unit->value.references->variable_ids.empty()) {
        shape(unit->location, "layer unit must read context only; variables are not available in the diversion");
      }
    } else {
      shape(layer_.unit.location_ref(), "layer must declare unit as a CEL expression string");
    }

    // Kept as a 64-bit number: a count beyond 32 bits must not wrap and put
    // every arm outside it.
    const std::int64_t* count = layer_.buckets.value();
    // A bad count is passed on as null, which turns off the range check in lint_arm: the count is
    // reported once, not again for each arm.
    const bool count_valid = count != nullptr && *count > 0;
    if (!count_valid) shape(layer_.buckets.location_ref(), "layer must declare buckets as a positive integer");

    if (layer_.allocations_invalid) shape(layer_.location, "allocation must use [[allocation]] tables");

    // Gathered over the whole layer, so arms of different allocations are compared as well.
    std::vector<Claim> claims;
    for (const AllocationNode& allocation : layer_.allocations) {
      lint_allocation(allocation, count_valid ? count : nullptr, claims);
    }
    report_overlaps(claims);
  }

 private:
  void report(VesnarRuleId rule, const DiagnosticLocation& location, std::string message) {
    found_.push_back(LintDiagnostic::vesnar(rule, LintStage::Project, entity_, location, std::move(message)));
  }
  void shape(const DiagnosticLocation& location, std::string message) {
    report(VesnarRuleId::LayerShape, location, std::move(message));
  }

  void lint_allocation(const AllocationNode& allocation, const std::int64_t* count, std::vector<Claim>& claims) {
    if (allocation.not_table) {
      shape(allocation.location, "allocation must be a table");
      return;
    }

    std::string label;
    if (const auto* id = allocation.id.present_value()) {
      // An existing entry is left alone here, and slot then gives the layer of the earlier
      // declaration, which the message names.
      auto [slot, inserted] = registry_.try_emplace(id->value, layer_.id);
      if (!inserted) {
        // The layer's id is its file's name, which the package chose.
        shape(id->location, fmt::format("allocation id is already declared in layer {}: {}",
                                        platform::text::escaped_for_message(slot->second),
                                        platform::text::escaped_for_message(id->value)));
        // Done after the message has read the old value. With one id in layers a, b and c, visited
        // in that order, b's report names a and c's names b.
        slot->second = layer_.id;
      }
      label = platform::text::escaped_for_message(id->value);
    } else {
      shape(allocation.id.location_ref(), "allocation must declare id");
      label = fmt::format("allocation[{}]", allocation.index);
    }

    // The key may be left out; once present it must hold one of the three words.
    if (allocation.status) {
      const std::string* status = allocation.status->value();
      if (status == nullptr || (*status != "draft" && *status != "running" && *status != "concluded")) {
        shape(allocation.status->location_ref(), "allocation status must be draft, running, or concluded");
      }
    }

    if (allocation.eligibility) {
      if (const auto* eligibility = allocation.eligibility->present_value()) {
        lint_layer_expression(found_, lists_, layer_, "eligibility", *eligibility);
      } else {
        shape(allocation.eligibility->location_ref(), "allocation eligibility must be a CEL expression string");
      }
    }

    if (allocation.arms_invalid) {
      shape(allocation.location, "arm must use [[allocation.arm]] tables");
    } else if (allocation.arms.empty()) {
      shape(allocation.location, "allocation must declare at least one [[allocation.arm]]");
    }

    // Fresh for each allocation, so two allocations may use the same arm name. The views point at
    // names held by the layer's nodes.
    ArmNames names;
    for (const ArmNode& arm : allocation.arms) lint_arm(arm, label, count, names, claims);
  }

  void lint_arm(const ArmNode& arm, const std::string& allocation_label, const std::int64_t* count,
                ArmNames& names, std::vector<Claim>& claims) {
    if (arm.not_table) {
      shape(arm.location, "arm must be a table");
      return;
    }

    std::string label;
    if (const auto* name = arm.name.present_value()) {
      // A duplicated name does not end the check: the arm's buckets are still read and claimed.
      if (!names.insert(name->value).second) {
        shape(name->location, fmt::format("arm name is duplicated in the allocation: {}",
                                          platform::text::escaped_for_message(name->value)));
      }
      label = platform::text::escaped_for_message(name->value);
    } else {
      shape(arm.name.location_ref(), "arm must declare name");
      label = fmt::format("arm[{}]", arm.index);
    }

    const auto* text = arm.buckets.present_value();
    if (text == nullptr) {
      shape(arm.buckets.location_ref(), "arm must declare buckets");
      return;
    }
    const auto range = index::nodes::parse_arm_buckets(text->value);
    if (!range) {
      shape(text->location, fmt::format("arm buckets must be \"<start>-<end>\" or \"<bucket>\": {}",
                                        platform::text::escaped_for_message(text->value)));
      return;
    }
    const auto [start, end] = *range;
    // The end is itself a claimed bucket, hence >=: with 100 buckets, 0-99 passes and 50-100 is
    // reported.
    if (count != nullptr && static_cast<std::int64_t>(end) >= *count) {
      shape(text->location, fmt::format("arm buckets {}-{} fall outside the layer's {} buckets (0-{})", start, end,
                                        *count, *count - 1));
    }
    // An arm outside the layer's buckets still makes its claim, so it can be reported for an
    // overlap too.
    claims.push_back(Claim{start, end, allocation_label + "/" + label});
  }

  // One sort, then neighbours only: any overlap in the layer shows up as at
  // least one neighbouring pair.
  void report_overlaps(std::vector<Claim>& claims) {
    if (claims.size() < 2) return;
    // End and label break ties, so the order of the messages does not hang on the order of
    // declaration.
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
      return std::tie(a.start, a.end, a.label) < std::tie(b.start, b.end, b.label);
    });
    for (std::size_t i = 0; i + 1 < claims.size(); ++i) {
      const Claim& earlier = claims[i];
      const Claim& later = claims[i + 1];
      // Ends are inclusive, so touching on one bucket counts. Claims 0-49, 40-59 and 60-99 give
      // one report, for bucket 40, since 60 is past 59. With 0-99, 10-19 and 30-39 only the first
      // pair is reported, as 30 is compared with 19 and not with 99.
      if (later.start <= earlier.end) {
        report(VesnarRuleId::LayerBucketOverlap, layer_.location,
               fmt::format("arms claim overlapping buckets: {} and {} both claim bucket {}", earlier.label,
                           later.label, later.start));
      }
    }
  }

  std::vector<LintDiagnostic>& found_;
  const index::NodeMap<index::nodes::ListNode>& lists_;
  AllocationRegistry& registry_;
  const LayerNode& layer_;
  SemanticEntity entity_;
};

}  // namespace

// The checks do not stop one another, and each fault is placed at the whole expression. The
// expression's references must be set, as they are read without a test.
void lint_layer_expression(std::vector<LintDiagnostic>& found, const index::NodeMap<index::nodes::ListNode>& lists,
                           const LayerNode& layer, std::string_view field,
                           const index::nodes::Spanned<expression::Expression>& expression) {
  const auto& refs = *expression.value.references;
  auto shape = [&](std::string message) {
    found.push_back(LintDiagnostic::vesnar(VesnarRuleId::LayerShape, LintStage::Project,
                                           SemanticEntity::layer(layer.id), expression.location, std::move(message)));
  };
  // An empty text means that there is nothing to refuse.
  if (const auto refusal = expression::eval::pattern_refusal(expression.value.program); !refusal.empty()) {
    shape(std::string(refusal));
  }
  for (const auto& issue : refs.root_issues) shape(issue.describe());
  for (const auto& list : refs.list_ids) {
    if (!lists.contains(list)) {
      shape(fmt::format("expression references unknown list: {}", platform::text::escaped_for_message(list)));
    }
  }
  if (!refs.entry_paths.empty()) {
    shape(fmt::format("layer {} cannot read entry; there is no catalog entry in play", field));
  }
  if (refs.reads_resolving_variable) shape("env.resolving is only available in [[trace]] policies");
}

void lint_layer_shapes(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  AllocationRegistry registry;
  // The order of this walk decides which of two layers sharing an allocation id gets the report:
  // the later one.
  for (const auto& [id, layer] : context.index.layers) {
    LayerLinter(found, context.index.lists, registry, layer).run();
  }
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::builtins::layers
