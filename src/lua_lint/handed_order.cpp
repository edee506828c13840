// Walking the tables handed to a script in one order (see the header).
// Invariant: a table is walked in order exactly while the registry's object
// map holds its JSON object; its record, once made, lists the object's keys
// in order (1) with each key's position (2), and, once a walk has reached
// them, the keys the script added, sorted (3), with their positions (4).
#include "lua_lint/handed_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "lua_lint/sandbox.h"
#include "lua_lint/vm_table.h"

namespace vesnar::lua_lint {

namespace {

using platform::json::Value;

// Registry keys, by address.
const char kObjectsKey = 0;  // table -> light userdata, its JSON object
const char kRecordsKey = 0;  // table -> its record

// Fields of a record.
constexpr int kKeys = 1;
constexpr int kPositions = 2;
constexpr int kAdded = 3;
constexpr int kAddedPositions = 4;

// Stack slots of handed_next.
constexpr int kTable = 1;
constexpr int kKey = 2;
constexpr int kRecord = 3;

// Pushes the record of the table at kTable, making the listing of the
// object's keys first if there is none yet.
void push_record(lua_State* L, const Value& object) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kRecordsKey);
  lua_pushvalue(L, kTable);
  if (lua_rawget(L, -2) == LUA_TTABLE) {
    lua_remove(L, -2);
    return;
  }
  lua_pop(L, 1);
  LuaSandbox::HandoverScope handover(LuaSandbox::of(L));
  const auto& members = object.get_ref<const Value::object_t&>();
  const int count = members.size() > INT32_MAX ? INT32_MAX : static_cast<int>(members.size());
  lua_createtable(L, 4, 0);
  lua_createtable(L, count, 0);
  lua_createtable(L, 0, count);
  lua_Integer position = 0;
  for (const auto& member : members) {
    lua_pushlstring(L, member.first.data(), member.first.size());
    lua_pushvalue(L, -1);
    lua_rawseti(L, -4, ++position);
    lua_pushinteger(L, position);
    lua_rawset(L, -3);
  }
  lua_rawseti(L, -3, kPositions);
  lua_rawseti(L, -2, kKeys);
  lua_pushvalue(L, kTable);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);  // records[table] = record
  lua_remove(L, -2);
}

// Where an added key sorts: numbers, strings, booleans, the rest.
struct AddedKey {
  int rank = 0;
  lua_Number number = 0;
  std::string_view text;
  int position = 0;  // in the walk that found it
};

bool sorts_before(const AddedKey& a, const AddedKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.rank == 0) return a.number < b.number;
  if (a.rank == 1) return a.text < b.text;
  if (a.rank == 2) return a.number < b.number;
  return false;  // the rest keep the order they were found in
}

// Lists the keys of the table at kTable that its object does not hold,
// sorted, into the record at kRecord. Charged to the run: the slots the
// walk goes through and the comparisons of the sort.
void list_added_keys(lua_State* L) {
  LuaSandbox& sandbox = LuaSandbox::of(L);
  const vm::TableView view(lua_topointer(L, kTable));
  sandbox.charge_scanned_slots(view.array_size() + view.node_count());
  lua_rawgeti(L, kRecord, kPositions);
  const int positions = lua_gettop(L);
  lua_newtable(L);
  const int found = lua_gettop(L);
  std::vector<AddedKey> added;
  lua_pushnil(L);
  while (lua_next(L, kTable) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    if (lua_rawget(L, positions) == LUA_TNIL) {
      AddedKey key;
      switch (lua_type(L, -2)) {
        case LUA_TNUMBER:
          key.rank = 0;
          key.number = lua_tonumber(L, -2);
          break;
        case LUA_TSTRING: {
          key.rank = 1;
          std::size_t size = 0;
          const char* bytes = lua_tolstring(L, -2, &size);
          key.text = std::string_view(bytes, size);
          break;
        }
        case LUA_TBOOLEAN:
          key.rank = 2;
          key.number = lua_toboolean(L, -2);
          break;
        default:
          key.rank = 3;
          break;
      }
      key.position = static_cast<int>(added.size()) + 1;
      added.push_back(key);
      lua_pushvalue(L, -2);
      lua_rawseti(L, found, key.position);
    }
    lua_pop(L, 1);
  }
  std::stable_sort(added.begin(), added.end(), sorts_before);
  sandbox.add_instructions(added.size() * std::bit_width(added.size()));
  lua_createtable(L, static_cast<int>(added.size()), 0);
  lua_createtable(L, 0, static_cast<int>(added.size()));
  lua_Integer position = 0;
  for (const AddedKey& key : added) {
    lua_rawgeti(L, found, key.position);
    lua_pushvalue(L, -1);
    lua_rawseti(L, -4, ++position);
    lua_pushinteger(L, position);
    lua_rawset(L, -3);
  }
  lua_rawseti(L, kRecord, kAddedPositions);
  lua_rawseti(L, kRecord, kAdded);
  lua_settop(L, positions - 1);
}

// Pushes the first key of the list `field` of the record, from `from` on,
// that the table holds a value for, and the value; false when none does.
// The keys passed over are charged as slots walked.
bool push_next_held(lua_State* L, int field, lua_Integer from) {
  lua_rawgeti(L, kRecord, field);
  const int list = lua_gettop(L);
  const auto count = static_cast<lua_Integer>(lua_rawlen(L, list));
  for (lua_Integer at = from; at <= count; ++at) {
    lua_rawgeti(L, list, at);
    lua_pushvalue(L, -1);
    if (lua_rawget(L, kTable) != LUA_TNIL) {
      LuaSandbox::of(L).charge_scanned_slots(static_cast<std::size_t>(at - from));
      lua_remove(L, list);
      return true;
    }
    lua_pop(L, 2);
  }
  if (count >= from) LuaSandbox::of(L).charge_scanned_slots(static_cast<std::size_t>(count - from + 1));
  lua_pop(L, 1);
  return false;
}

// The position of the key at kKey in the list whose positions are the
// record's `field`, or 0.
lua_Integer position_in(lua_State* L, int field) {
  if (lua_rawgeti(L, kRecord, field) != LUA_TTABLE) {
    lua_pop(L, 1);
    return 0;
  }
  lua_pushvalue(L, kKey);
  lua_rawget(L, -2);
  const lua_Integer position = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0;
  lua_pop(L, 2);
  return position;
}

}  // namespace

void mark_handed_object(lua_State* L, int index, const Value& object) {
  index = lua_absindex(L, index);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kObjectsKey);
  lua_pushvalue(L, index);
  lua_pushlightuserdata(L, const_cast<Value*>(&object));
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

int handed_next(lua_State* L) {
  lua_settop(L, kKey);
  luaL_checkstack(L, 12, nullptr);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kObjectsKey);
  lua_pushvalue(L, kTable);
  if (lua_rawget(L, -2) != LUA_TLIGHTUSERDATA) {
    lua_settop(L, kKey);
    return 0;
  }
  const auto& object = *static_cast<const Value*>(lua_touserdata(L, -1));
  lua_settop(L, kKey);
  push_record(L, object);
  // The object's keys first, from the one after the key given.
  lua_Integer from = 1;
  if (!lua_isnil(L, kKey)) from = position_in(L, kPositions) + 1;
  if (lua_isnil(L, kKey) || from > 1) {
    if (push_next_held(L, kKeys, from)) return 2;
    list_added_keys(L);
    if (push_next_held(L, kAdded, 1)) return 2;
    lua_pushnil(L);
    return 1;
  }
  // Then the keys the script added, from the one given; a key added since
  // they were listed lists them anew.
  from = position_in(L, kAddedPositions);
  if (from == 0) {
    list_added_keys(L);
    from = position_in(L, kAddedPositions);
    if (from == 0) {
      lua_pushliteral(L, "invalid key to 'next'");
      return lua_error(L);
    }
  }
  if (push_next_held(L, kAdded, from + 1)) return 2;
  lua_pushnil(L);
  return 1;
}

void install_handed_order(lua_State* L) {
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kObjectsKey);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kRecordsKey);
}

}  // namespace vesnar::lua_lint
