// Internal to the added functions: taking operands from a call. Each helper
// returns the error value to return from the function, or nothing when the
// operand was taken.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cel/env.h"
#include "platform/cel/json.h"
#include "platform/json/json.h"

namespace vesnar::expression::eval {

// Planning-time specialisations of matches and glob for a literal pattern.
platform::cel::FunctionImpl prepare_matches(const platform::cel::CallSite& site);
platform::cel::FunctionImpl prepare_glob(const platform::cel::CallSite& site);

}  // namespace vesnar::expression::eval

namespace vesnar::expression::eval::args {

using Error = std::optional<platform::cel::Value>;

// At least `n` arguments (the receiver does not count).
inline Error count(const platform::cel::Call& call, std::size_t n) {
  if (call.args.size() < n) return platform::cel::argument_count_error(call.function, n, call.args.size());
  return std::nullopt;
}

// Argument `i` as a CEL string.
inline Error text(const platform::cel::Call& call, std::size_t i, const std::string*& out) {
  if (call.args[i].kind() != platform::cel::Kind::String) {
    return platform::cel::no_such_overload(call.function, call.args);
  }
  out = &call.args[i].as_string();
  return std::nullopt;
}

// Argument `i` as a CEL int (a uint does not qualify).
inline Error integer(const platform::cel::Call& call, std::size_t i, std::int64_t& out) {
  if (call.args[i].kind() != platform::cel::Kind::Int) {
    return platform::cel::no_such_overload(call.function, call.args);
  }
  out = call.args[i].as_int();
  return std::nullopt;
}

// What a failed conversion of an operand fails the call with: the Limit
// error when the conversion spent the evaluation's budget, else a function
// error under `error_name` carrying the converter's message.
inline platform::cel::Value conversion_error(std::string_view error_name, std::string message) {
  const platform::cel::EvalBudget* budget = platform::cel::current_budget();
  if (budget != nullptr && !budget->exhausted.empty()) {
    return platform::cel::Value::error(platform::cel::ErrorCode::Limit, std::string(budget->exhausted));
  }
  return platform::cel::function_error(error_name, std::move(message));
}

// Argument `i` converted to JSON (charged to the evaluation); a failed
// conversion fails as conversion_error says.
inline Error json(const platform::cel::Call& call, std::size_t i, std::string_view error_name,
                  platform::json::Value& out) {
  auto converted = platform::cel::to_json(call.args[i]);
  if (!converted) return conversion_error(error_name, std::move(converted.error()));
  out = std::move(*converted);
  return std::nullopt;
}

// Argument `i` known to have a JSON form, which json_form.h then reads in
// place: a list or map is checked without building its form (a hydrated
// entry's form may be exponentially larger than the entry), another value
// fails as its conversion would.
inline Error json_form(const platform::cel::Call& call, std::size_t i, std::string_view error_name) {
  const platform::cel::Value& value = call.args[i];
  switch (value.kind()) {
    case platform::cel::Kind::String: return std::nullopt;
    case platform::cel::Kind::List:
    case platform::cel::Kind::Map: {
      auto checked = platform::cel::check_json_form(value);
      if (!checked) return conversion_error(error_name, std::move(checked.error()));
      return std::nullopt;
    }
    default: {
      auto converted = platform::cel::to_json(value);
      if (!converted) return conversion_error(error_name, std::move(converted.error()));
      return std::nullopt;
    }
  }
}

}  // namespace vesnar::expression::eval::args
