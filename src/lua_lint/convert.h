// Values crossing between the host and a sandboxed state: JSON values into
// Lua values and back, and Lua values read as texts.
//
// JSON null becomes a light userdata holding the null pointer (not nil, so
// an object member whose value is null stays present); arrays become tables
// with the elements at 1..n and the shared array marker metatable, so an
// empty array stays distinguishable from an empty object.
//
// Every function here pushes or copies, so it may raise a Lua error (a
// memory error included): call it inside LuaSandbox::protect or a host
// function. Texts copied out are charged to the run's memory first.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lua_lint/sandbox.h"
#include "platform/json/json.h"

namespace vesnar::lua_lint {

// Levels the handler objects wrap package JSON in: a sample's or a catalog
// entry's value sits five levels down the package object
// (package.evaluation_contexts[id].samples[key].value), the deepest place
// any JSON document of the package is put.
inline constexpr std::size_t kHandlerObjectLevels = 5;

// Deepest nesting either conversion walks: a document as deep as the JSON
// reader accepts (platform::json::kMaxNestingDepth), at its deepest place in
// a handler object. Both walks recurse natively, a few hundred bytes of
// stack a level, and call no Lua function, so Lua's own bound on nested C
// calls never applies; the Lua stack grows by two slots a level.
inline constexpr std::size_t kMaxConversionDepth = platform::json::kMaxNestingDepth + kHandlerObjectLevels;
static_assert(kMaxConversionDepth == 517, "the messages below name the limit");

// Pushes `value` converted into a Lua value, whose objects iterate in the
// document's order (handed_order.h): `value` must outlive the state. Nesting
// past kMaxConversionDepth raises the host error "error converting JSON to
// Lua (nesting deeper than the limit of 517 levels)".
void push_json(LuaSandbox& sandbox, lua_State* L, const platform::json::Value& value);

// Pushes one non-empty JSON object as a Lua value.
using ObjectPusher = void (*)(LuaSandbox& sandbox, lua_State* L, const platform::json::Value& object);
// As push_json, but every non-empty object in `value` (`value` itself
// included) is pushed by `push_object` instead of being converted here.
void push_json(LuaSandbox& sandbox, lua_State* L, const platform::json::Value& value, ObjectPusher push_object);

// Whether push_json converts `value` without reaching the nesting cap.
bool within_conversion_depth(const platform::json::Value& value);

// Reads the value at `index` as JSON: nil and the null light userdata give
// null, booleans, integers (signed 64-bit), floats and UTF-8 strings map to
// themselves, a table marked as an array gives the array of its elements
// 1..n (read raw), another table an object when every key is a string or an
// array when its keys are exactly 1..n (an empty unmarked table is an empty
// object). Anything else is an error text "error converting Lua {} to JSON"
// (with a detail for invalid UTF-8, mixed keys and nesting past
// kMaxConversionDepth). Metamethods are not called.
std::expected<platform::json::Value, std::string> lua_to_json(LuaSandbox& sandbox, lua_State* L, int index);

// Reads the value at `index` as text: nil gives nullopt, a string holding
// valid UTF-8 its bytes, a number its Lua string form ("5", "5.0"); anything
// else is an error text: "error converting Lua {type} to string (expected
// string or number)" or "error converting Lua string to string (invalid
// UTF-8)". A text read is charged to the run's memory.
std::expected<std::optional<std::string>, std::string> read_optional_text(LuaSandbox& sandbox, lua_State* L,
                                                                          int index);

}  // namespace vesnar::lua_lint
