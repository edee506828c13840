// Installing the bounded string and table functions into a state, and the
// step meter they share.
#include "lua_lint/bounded_library.h"

#include <string>

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint {
namespace bounded {

void raise_limits(lua_State* L, BoundedLibraryControl& control) {
  control.raise_limit_error(L);
  // Not reached: the control raises. lua_error never returns either.
  lua_error(L);
  __builtin_unreachable();
}

void Meter::flush() {
  control_.add_instructions(pending_);
  pending_ = 0;
  check();
}

void Meter::check() {
  if (control_.tripped() || control_.instructions() > control_.instruction_budget() ||
      std::chrono::steady_clock::now() - control_.hook_installed_at() > control_.wall_clock_budget()) {
    raise_limits(L_, control_);
  }
}

}  // namespace bounded

namespace {

struct Replacement {
  const char* name;
  lua_CFunction function;
  bool wraps_stock;  // the stock function becomes upvalue 2
};

constexpr Replacement kStringFunctions[] = {
    {"find", bounded::string_find, false},   {"match", bounded::string_match, false},
    {"gmatch", bounded::string_gmatch, false}, {"gsub", bounded::string_gsub, false},
    {"rep", bounded::string_rep, false},       {"byte", bounded::charged_by_results, true},
};

constexpr Replacement kTableFunctions[] = {
    {"move", bounded::table_move, false},
    {"insert", bounded::table_insert, false},
    {"remove", bounded::table_remove, false},
    {"concat", bounded::table_concat, false},
    {"sort", bounded::table_sort, true},
    {"unpack", bounded::charged_by_results, true},
};

constexpr Replacement kUtf8Functions[] = {
    {"codepoint", bounded::charged_by_results, true},
    {"len", bounded::utf8_len, true},
    {"offset", bounded::utf8_offset, true},
};

constexpr Replacement kBaseFunctions[] = {
    {"tonumber", bounded::base_tonumber, true},
    {"rawequal", bounded::base_rawequal, true},
};

template <std::size_t N>
void replace_in(lua_State* L, void* control, const char* library, const Replacement (&functions)[N]) {
  // Stack: 1 control, 2 loaded-modules table.
  if (lua_getfield(L, 2, library) != LUA_TTABLE) {
    luaL_error(L, "the %s library is not open", library);
  }
  const int table = lua_gettop(L);
  for (const Replacement& r : functions) {
    lua_pushlightuserdata(L, control);
    int upvalues = 1;
    if (r.wraps_stock) {
      lua_getfield(L, table, r.name);
      if (lua_tocfunction(L, -1) == r.function) {
        // Installed before: wrap the stock function again, not our wrapper.
        lua_getupvalue(L, -1, 2);
        lua_remove(L, -2);
      }
      if (lua_tocfunction(L, -1) == nullptr) {
        luaL_error(L, "%s.%s is not the library function", library, r.name);
      }
      upvalues = 2;
    }
    lua_pushcclosure(L, r.function, upvalues);
    lua_setfield(L, table, r.name);
  }
  lua_pop(L, 1);
}

int install_body(lua_State* L) {
  void* control = lua_touserdata(L, 1);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  replace_in(L, control, "string", kStringFunctions);
  replace_in(L, control, "table", kTableFunctions);
  replace_in(L, control, LUA_UTF8LIBNAME, kUtf8Functions);
  replace_in(L, control, LUA_GNAME, kBaseFunctions);
  lua_getfield(L, 2, LUA_GNAME);
  bounded::install_print(L, lua_gettop(L), control);
  lua_pop(L, 1);
  return 0;
}

}  // namespace

error::Result<void> install_bounded_library(lua_State* L, BoundedLibraryControl& control) {
  if (!lua_checkstack(L, 8)) {
    return error::fail("not enough memory");
  }
  lua_pushcfunction(L, install_body);
  lua_pushlightuserdata(L, &control);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    const char* text = lua_tostring(L, -1);
    std::string message = text != nullptr ? text : "error object is not a string";
    lua_pop(L, 1);
    return error::fail(std::move(message));
  }
  return {};
}

}  // namespace vesnar::lua_lint
