// expression::eval: evaluating a compiled expression for one context.
//
// Every evaluation behaves as if it built a fresh CEL environment with the
// standard library and the 29 added names (functions.h), bound the five
// roots, and ran the program:
//   context    the evaluation context
//   entry      the catalog entry being filtered or sorted, else null
//   env        {"now": <evaluation time>, "resolving": {"variable": <id>}}
//              ("resolving" only with a resolving target)
//   variables  {<id>: resolver.variable_value(id)} for the expression's
//              variable ids, fetched in ascending order before the run
//   lists      {<id>: resolver.list_members(id)} likewise
// JSON becomes CEL by platform/cel's conversion (non-negative integers as
// uint, negative ones as int, other numbers as double).
//
// What is actually done per evaluation is less, with the same outcome: the
// environment and the planned program are built once (the added functions
// keep no state), roots the program never reads are not bound, and when the
// expression reads `context` (or `entry`) only through paths, only the
// members on those paths are converted. When `context`, `variables` or
// `lists` is read only through paths and every such path is present, the
// program is given the values at those paths directly (it is planned with
// each path behind a @bound_or), without building maps for the roots;
// otherwise the roots are bound and the program runs as the plain one would.
// Resolver calls are never skipped.
//
// Limits: every evaluation spends from the budget its resolver lends
// (RefResolver::evaluation_budget), or, without one, from the interpreter's
// limits for one evaluation (platform/cel EvalLimits). Reaching a limit fails
// with "expression evaluation failed: " and the interpreter's Limit text.
//
// Failure messages:
//   "the expression reads {}, which the given context does not carry"
//       a missing key while some context path is absent from the context
//       (the absent paths as "context.<path>", ascending, joined by " and ")
//   "expression evaluation failed: {}"     any other evaluation error
//   "expression result is not JSON: {}"    the result has no JSON form
//   "value is not representable in cel: {}" a bound value has no CEL form
//   the resolver's own error, unchanged.
//
// Thread-safety: a CompiledProgram is immutable and may be evaluated from
// many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "expression/references.h"
#include "expression/resolver.h"
#include "platform/cel/ast.h"
#include "platform/cel/env.h"
#include "platform/cel/value.h"
#include "platform/json/json.h"

namespace vesnar::expression {

namespace eval::detail {
struct EvalPlan;
struct FastPlan;

// A few CEL values built in place: only the ones in use are constructed and
// destroyed, which matters on a path taken once per evaluation.
class ValueSlots {
 public:
  static constexpr std::size_t kInline = 8;
  explicit ValueSlots(std::size_t count);
  ~ValueSlots();
  ValueSlots(const ValueSlots&) = delete;
  ValueSlots& operator=(const ValueSlots&) = delete;
  platform::cel::Value& operator[](std::size_t i) { return heap_.empty() ? inline_values()[i] : heap_[i]; }

 private:
  platform::cel::Value* inline_values() { return std::launder(reinterpret_cast<platform::cel::Value*>(storage_)); }
  alignas(platform::cel::Value) unsigned char storage_[kInline * sizeof(platform::cel::Value)];
  std::size_t constructed_ = 0;
  std::vector<platform::cel::Value> heap_;
};
}  // namespace eval::detail

// A compiled expression: the program planned from its syntax tree, and what
// evaluation needs to know about its reads. Neither keeps the tree.
struct CompiledProgram {
  platform::cel::Program plan;
  std::shared_ptr<const eval::detail::EvalPlan> eval;
};

}  // namespace vesnar::expression

namespace vesnar::expression::eval {

// Plans a parsed tree, whose references are given, against the shared
// environment.
CompiledProgram compile(const platform::cel::Ast& ast, const ExpressionReferences& references);

// The process-wide environment: CEL's standard library with the added
// functions registered over it.
const platform::cel::Environment& environment();

// Whether evaluating the program can see `env` (its `now` or `resolving`);
// when not, the time given to an evaluation is never read.
bool reads_env(const CompiledProgram& program);

// Evaluates and converts the result to JSON.
error::Result<platform::json::Value> cel_evaluate(const CompiledProgram& program,
                                                  const ExpressionReferences& references,
                                                  const platform::json::Value& context,
                                                  const platform::json::Value* entry, std::string_view now,
                                                  const ResolvingTarget* target, RefResolver& resolver);

// Evaluates and returns the CEL result without converting it (the boolean
// wrappers use this to skip the JSON round trip for bool results).
error::Result<platform::cel::Value> cel_evaluate_value(const CompiledProgram& program,
                                                       const ExpressionReferences& references,
                                                       const platform::json::Value& context,
                                                       const platform::json::Value* entry, std::string_view now,
                                                       const ResolvingTarget* target, RefResolver& resolver);

// One expression evaluated for many entries within one call: the same
// context, time, resolving target and resolver each time (a catalog query's
// filter or sort key over the catalog's entries). Each result equals what
// cel_evaluate_value gives for that entry; what does not depend on the entry
// (the context's bindings, `env`, the variables and lists fetched from the
// resolver) is worked out at the first evaluation and reused, so the
// resolver is asked once, not once per entry. The evaluator borrows its
// arguments; it belongs to one thread.
class EntryEvaluator {
 public:
  EntryEvaluator(const CompiledProgram& program, const ExpressionReferences& references,
                 const platform::json::Value& context, std::string_view now, const ResolvingTarget* target,
                 RefResolver& resolver);
  EntryEvaluator(const EntryEvaluator&) = delete;
  EntryEvaluator& operator=(const EntryEvaluator&) = delete;

  // The result for `entry` (null: no entry, `entry` is null).
  error::Result<platform::cel::Value> evaluate(const platform::json::Value* entry);
  // The same for an entry the caller made a CEL value of (to_cel, or a
  // hydrated view that makes its members as they are read).
  error::Result<platform::cel::Value> evaluate_converted(const platform::cel::Value& entry);
  // evaluate, with the result converted to JSON as cel_evaluate does.
  error::Result<platform::json::Value> evaluate_json(const platform::json::Value* entry,
                                                     const platform::cel::Value* converted = nullptr);

  // The member paths below `entry` (`entry.tier`, `entry.team.name`) when
  // the program reads the entry through such paths alone, each as its names
  // from the entry down; empty when it reads the entry otherwise, or before
  // the first evaluation. A path may be a presence test of a member of the
  // entry (`has(entry.tier)`), whose value is then the bool the test gives.
  // evaluate_entry_paths then gives the result for an entry whose values at
  // these paths, in this order, are `values`: what evaluate_converted gives
  // for the entry itself, without the entry (the program charges what it
  // would, the paths not included: reading them was the caller's).
  struct EntryPath {
    std::span<const std::string> names;
    bool presence = false;  // the value is whether the entry has the member
  };
  const std::vector<EntryPath>& entry_paths() const { return entry_paths_; }
  error::Result<platform::cel::Value> evaluate_entry_paths(std::span<const platform::cel::Value> values);
  // The bool evaluate_entry_paths(values) gives when the program is its one
  // path compared with a literal (`entry.tier == 'gold'`, also beside a
  // presence test under &&) and the values decide it without running it,
  // charged as the program is; nothing otherwise (evaluate_entry_paths then
  // runs it). A filter scanning a catalog asks this first: it is most of
  // the work.
  std::optional<bool> compare_entry_path(std::span<const platform::cel::Value> values);
  // compare_entry_path for the text `text` at the one path that is not a
  // presence test, the entry having the member that a presence test beside
  // it asks for (hydrate::EntryPaths::text_values), without values made.
  std::optional<bool> compare_entry_text(const std::string& text);

 private:
  error::Result<void> bind_context();
  error::Result<void> bind_rest();
  void place_roots();
  error::Result<platform::cel::Value> run(const platform::cel::Value& entry_value);
  platform::cel::Value& bound(std::size_t i) { return bound_[i]; }

  enum class Stage : std::uint8_t { Fresh, ContextBound, Ready };

  const CompiledProgram& program_;
  const ExpressionReferences& references_;
  const platform::json::Value& context_;
  std::string_view now_;
  const ResolvingTarget* target_;
  RefResolver& resolver_;
  platform::cel::EvalBudget* budget_;  // the resolver's, or null
  const detail::EvalPlan* plan_;
  const detail::FastPlan* fast_;  // null once a path is found missing
  Stage stage_ = Stage::Fresh;
  // Values bound to the program's path identifiers.
  detail::ValueSlots bound_;
  // The roots bound whole, each set only when the program reads it so.
  std::optional<platform::cel::Value> context_value_;
  std::optional<platform::cel::Value> env_value_;
  std::optional<platform::cel::Value> variables_value_;
  std::optional<platform::cel::Value> lists_value_;
  std::vector<platform::json::Value> variable_json_;
  std::vector<platform::json::Value> list_json_;
  // The program to run and its roots by position, placed once the roots are
  // bound; only the entry's slot changes from one evaluation to the next.
  const platform::cel::Program* program_to_run_ = nullptr;
  static constexpr std::size_t kInlineRoots = 8;
  const platform::cel::Value* inline_roots_[kInlineRoots];
  std::vector<const platform::cel::Value*> more_roots_;
  const platform::cel::Value** roots_ = inline_roots_;
  std::size_t root_count_ = 0;
  std::size_t entry_slot_ = SIZE_MAX;  // none
  // The root slots of the entry's paths, and the paths (entry_paths).
  std::vector<std::size_t> entry_path_slots_;
  std::vector<EntryPath> entry_paths_;
};

// JSON to CEL; failure: "value is not representable in cel: {}".
error::Result<platform::cel::Value> to_cel(const platform::json::Value& value);

}  // namespace vesnar::expression::eval
