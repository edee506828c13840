// JSON <-> Lua conversion and text reads for the sandbox. Both walks are
// recursive and stop at kMaxConversionDepth as an ordinary error; at that
// depth they hold a few hundred KiB of native stack at most.
#include "lua_lint/convert.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lua_lint/handed_order.h"
#include "platform/text/utf8.h"

namespace vesnar::lua_lint {

namespace {

using platform::json::Value;

// Each return leaves one new value on top of the stack, which the array and object cases rely on
// when they store a child. The depth is the number of containers around the value, so the root has
// 0 and a value at exactly kMaxConversionDepth still converts.
void push_json_at(LuaSandbox& sandbox, lua_State* L, const Value& value, std::size_t depth, ObjectPusher push_object) {
  if (depth > kMaxConversionDepth) {
    sandbox.raise_host_error(
        L, fmt::format("error converting JSON to Lua (nesting deeper than the limit of {} levels)",
                       kMaxConversionDepth));
  }
  // A value, a key and the table under construction.
  luaL_checkstack(L, 3, nullptr);
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      // Null is a light userdata holding a null pointer, not nil: storing nil in a table would
      // drop the member or leave a hole in an array. to_json_at turns the same pointer back into
      // null.
      lua_pushlightuserdata(L, nullptr);
      return;
    case Value::value_t::boolean:
      lua_pushboolean(L, value.get<bool>() ? 1 : 0);
      return;
    case Value::value_t::number_integer:
      lua_pushinteger(L, static_cast<lua_Integer>(value.get<std::int64_t>()));
      return;
    case Value::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      // Values up to the largest lua_Integer stay exact integers. Above that a float is pushed,
      // which may round: 18446744073709551615 becomes 2^64.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max())) {
        lua_pushinteger(L, static_cast<lua_Integer>(number));
      } else {
        lua_pushnumber(L, static_cast<lua_Number>(number));
      }
      return;
    }
    case Value::value_t::number_float:
      lua_pushnumber(L, value.get<double>());
      return;
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case Value::value_t::binary:
      lua_pushlightuserdata(L, nullptr);
      return;
    case Value::value_t::array: {
      const auto& items = value.get_ref<const Value::array_t&>();
      // The size is only a preallocation hint, passed as an int, so clamping it loses no items.
      lua_createtable(L, items.size() > INT32_MAX ? INT32_MAX : static_cast<int>(items.size()), 0);
      lua_Integer position = 0;
      for (const Value& item : items) {
        push_json_at(sandbox, L, item, depth + 1, push_object);
        lua_rawseti(L, -2, ++position);
      }
      // The marker metatable keeps an empty array an array on the way back: without it,
      // table_to_json would see a table with no keys and make an object.
      sandbox.push_array_marker();
      lua_setmetatable(L, -2);
      return;
    }
    case Value::value_t::object: {
      const auto& members = value.get_ref<const Value::object_t&>();
      // The callback takes over the whole object, members included, and is not told the depth. It
      // also gets objects found inside arrays, since the recursion passes it on; an empty object
      // is still built below.
      if (push_object != nullptr && !members.empty()) {
        push_object(sandbox, L, value);
        return;
      }
      lua_createtable(L, 0, members.size() > INT32_MAX ? INT32_MAX : static_cast<int>(members.size()));
      for (const auto& [key, member] : members) {
        lua_pushlstring(L, key.data(), key.size());
        push_json_at(sandbox, L, member, depth + 1, push_object);
        lua_rawset(L, -3);
      }
      mark_handed_object(L, -1, value);
      return;
    }
  }
}

using JsonResult = std::expected<Value, std::string>;

JsonResult to_json_at(LuaSandbox& sandbox, lua_State* L, int index, std::size_t depth);

// The value must already be a string, as both callers ensure: on a number lua_tolstring would
// convert the stack slot in place, and doing that to a key confuses lua_next.
std::expected<std::string, std::string> string_for_json(LuaSandbox& sandbox, lua_State* L, int index) {
  std::size_t size = 0;
  const char* bytes = lua_tolstring(L, index, &size);
  std::string_view text(bytes, size);
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(conversion_error("string", "JSON", "invalid UTF-8"));
  }
  sandbox.charge(L, size);
  return std::string(text);
}

// Compares the metatable with the marker by identity. Without a metatable nothing has been pushed,
// so the early return leaves the stack balanced.
bool is_marked_array(LuaSandbox& sandbox, lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return false;
  sandbox.push_array_marker();
  bool marked = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return marked;
}

// The items 1..length of the table at `index`, as a JSON array.
JsonResult items_to_json(LuaSandbox& sandbox, lua_State* L, int index, lua_Integer length, std::size_t depth) {
  Value array = Value::array();
  for (lua_Integer i = 1; i <= length; ++i) {
    // Raw access runs no metamethods. A nil within the length comes out as JSON null.
    lua_rawgeti(L, index, i);
    auto item = to_json_at(sandbox, L, lua_gettop(L), depth + 1);
    // Popped before the result is checked, so success and failure leave the same stack.
    lua_pop(L, 1);
    if (!item) return item;
    sandbox.charge(L, 0);
    array.push_back(std::move(*item));
  }
  return array;
}

// The index must be absolute, because keys and values are pushed while it is in use. A marked
// array skips the key scan and takes its raw length; other tables are walked once to settle their
// shape and again to convert.
JsonResult table_to_json(LuaSandbox& sandbox, lua_State* L, int index, std::size_t depth) {
  if (is_marked_array(sandbox, L, index)) {
    return items_to_json(sandbox, L, index, static_cast<lua_Integer>(lua_rawlen(L, index)), depth);
  }
  // Decide the shape first: all string keys (object) or exactly 1..n (array).
  std::size_t count = 0;
  // Both flags hold for an empty table; all_strings is tested first, so an unmarked empty table
  // becomes an object.
  bool all_strings = true;
  bool all_integers = true;
  lua_Integer largest = 0;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    // Only the value goes; lua_next needs the key left on top to find the next one.
    lua_pop(L, 1);
    ++count;
    if (lua_type(L, -1) == LUA_TSTRING) {
      all_integers = false;
    } else if (lua_type(L, -1) == LUA_TNUMBER && lua_isinteger(L, -1) && lua_tointeger(L, -1) >= 1) {
      all_strings = false;
      largest = std::max(largest, lua_tointeger(L, -1));
    } else {
      all_strings = false;
      all_integers = false;
    }
  }
  if (all_strings) {
    Value object = Value::object();
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
      auto key = string_for_json(sandbox, L, -2);
      if (!key) {
        // Key and value are both still on the stack here; after the member's conversion below only
        // the key is left.
        lua_pop(L, 2);
        return std::unexpected(std::move(key.error()));
      }
      auto member = to_json_at(sandbox, L, lua_gettop(L), depth + 1);
      lua_pop(L, 1);
      if (!member) {
        lua_pop(L, 1);
        return member;
      }
      object[std::move(*key)] = std::move(*member);
    }
    return object;
  }
  // Keys are distinct and at least 1, so the largest equals the count only for exactly 1..n. Keys
  // 1, 2, 3 give 3 and 3, an array; keys 1 and 3 give 3 and 2, and are refused.
  if (all_integers && static_cast<std::size_t>(largest) == count) {
    return items_to_json(sandbox, L, index, largest, depth);
  }
  return std::unexpected(conversion_error("table", "JSON", "mixed keys"));
}

// Values with no JSON form come back as an error result, and the stack is left as it was found.
JsonResult to_json_at(LuaSandbox& sandbox, lua_State* L, int index, std::size_t depth) {
  if (depth > kMaxConversionDepth) {
    return std::unexpected(conversion_error(lua_value_type_name(L, index), "JSON",
                                            fmt::format("nesting deeper than the limit of {} levels",
                                                        kMaxConversionDepth)));
  }
  // Reserved anew at each level, since every enclosing table keeps its key or item on the stack
  // while its children convert.
  luaL_checkstack(L, 4, nullptr);
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return Value(nullptr);
    case LUA_TLIGHTUSERDATA:
      // Only the null pointer stands for JSON null; another light userdata falls through to the
      // error at the end.
      if (lua_touserdata(L, index) == nullptr) return Value(nullptr);
      break;
    case LUA_TBOOLEAN:
      return Value(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
      // The integer and float subtypes stay apart, so 1 becomes a JSON integer and 1.0 a JSON
      // float.
      if (lua_isinteger(L, index)) return Value(static_cast<std::int64_t>(lua_tointeger(L, index)));
      return Value(static_cast<double>(lua_tonumber(L, index)));
    case LUA_TSTRING: {
      auto text = string_for_json(sandbox, L, index);
      if (!text) return std::unexpected(std::move(text.error()));
      return Value(std::move(*text));
    }
    case LUA_TTABLE:
      return table_to_json(sandbox, L, index, depth);
    default:
      break;
  }
  return std::unexpected(conversion_error(lua_value_type_name(L, index), "JSON"));
}

}  // namespace

void push_json(LuaSandbox& sandbox, lua_State* L, const platform::json::Value& value) {
  push_json_at(sandbox, L, value, 0, nullptr);
}

void push_json(LuaSandbox& sandbox, lua_State* L, const platform::json::Value& value, ObjectPusher push_object) {
  push_json_at(sandbox, L, value, 0, push_object);
}

bool within_conversion_depth(const platform::json::Value& value) {
  // Depth-first with an explicit stack: the value may nest arbitrarily deep.
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // The pair is copied, not referenced, because pop_back destroys the entry it came from.
    const auto [at, depth] = pending.back();
    pending.pop_back();
    // The same bound and root depth as in push_json_at, so a value accepted here does not hit its
    // depth error.
    if (depth > kMaxConversionDepth) return false;
    if (at->is_array() || at->is_object()) {
      for (const Value& child : *at) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

std::expected<platform::json::Value, std::string> lua_to_json(LuaSandbox& sandbox, lua_State* L, int index) {
  // Made absolute once, as a relative index would point elsewhere as soon as the walk pushes
  // something.
  return to_json_at(sandbox, L, lua_absindex(L, index), 0);
}

// Nil or an absent argument gives an empty optional, which differs from an empty string. Numbers
// are accepted as text; other types are errors.
std::expected<std::optional<std::string>, std::string> read_optional_text(LuaSandbox& sandbox, lua_State* L,
                                                                          int index) {
  index = lua_absindex(L, index);
  switch (lua_type(L, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return std::optional<std::string>();
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* bytes = lua_tolstring(L, index, &size);
      std::string_view text(bytes, size);
      if (!platform::text::is_valid_utf8(text)) {
        return std::unexpected(conversion_error("string", "string", "invalid UTF-8"));
      }
      sandbox.charge(L, size);
      return std::optional<std::string>(std::string(text));
    }
    case LUA_TNUMBER: {
      // A number's Lua string form, made on a copy so the caller's value stays.
      luaL_checkstack(L, 1, nullptr);
      lua_pushvalue(L, index);
      std::size_t size = 0;
      const char* bytes = lua_tolstring(L, -1, &size);
      sandbox.charge(L, size);
      // The bytes belong to the Lua string on the stack, so they are copied out before the pop
      // lets it be collected.
      std::optional<std::string> text(std::in_place, bytes, size);
      lua_pop(L, 1);
      return text;
    }
    default:
      return std::unexpected(conversion_error(lua_value_type_name(L, index), "string", "expected string or number"));
  }
}

}  // namespace vesnar::lua_lint
