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
// `lists` is read only through paths and every such path is present, a
// second program planned at compile time reads the values at those paths
// directly, without building maps for the roots; otherwise the ordinary
// program runs. Resolver calls are never skipped.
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

#include <memory>
#include <string_view>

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
}

// A compiled expression: the syntax tree, the program planned from it, and
// what evaluation needs to know about its reads.
struct CompiledProgram {
  std::shared_ptr<const platform::cel::Ast> ast;
  platform::cel::Program plan;
  std::shared_ptr<const eval::detail::EvalPlan> eval;
};

}  // namespace vesnar::expression

namespace vesnar::expression::eval {

// Plans a parsed tree, whose references are given, against the shared
// environment.
CompiledProgram compile(std::shared_ptr<const platform::cel::Ast> ast, const ExpressionReferences& references);

// The process-wide environment: CEL's standard library with the added
// functions registered over it.
const platform::cel::Environment& environment();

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

// JSON to CEL; failure: "value is not representable in cel: {}".
error::Result<platform::cel::Value> to_cel(const platform::json::Value& value);

}  // namespace vesnar::expression::eval
