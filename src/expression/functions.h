// expression::eval: the functions added to CEL for package expressions, 17
// functions under 29 names, and the table that registers them.
//
// Calling convention shared by all of them:
//   - operands come from the argument list only; a method call's receiver is
//     ignored (`'abc'.contains('b')` has one operand and fails);
//   - too few arguments fail with the interpreter's argument-count error
//     (naming the function as called); extra arguments are not looked at;
//   - a text operand must be a CEL string and an int operand a CEL int (not
//     uint), else the interpreter's no-such-overload error;
//   - an any-value operand stands for its JSON form: one without a form
//     fails with the converter's message; present, missing, path, contains,
//     size and cidr read the form in place (json_form.h), bucket converts
//     the unit it hashes;
//   - what a call scans (texts, list members, pointer tokens, a pattern's
//     compilation and search, a conversion) is charged to the budget of the
//     evaluation running it (platform/cel env.h), whose Limit error ends the
//     call once the budget is spent;
//   - a function's own failures are function errors under one fixed error
//     name per function, whichever alias was called.
// Operands are taken in argument order, each checked as it is taken.
//
// None of them keeps state between calls; a pattern written as a literal is
// compiled once per call site when the program is planned (an invalid one
// still fails only when the call runs).
#pragma once

#include <span>
#include <string_view>

#include "platform/cel/env.h"
#include "platform/json/json.h"

namespace vesnar::expression::eval {

platform::cel::Value fn_starts_with(const platform::cel::Call& call);
platform::cel::Value fn_ends_with(const platform::cel::Call& call);
platform::cel::Value fn_contains(const platform::cel::Call& call);
platform::cel::Value fn_matches(const platform::cel::Call& call);
platform::cel::Value fn_glob(const platform::cel::Call& call);
platform::cel::Value fn_semver(const platform::cel::Call& call);
platform::cel::Value fn_bucket(const platform::cel::Call& call);
platform::cel::Value fn_cidr(const platform::cel::Call& call);
platform::cel::Value fn_present(const platform::cel::Call& call);
platform::cel::Value fn_missing(const platform::cel::Call& call);
platform::cel::Value fn_path(const platform::cel::Call& call);
platform::cel::Value fn_size(const platform::cel::Call& call);
platform::cel::Value fn_time_after(const platform::cel::Call& call);
platform::cel::Value fn_time_at_or_after(const platform::cel::Call& call);
platform::cel::Value fn_time_before(const platform::cel::Call& call);
platform::cel::Value fn_time_at_or_before(const platform::cel::Call& call);
platform::cel::Value fn_time_between(const platform::cel::Call& call);

// Equality used by `contains`: two numbers are equal when they denote the
// same value exactly (an integer equals a finite, integral double that
// converts to exactly it; NaN equals nothing); any other pair compares
// structurally, where nested numbers must also have the same representation
// (1 inside an array differs from 1.0 inside an array).
bool json_values_equal(const platform::json::Value& a, const platform::json::Value& b);

// One registered name.
struct AddedFunctionName {
  std::string_view name;
  platform::cel::Value (*impl)(const platform::cel::Call&);
};

// The 29 names, in registration order: startsWith, starts_with, prefix,
// endsWith, ends_with, suffix, contains, matches, regex, glob, semver,
// bucket, cidr, inCidr, in_cidr, present, missing, path, size, timeAfter,
// time_after, timeAtOrAfter, time_at_or_after, timeBefore, time_before,
// timeAtOrBefore, time_at_or_before, timeBetween, time_between.
std::span<const AddedFunctionName> added_function_names();

// Defines every name of the table in `env`, in order, replacing standard
// functions of the same name.
void register_added_functions(platform::cel::Environment& env);

}  // namespace vesnar::expression::eval
