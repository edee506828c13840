// Internal to the added functions: reading the JSON form of a CEL value
// (platform/cel/json.h) without building it. A hydrated catalog entry
// shares the views it refers to, so its JSON form may be exponentially
// larger than the entry; these walks look only at what they need, and
// charge what they look at to the evaluation running on the thread (a step
// per value or pointer token, steps_for_bytes per text compared).
//
// Each walk expects a value already known to have a JSON form (args::
// json_form); it answers what the same question asked of the converted
// value would, and fails only with the error value to return (the Limit
// error once the budget is spent).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/cel/value.h"

namespace vesnar::expression::eval::json_form {

// Whether values of `kind` have a JSON text as their form: strings, and
// bytes, timestamps, durations and types, which convert to texts.
bool is_text(platform::cel::Kind kind);

// The JSON text of a value with is_text: a string itself, anything else
// converted into `storage`. Fails with the error to return, under
// `error_name`.
std::expected<std::string_view, platform::cel::Value> text(const platform::cel::Value& value,
                                                           std::string_view error_name, std::string& storage);

// The value of the member named `name` in the map's JSON form (a key writes
// as key_text), or nullptr.
const platform::cel::Value* member(const platform::cel::Map& map, std::string_view name);
// The same in a map value, making only that member of a map whose members
// are made one at a time (Value::find_member).
const platform::cel::Value* member(const platform::cel::Value& map, std::string_view name);

// What platform::json::find_pointer finds in the JSON form of `root`: the
// value there (which converts to what it would find), or nullptr. Charged
// the pointer's bytes and a step per token.
std::expected<const platform::cel::Value*, platform::cel::Value> find_pointer(const platform::cel::Value& root,
                                                                             std::string_view pointer);
// Whether find_pointer finds a value, charged the same: what the pointer
// names is looked up, not made (a list's length, a map's member names,
// asked of a deferred container's source when it knows them).
std::expected<bool, platform::cel::Value> names_value(const platform::cel::Value& root, std::string_view pointer);

// json_values_equal (functions.h) of the two JSON forms: numbers by exact
// value at the top, structural below. Two sides that share one list or map
// are equal without a look inside. Charged a step per pair of values
// compared and the bytes of the texts compared.
std::expected<bool, platform::cel::Value> values_equal(const platform::cel::Value& a, const platform::cel::Value& b,
                                                       std::string_view error_name);

}  // namespace vesnar::expression::eval::json_form
