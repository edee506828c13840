// Lazy tables over a JsonImage, and the base functions that fill them first.
// Invariant: a table is lazy exactly while its metatable is the registry's
// lazy metatable; its object node is then in the registry's node map, and
// the keys handed over one at a time are in its handed set (which outlives
// a script removing such a key, so the key is not handed over again).
#include "lua_lint/lazy_json.h"

#include <cmath>
#include <string_view>

#include "lua_lint/handed_order.h"
#include "lua_lint/vm_table.h"

namespace vesnar::lua_lint {

namespace {

using platform::json::Value;

// Registry keys, by address.
const char kLazyMetatableKey = 0;
const char kNodesKey = 0;   // weak keys: lazy table -> light userdata, its object node
const char kHandedKey = 0;  // weak keys: lazy table -> set of the keys handed over one at a time

bool is_lazy(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE || !lua_getmetatable(L, index)) return false;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLazyMetatableKey);
  const bool lazy = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return lazy;
}

// Pushes what the weak map under `map` holds for the table at `table`.
int push_record(lua_State* L, const char* map, int table) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, map);
  lua_pushvalue(L, table);
  const int type = lua_rawget(L, -2);
  lua_remove(L, -2);
  return type;
}

void set_record(lua_State* L, const char* map, int table) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, map);
  lua_pushvalue(L, table);
  lua_rotate(L, -3, -1);  // map, table, value
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// The members of the lazy table at `table` (none for any other table).
const Value::object_t& members_of(lua_State* L, int table) {
  static const Value::object_t kNone;
  push_record(L, &kNodesKey, table);
  const auto* node = static_cast<const Value*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return node != nullptr ? node->get_ref<const Value::object_t&>() : kNone;
}

void push_lazy_object(LuaSandbox&, lua_State* L, const Value& object) {
  luaL_checkstack(L, 4, nullptr);
  lua_newtable(L);
  const int table = lua_gettop(L);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLazyMetatableKey);
  lua_setmetatable(L, table);
  lua_pushlightuserdata(L, const_cast<Value*>(&object));
  set_record(L, &kNodesKey, table);
  mark_handed_object(L, table, object);
}

void push_member(LuaSandbox& sandbox, lua_State* L, const Value& member) {
  push_json(sandbox, L, member, push_lazy_object);
}

// Hands every member not handed yet over into the lazy table at `table` and
// makes it a plain table.
void fill(lua_State* L, int table) {
  LuaSandbox& sandbox = LuaSandbox::of(L);
  LuaSandbox::HandoverScope handover(sandbox);
  table = lua_absindex(L, table);
  luaL_checkstack(L, 4, nullptr);
  const auto& members = members_of(L, table);
  const bool some_handed = push_record(L, &kHandedKey, table) == LUA_TTABLE;
  const int handed = lua_gettop(L);
  for (const auto& [key, member] : members) {
    lua_pushlstring(L, key.data(), key.size());
    if (some_handed) {
      lua_pushvalue(L, -1);
      const bool done = lua_rawget(L, handed) != LUA_TNIL;
      lua_pop(L, 1);
      if (done) {
        lua_pop(L, 1);
        continue;
      }
    }
    push_member(sandbox, L, member);
    lua_rawset(L, table);
  }
  lua_pop(L, 1);
  for (const char* map : {&kNodesKey, &kHandedKey}) {
    lua_pushnil(L);
    set_record(L, map, table);
  }
  lua_pushnil(L);
  lua_setmetatable(L, table);
}

// __index(table, key): hands one member over. A lazy table is an object,
// which has no metatable, so a key it lacks (or that the script removed)
// reads nil.
int lazy_index(lua_State* L) {
  auto body = [](lua_State* L) {
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    const auto& members = members_of(L, 1);
    std::size_t size = 0;
    const char* bytes = lua_tolstring(L, 2, &size);
    const auto found = members.find(std::string_view(bytes, size));
    if (found == members.end()) return 0;
    LuaSandbox& sandbox = LuaSandbox::of(L);
    LuaSandbox::HandoverScope handover(sandbox);
    lua_settop(L, 2);
    if (push_record(L, &kHandedKey, 1) == LUA_TTABLE) {
      lua_pushvalue(L, 2);
      if (lua_rawget(L, 3) != LUA_TNIL) return 0;
      lua_pop(L, 1);
    } else {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushvalue(L, -1);
      set_record(L, &kHandedKey, 1);
    }
    push_member(sandbox, L, found->second);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, 1);
    lua_pushvalue(L, 2);
    lua_pushboolean(L, 1);
    lua_rawset(L, 3);
    return 1;
  };
  return call_host(L, body);
}

int raw_set(lua_State* L) {
  lua_rawset(L, 1);
  return 0;
}

// __newindex(table, key, value): the table lacks the key, so the plain table
// would take it raw. A nil or NaN key is refused in Lua's words, placed at
// the script's assignment as the VM places it.
int lazy_newindex(lua_State* L) {
  fill(L, 1);
  lua_settop(L, 3);
  const bool refused = lua_isnil(L, 2) || (lua_type(L, 2) == LUA_TNUMBER && !lua_isinteger(L, 2) &&
                                           std::isnan(lua_tonumber(L, 2)));
  if (!refused) {
    lua_rawset(L, 1);
    return 0;
  }
  lua_pushcfunction(L, raw_set);
  lua_insert(L, 1);
  const int status = lua_pcall(L, 3, 0, 0);
  if (status == LUA_OK) return 0;
  if (status == LUA_ERRRUN && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int lazy_len(lua_State* L) {
  fill(L, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, 1)));
  return 1;
}

// ---------------------------------------------------------------------------
// The base functions that see raw contents or metatables. Those looking a
// key up charge the run for it (bounded_library.h) before they do.

// next(t, k), charged for the key it looks up and for the slots it goes
// through to the next key: a table emptied but for its last slot is
// otherwise walked whole at every call.
int base_next(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  LuaSandbox& sandbox = LuaSandbox::of(L);
  charge_key_lookup(L, sandbox, 1, 2);
  fill_lazy_table(L, 1);
  // The engine's tables walk in their documents' order.
  if (const int results = handed_next(L)) return results;
  lua_pushvalue(L, 2);
  const bool more = lua_next(L, 1) != 0;
  // Positions read after the lookup, which has hashed a long string key.
  const vm::TableView table(lua_topointer(L, 1));
  const std::size_t slots = table.array_size() + table.node_count();
  const std::size_t from = lua_isnil(L, 2) ? 0 : table.position(copy_slot(L, 2).slot(), slots) + 1;
  const std::size_t to = more ? table.position(copy_slot(L, -2).slot(), slots) + 1 : slots;
  if (from <= slots && to <= slots && to >= from) sandbox.charge_scanned_slots(to - from);
  if (more) return 2;
  lua_pushnil(L);
  return 1;
}

int base_pairs(lua_State* L) {
  luaL_checkany(L, 1);
  fill_lazy_table(L, 1);
  if (luaL_getmetafield(L, 1, "__pairs") == LUA_TNIL) {
    lua_pushcfunction(L, base_next);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
  } else {
    lua_pushvalue(L, 1);
    lua_call(L, 1, 3);
  }
  return 3;
}

// rawget(t, k) with 2 arguments, rawset(t, k, v) with 3. A `__mode` field
// is never set (instruction_price.h).
int raw_access(lua_State* L, int arguments) {
  luaL_checktype(L, 1, LUA_TTABLE);
  for (int argument = 2; argument <= arguments; ++argument) luaL_checkany(L, argument);
  lua_settop(L, arguments);
  if (arguments == 3 && !lua_isnil(L, 3) && lua_type(L, 2) == LUA_TSTRING &&
      lua_topointer(L, 2) == LuaSandbox::of(L).pricer().mode_name()) {
    return luaL_error(L, "%s", kModeRefusal);
  }
  charge_key_lookup(L, LuaSandbox::of(L), 1, 2);
  fill_lazy_table(L, 1);
  if (arguments == 2) {
    lua_rawget(L, 1);
  } else {
    lua_rawset(L, 1);
  }
  return 1;
}

int base_rawget(lua_State* L) { return raw_access(L, 2); }
int base_rawset(lua_State* L) { return raw_access(L, 3); }

int base_rawlen(lua_State* L) {
  const int type = lua_type(L, 1);
  luaL_argexpected(L, type == LUA_TTABLE || type == LUA_TSTRING, 1, "table or string");
  fill_lazy_table(L, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, 1)));
  return 1;
}

int base_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  fill_lazy_table(L, 1);
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  luaL_getmetafield(L, 1, "__metatable");
  return 1;
}

void new_weak_keyed_table(lua_State* L, const char* key) {
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

}  // namespace

void push_lazy_json(LuaSandbox& sandbox, lua_State* L, const JsonImage& image) {
  LuaSandbox::HandoverScope handover(sandbox);
  if (!image.convertible_) {
    // The plain conversion raises its own error.
    push_json(sandbox, L, image.value_);
    return;
  }
  push_member(sandbox, L, image.value_);
}

void fill_lazy_table(lua_State* L, int index) {
  if (is_lazy(L, index)) fill(L, index);
}

void install_lazy_json(lua_State* L) {
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, lazy_index);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, lazy_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, lazy_len);
  lua_setfield(L, -2, "__len");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kLazyMetatableKey);
  new_weak_keyed_table(L, &kNodesKey);
  new_weak_keyed_table(L, &kHandedKey);
  install_handed_order(L);

  const luaL_Reg functions[] = {
      {"next", base_next},     {"pairs", base_pairs},   {"rawget", base_rawget},
      {"rawset", base_rawset}, {"rawlen", base_rawlen}, {"getmetatable", base_getmetatable},
  };
  for (const luaL_Reg& function : functions) {
    lua_pushcfunction(L, function.func);
    lua_setglobal(L, function.name);
  }
}

}  // namespace vesnar::lua_lint
