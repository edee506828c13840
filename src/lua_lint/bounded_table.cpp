// table.move, table.insert, table.remove, table.concat and the wrapped
// table.sort of the bounded library.
#include <string_view>

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint::bounded {
namespace {

enum TableNeed { kRead = 1, kWrite = 2, kLength = 4 };

bool has_raw_field(lua_State* L, const char* key) {
  lua_pushstring(L, key);
  const bool present = lua_rawget(L, -2) != LUA_TNIL;
  lua_pop(L, 1);
  return present;
}

// A table, or a value whose metatable provides the access `need` asks for.
void check_table_like(lua_State* L, int arg, int need) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  if (lua_getmetatable(L, arg)) {
    const bool ok = (!(need & kRead) || has_raw_field(L, "__index")) &&
                    (!(need & kWrite) || has_raw_field(L, "__newindex")) &&
                    (!(need & kLength) || has_raw_field(L, "__len"));
    lua_pop(L, 1);
    if (ok) return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);
}

// Steps a sort call has counted, shared by its comparator calls.
struct SortMeter {
  std::uint64_t pending;
};

// The comparator every sort is handed. Upvalues: 1 control, 2 the caller's
// comparator or nil, 3 SortMeter.
int counting_comparator(lua_State* L) {
  auto* meter = static_cast<SortMeter*>(lua_touserdata(L, lua_upvalueindex(3)));
  std::uint64_t steps = 1;
  if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING) {
    std::size_t la = 0;
    std::size_t lb = 0;
    const char* a = lua_tolstring(L, 1, &la);
    const char* b = lua_tolstring(L, 2, &lb);
    steps += ordering_steps(std::string_view(a, la), std::string_view(b, lb));
  }
  meter->pending += steps;
  if (meter->pending >= kStepsPerCheck) {
    BoundedLibraryControl& control = control_of(L);
    control.add_instructions(meter->pending);
    meter->pending = 0;
    Meter check(L, control);  // reads the clock and raises past a limit
  }
  if (lua_isnil(L, lua_upvalueindex(2))) {
    lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

}  // namespace

int table_move(lua_State* L) {
  Meter meter(L, control_of(L));
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int dest = lua_isnoneornil(L, 5) ? 1 : 5;
  check_table_like(L, 1, kRead);
  check_table_like(L, dest, kWrite);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    // Copy backwards only when the ranges overlap with the destination after
    // the source inside one table.
    const bool forward = t > e || t <= f || (dest != 1 && !lua_compare(L, 1, dest, LUA_OPEQ));
    if (forward) {
      for (lua_Integer i = 0; i < n; ++i) {
        meter.charge(1);
        lua_geti(L, 1, f + i);
        lua_seti(L, dest, t + i);
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; --i) {
        meter.charge(1);
        lua_geti(L, 1, f + i);
        lua_seti(L, dest, t + i);
      }
    }
  }
  lua_pushvalue(L, dest);
  return 1;
}

// Shifting elements up or down calls no Lua code when the list has no
// metamethods, and a `__len` may claim any length: one step per element.
int table_insert(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kWrite | kLength);
  // The first empty position; a length of the largest integer wraps.
  const auto end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(luaL_len(L, 1)) + 1u);
  lua_Integer position = end;
  switch (lua_gettop(L)) {
    case 2:
      break;
    case 3:
      position = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u < static_cast<lua_Unsigned>(end), 2,
                    "position out of bounds");
      for (lua_Integer i = end; i > position; --i) {
        meter.charge(1);
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, position);  // the value, last argument
  return 0;
}

int table_remove(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kWrite | kLength);
  const lua_Integer size = luaL_len(L, 1);
  lua_Integer position = luaL_optinteger(L, 2, size);
  // Besides 1..size, the position may be size + 1, or 0 for an empty list.
  // The stock function (Lua 5.4.4) blames argument #1 for a bad position.
  if (position != size) {
    luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                  "position out of bounds");
  }
  lua_geti(L, 1, position);  // the result
  for (; position < size; ++position) {
    meter.charge(1);
    lua_geti(L, 1, position + 1);
    lua_seti(L, 1, position);
  }
  lua_pushnil(L);
  lua_seti(L, 1, position);
  return 1;
}

// An `__index` that is a C function yields an element without running Lua
// code or, for an empty text, growing the result: one step per element.
int table_concat(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kLength);
  const lua_Integer length = luaL_len(L, 1);
  std::size_t separator_size = 0;
  const char* separator = luaL_optlstring(L, 2, "", &separator_size);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  const lua_Integer last = luaL_opt(L, luaL_checkinteger, 4, length);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  const auto add_element = [&](lua_Integer at) {
    meter.charge(1);
    const int type = lua_geti(L, 1, at);
    if (type != LUA_TSTRING) {
      if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1), at);
      }
      meter.charge(conversion_steps(L, -1, false, true));  // a number written as text
    }
    luaL_addvalue(&buffer);
  };
  for (; i < last; ++i) {
    add_element(i);
    luaL_addlstring(&buffer, separator, separator_size);
  }
  if (i == last) add_element(i);
  luaL_pushresult(&buffer);
  return 1;
}

int table_sort(lua_State* L) {
  BoundedLibraryControl& control = control_of(L);
  { Meter check(L, control); }
  lua_CFunction stock = lua_tocfunction(L, lua_upvalueindex(2));
  // The stock function runs as this very call, so its errors read the same.
  // A comparator that is no function fails before any comparison (or is
  // never used for fewer than two elements), so the stock function may see
  // it as it is.
  if (!lua_isnoneornil(L, 2) && lua_type(L, 2) != LUA_TFUNCTION) return stock(L);
  lua_settop(L, 2);
  lua_pushlightuserdata(L, &control);
  lua_pushvalue(L, 2);
  auto* meter = static_cast<SortMeter*>(lua_newuserdatauv(L, sizeof(SortMeter), 0));
  meter->pending = 0;
  lua_pushcclosure(L, counting_comparator, 3);
  lua_replace(L, 2);
  const int results = stock(L);
  control.add_instructions(meter->pending);
  return results;
}

}  // namespace vesnar::lua_lint::bounded
