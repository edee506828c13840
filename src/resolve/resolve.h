// resolve: turning one variable of a runtime model into a value for one
// caller's evaluation context.
//
//   auto r = resolve::resolve_variable_unchecked(model, "checkout/theme", context);
//   r->value, r->source
//
// A resolution call builds one ResolutionState and reads the clock at most
// once (RFC 3339 text): every expression evaluated in the call (rule
// conditions, query filters and sort keys, allocation units and eligibility,
// the variables read on the way, trace policies) sees that same `env.now`,
// and reaches other variables and lists through the state, which memoises
// each variable's value for the rest of the call and refuses reference
// cycles. Nothing survives between calls. The clock is read when the first
// expression that can see `env` is evaluated; a call none of whose
// expressions can see it never reads it, which nothing could tell apart.
//
// The state also holds the call's one evaluation budget, which every
// expression of the call spends from: the interpreter's limits for one
// evaluation (platform/cel EvalLimits: 8,000,000 steps, 64 MiB built)
// bound the whole call, the variables read on the way and the trace
// policies with their re-resolutions included. So a call costs at most what
// one costly expression may, however many rules, catalog entries or
// variables it goes through. Running out fails the call with
//   "expression evaluation failed: evaluation step limit of 8,000,000 steps
//    per call reached while resolving variable://{}"
// (or "... evaluation memory limit of 64 MiB of built values per call
// reached ..."), naming the variable whose expression ran out, or "... while
// evaluating trace policy {}" with the policy's zero-based position.
//
// None of the entry points validates the context: the caller does that first
// when asked (RuntimePackage::validate_context_for_variable).
//
// Failure messages raised here (other failures, such as those of expression
// evaluation, travel unchanged from where they were raised):
//   "variable not found: variable://{}"
//   "variable reference cycle detected at variable://{}"
//   "variable reference chain is deeper than the limit of 256 variables at
//    variable://{}"
//   "expression references unknown list: {}"
// and those of catalog queries (query.h) and trace policies.
//
// Thread-safety: the model is only read, so any number of calls may run on
// different threads at once; a ResolutionState belongs to one call and one
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "expression/resolver.h"
#include "lint/runtime/runtime.h"
#include "model/model.h"
#include "platform/hash/keyed_hash.h"
#include "platform/json/json.h"

namespace vesnar::resolve {

using JsonValue = platform::json::Value;
using lint::runtime::RuntimePackage;

// Most variables that may be under way at once through the resolver in one
// call (a variable reading a variable reading ...). Entering one more fails
// with "variable reference chain is deeper than the limit of 256 variables
// at variable://{}" naming it, so a long chain cannot exhaust the caller's
// stack.
inline constexpr std::size_t kMaxVariableReferenceDepth = 256;

// The working state of one resolution call, and the resolver of every
// expression evaluated in it.
class ResolutionState final : public expression::RefResolver {
 public:
  // `now_text` is the time every expression sees; without it the clock is
  // read when first needed.
  ResolutionState(std::optional<std::string> now_text, const RuntimePackage& package,
                  const JsonValue& caller_context)
      : runtime_package(package), context(caller_context), now_(std::move(now_text)) {}
  // The state only refers to the model and the context: they must outlive it.
  ResolutionState(std::optional<std::string>, const RuntimePackage&, JsonValue&&) = delete;
  ResolutionState(std::optional<std::string>, RuntimePackage&&, const JsonValue&) = delete;

  // The time `expression` is evaluated with: the call's `env.now` when the
  // expression can see `env` (the clock read now if it was not yet), else
  // nothing, as it could not tell.
  std::string_view now_for(const expression::Expression& expression);

  const RuntimePackage& runtime_package;
  const JsonValue& context;
  // Values of the variables resolved through the resolver in this call.
  platform::hash::TextMap<JsonValue> memo;
  // Variables whose resolution through the resolver is under way.
  platform::hash::TextSet in_progress;

  // A memoised value, or the variable resolved now (sharing this state) and
  // memoised on success. Fails on a cycle ("variable reference cycle
  // detected at variable://{}"), past kMaxVariableReferenceDepth, or with
  // the nested resolution's error, unchanged; nothing is memoised then.
  error::Result<JsonValue> variable_value(std::string_view variable_id) override;

  // A list's members as a JSON array, or "expression references unknown
  // list: {}".
  error::Result<JsonValue> list_members(std::string_view list_id) override;

  // The call's budget.
  platform::cel::EvalBudget* evaluation_budget() override { return &budget; }

  // `error` with " while {place}" added when it is the Limit error of the
  // call's spent budget seen here first (by the innermost variable or
  // policy whose evaluation spent it); otherwise unchanged, so the error
  // reaches the caller naming where the budget ran out, not every variable
  // it passed through.
  error::VesnarError place_limit(error::VesnarError error, std::string_view place);

  // What the call's evaluations may still spend.
  platform::cel::EvalBudget budget{platform::cel::EvalLimits{}, "call"};

 private:
  std::optional<std::string> now_;  // set once read
  bool limit_placed_ = false;
};

// Resolves with a fresh state (the clock read once).
error::Result<model::VariableResolution> resolve_variable_unchecked(const RuntimePackage& package,
                                                                    std::string_view variable_id,
                                                                    const JsonValue& context);

// Resolves within an existing state; the resolution part of the trace.
error::Result<model::VariableResolution> resolve_variable_with_state(const RuntimePackage& package,
                                                                     ResolutionState& state,
                                                                     std::string_view variable_id);

// The resolution core: dispatches on the variable's method (rules, query,
// allocation) and returns the resolution with its trace parts. Fails with
// "variable not found: variable://{}" for an unknown id.
error::Result<model::VariableResolutionTrace> resolve_variable_trace_with_state(const RuntimePackage& package,
                                                                                ResolutionState& state,
                                                                                std::string_view variable_id);

// What a resolution traced for trace subscribers carries besides the value.
struct PolicyTrace {
  model::VariableResolutionTrace trace;
  std::vector<std::size_t> matched_policies;  // zero-based positions, increasing
};

struct TracedResolution {
  model::VariableResolution resolution;
  // Present when forced or when at least one trace policy matched.
  std::optional<PolicyTrace> trace;
};

// Resolves with a fresh state, then evaluates every trace policy of the
// model in order with `env.resolving.variable` set to the id (same state,
// same `env.now`). The trace is returned when `force` is true or a policy
// matched. A policy that fails to evaluate, or does not give a boolean
// ("trace policy did not evaluate to bool: {}"), fails the whole call.
error::Result<TracedResolution> resolve_variable_traced_unchecked(const RuntimePackage& package,
                                                                  std::string_view variable_id,
                                                                  const JsonValue& context, bool force);

// "literal", "catalog" with the catalog and entry key, or "catalog_array"
// with the catalog and entry keys.
model::VariableResolutionSource selected_value_source(const lint::runtime::RuntimeSelectedValue& selected);

// The entry `key` of one catalog's entries: null when absent; an object with
// its member "id" set to the key (replacing any "id"); any other value
// unchanged.
JsonValue raw_entry_with_id(const lint::runtime::CatalogEntries& entries, std::string_view key);

}  // namespace vesnar::resolve
