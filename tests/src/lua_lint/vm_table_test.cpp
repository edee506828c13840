// Tables and operands as the VM keeps them, read from the Lua library the
// engine is linked with: what each reading gives is compared with what the
// public interface says of the same value.
#include "lua_lint/vm_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/lua_lint/bounded_test_control.h"

namespace vesnar::lua_lint::vm {
namespace {

// The value on top of the stack as the VM keeps it: a copy of its slot.
struct Pushed {
  unsigned char bytes[kStackSlotSize] = {};
};

// Runs `chunk`, which leaves its values in the globals named; returns the
// state.
testing::StatePtr run(const char* chunk) {
  auto L = testing::new_state();
  EXPECT_EQ(luaL_dostring(L.get(), chunk), LUA_OK) << lua_tostring(L.get(), -1);
  return L;
}

const void* global_pointer(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  const void* p = lua_topointer(L, -1);
  lua_pop(L, 1);
  return p;
}

// What the hook read of each instruction's operands, against what the
// debug interface gives for the same registers.
struct Operands {
  std::vector<std::string> lines;
  const void* globals = nullptr;

  static std::string describe(lua_State* L, Slot slot) {
    switch (slot.tag()) {
      case tag::kInteger:
        return "integer " + std::to_string(slot.integer());
      case tag::kFloat:
        return "float " + std::to_string(slot.number());
      case tag::kShortString:
        // A string's bytes follow its 24-byte header.
        return std::string("string ") + (static_cast<const char*>(slot.pointer()) + 24);
      case tag::kTable:
        return slot.pointer() == lua_topointer(L, LUA_REGISTRYINDEX) ? "registry" : "table";
      default:
        return slot.is_c_function() ? "C function" : "tag " + std::to_string(slot.tag());
    }
  }

  static void hook(lua_State* L, lua_Debug* ar) {
    auto* self = *static_cast<Operands**>(lua_getextraspace(L));
    const Instruction i = current_instruction(ar);
    // Registers read in place are the values the debug interface reads.
    const auto same_register = [&](int reg) {
      if (!push_register(L, ar, reg)) return false;
      const Slot slot = register_slot(ar, reg);
      const bool same = lua_type(L, -1) == LUA_TTABLE ? slot.is_table() && slot.pointer() == lua_topointer(L, -1)
                                                      : true;
      lua_pop(L, 1);
      return same;
    };
    std::string line;
    if (i.is(TableOpcode::kGetField)) {
      line = "getfield " + describe(L, constant_slot(ar, i.c())) + (same_register(i.b()) ? "" : " MISMATCH");
    } else if (i.is(TableOpcode::kSetField)) {
      line = "setfield " + describe(L, constant_slot(ar, i.b())) + (same_register(i.a()) ? "" : " MISMATCH");
    } else if (i.is(TableOpcode::kGetTabUp)) {
      const Slot env = upvalue_slot(ar, i.b());
      line = std::string("gettabup ") + (env.pointer() == self->globals ? "globals " : "other ") +
             describe(L, constant_slot(ar, i.c()));
    } else if (i.is(TableOpcode::kSetTabUp)) {
      const Slot env = upvalue_slot(ar, i.a());
      line = std::string("settabup ") + (env.pointer() == self->globals ? "globals " : "other ") +
             describe(L, constant_slot(ar, i.b()));
    } else if (i.is(TableOpcode::kGetI)) {
      line = "geti " + std::to_string(i.c()) + (same_register(i.b()) ? "" : " MISMATCH");
    } else if (i.is(Opcode::kGetTable)) {
      line = "gettable " + describe(L, register_slot(ar, i.c())) + (same_register(i.b()) ? "" : " MISMATCH");
    } else if (i.is(TableOpcode::kCall)) {
      line = "call " + describe(L, register_slot(ar, i.a()));
    }
    if (!line.empty()) self->lines.push_back(line);
  }
};

TEST(VmOperands, RegistersConstantsAndUpvaluesAsTheVmKeepsThem) {
  auto L = testing::new_state();
  Operands seen;
  lua_pushglobaltable(L.get());
  seen.globals = lua_topointer(L.get(), -1);
  lua_pop(L.get(), 1);
  *static_cast<Operands**>(lua_getextraspace(L.get())) = &seen;
  const char* chunk =
      "local t = {answer = 42, [7] = 'seven'} "
      "local a = t.answer "
      "t.note = 'x' "
      "local k, f = 2.5, 9 "
      "local b = t[k] local c = t[f] "
      "local d = t[7] "
      "shown = a "
      "local r = rawlen(t)";
  ASSERT_EQ(luaL_loadstring(L.get(), chunk), LUA_OK);
  lua_sethook(L.get(), &Operands::hook, LUA_MASKCOUNT, 1);
  ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), LUA_OK) << lua_tostring(L.get(), -1);
  const std::vector<std::string> expected = {
      "setfield string answer", "getfield string answer", "setfield string note", "gettable float 2.500000", "gettable integer 9",
      "geti 7",                 "settabup globals string shown", "gettabup globals string rawlen",
      "call C function",
  };
  EXPECT_EQ(seen.lines, expected);
}

TEST(VmTable, MetatableSizesAndFields) {
  auto L = run(
      "mt = {__index = {}} t = setmetatable({1, 2, 3, a = 1, b = 2, c = 3, d = 4, e = 5}, mt) "
      "plain = {} grown = {} for i = 1, 5 do grown[i] = i end");
  lua_State* state = L.get();
  const TableView t(global_pointer(state, "t"));
  EXPECT_EQ(t.metatable(), global_pointer(state, "mt"));
  EXPECT_EQ(t.array_size(), 3u);
  EXPECT_EQ(t.node_count(), 8u);
  EXPECT_EQ(TableView(global_pointer(state, "plain")).metatable(), nullptr);
  // Grown one at a time, the array part is a power of 2 whatever its limit.
  EXPECT_EQ(TableView(global_pointer(state, "grown")).array_size(), 8u);

  lua_pushliteral(state, "__index");
  const void* index_name = lua_topointer(state, -1);
  lua_pushliteral(state, "__newindex");
  const void* newindex_name = lua_topointer(state, -1);
  lua_pop(state, 2);
  lua_getglobal(state, "mt");
  lua_getfield(state, -1, "__index");
  const void* index_table = lua_topointer(state, -1);
  lua_pop(state, 2);
  const TableView mt(global_pointer(state, "mt"));
  const Slot index = mt.short_string_field(index_name);
  EXPECT_TRUE(index.is_table());
  EXPECT_EQ(index.pointer(), index_table);
  EXPECT_EQ(mt.short_string_field(newindex_name).tag(), tag::kNil);
}

// The tables a lookup may walk beyond the first, for chains of 0 to 2,000
// metatables; a function ends a chain, and the VM's limit caps it.
TEST(VmTable, IndexChainLinks) {
  struct Case {
    const char* chunk;
    int links;
  };
  const Case cases[] = {
      {"t = {}", 0},
      {"t = setmetatable({}, {})", 0},
      {"t = setmetatable({}, {__index = function() end})", 0},
      {"t = setmetatable({}, {__index = {}})", 1},
      {"t = {} for i = 1, 1990 do t = setmetatable({}, {__index = t}) end", 1990},
      {"t = {} for i = 1, 2500 do t = setmetatable({}, {__index = t}) end", kMaxIndexChain},
      {"t = setmetatable({}, {__index = setmetatable({}, {__index = print})})", 1},
      {"t = setmetatable({}, {__newindex = {}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    auto L = run(c.chunk);
    lua_pushliteral(L.get(), "__index");
    const void* index_name = lua_topointer(L.get(), -1);
    EXPECT_EQ(chain_links(global_pointer(L.get(), "t"), index_name), c.links);
  }
  auto L = run("t = setmetatable({}, {__newindex = setmetatable({}, {__newindex = {}})})");
  lua_pushliteral(L.get(), "__newindex");
  EXPECT_EQ(chain_links(global_pointer(L.get(), "t"), lua_topointer(L.get(), -1)), 2);
}

// The value at `index` as the VM keeps it, built from what the public
// interface gives: its payload and its tag.
Pushed slot_of(lua_State* L, int index) {
  Pushed slot;
  const auto put = [&](const auto& payload, std::uint8_t value_tag) {
    std::memcpy(slot.bytes, &payload, sizeof payload);
    slot.bytes[8] = value_tag;
  };
  switch (lua_type(L, index)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        put(lua_tointeger(L, index), tag::kInteger);
      } else {
        put(lua_tonumber(L, index), tag::kFloat);
      }
      break;
    case LUA_TBOOLEAN:
      slot.bytes[8] = lua_toboolean(L, index) ? tag::kTrue : tag::kFalse;
      break;
    case LUA_TSTRING:
      put(lua_topointer(L, index), lua_rawlen(L, index) <= 40 ? tag::kShortString : tag::kLongString);
      break;
    case LUA_TTABLE:
      put(lua_topointer(L, index), tag::kTable);
      break;
    case LUA_TFUNCTION:
      put(lua_topointer(L, index), lua_iscfunction(L, index) ? tag::kLightCFunction : tag::kLuaClosure);
      break;
    default:
      break;
  }
  return slot;
}

Pushed integer_key(lua_Integer i) {
  Pushed key;
  std::memcpy(key.bytes, &i, sizeof i);
  key.bytes[8] = tag::kInteger;
  return key;
}

Pushed float_key(lua_Number n) {
  Pushed key;
  std::memcpy(key.bytes, &n, sizeof n);
  key.bytes[8] = tag::kFloat;
  return key;
}

// The nodes a lookup walks: keys chosen to share a main position walk the
// whole chain, ordinary keys one or two nodes, keys of the array part none.
TEST(VmTable, ChainNodes) {
  auto L = run(
      "m = 8191 colliding = {} for j = 1, 8000 do colliding[j * m] = true end "
      "ints = {} for j = 1, 8000 do ints[j * 7 + 100000] = true end "
      "floats = {} for j = 1, 3000 do floats[j + 0.5] = true end "
      "list = {} for j = 1, 100 do list[j] = j end");
  lua_State* state = L.get();
  const TableView colliding(global_pointer(state, "colliding"));
  const Pushed absent = integer_key(9000 * 8191);
  EXPECT_EQ(colliding.chain_nodes(Slot(absent.bytes)), 8000u);
  // The same key as an integral float.
  const Pushed as_float = float_key(9000.0 * 8191);
  EXPECT_EQ(colliding.chain_nodes(Slot(as_float.bytes)), 8000u);
  const Pushed elsewhere = integer_key(5);
  EXPECT_LE(colliding.chain_nodes(Slot(elsewhere.bytes)), 2u);
  std::size_t walked = 0;
  for (lua_Integer j = 1; j <= 8000; ++j) {
    const Pushed key = integer_key(j * 8191);
    walked += colliding.chain_nodes(Slot(key.bytes));
  }
  // Each key found along the one chain: 1 + 2 + ... + 8000 nodes.
  EXPECT_EQ(walked, 8000u * 8001u / 2);

  for (const char* name : {"ints", "floats"}) {
    SCOPED_TRACE(name);
    lua_getglobal(state, name);
    const TableView t(lua_topointer(state, -1));
    std::size_t longest = 0;
    lua_pushnil(state);
    while (lua_next(state, -2) != 0) {
      lua_pop(state, 1);
      const Pushed key = slot_of(state, -1);
      longest = std::max(longest, t.chain_nodes(Slot(key.bytes)));
    }
    lua_pop(state, 1);
    EXPECT_GE(longest, 1u);
    EXPECT_LE(longest, 8u);
  }

  const TableView list(global_pointer(state, "list"));
  const Pushed in_array = integer_key(50);
  EXPECT_EQ(list.chain_nodes(Slot(in_array.bytes)), 0u);
}

// Positions as `next` walks them: every key `next` gives sits at a larger
// position than the one before, in an occupied slot, and every slot
// between two of them is empty; cleared keys keep their position.
TEST(VmTable, PositionsFollowNext) {
  auto L = run(
      "t = {} for i = 1, 64 do t[i] = i end for i = 1, 60 do t[i] = nil end "
      "for i = 1, 50 do t['k' .. i] = i end for i = 1, 40 do t['k' .. i] = nil end "
      "t[2.5] = 1 t[1 << 40] = 2 t[print] = 3 t[{}] = 4 t[true] = 5 t[1e300] = 6 t[function() end] = 7 "
      "t[('L'):rep(100)] = 8");
  lua_State* state = L.get();
  lua_getglobal(state, "t");
  const TableView t(lua_topointer(state, -1));
  const std::size_t none = static_cast<std::size_t>(-1);
  const std::size_t slots = t.array_size() + t.node_count();
  std::size_t next_free = 0;  // the first position not yet accounted for
  std::size_t keys = 0;
  lua_pushnil(state);
  while (lua_next(state, -2) != 0) {
    lua_pop(state, 1);
    const Pushed key = slot_of(state, -1);
    const std::size_t at = t.position(Slot(key.bytes), none);
    ASSERT_NE(at, none) << luaL_tolstring(state, -1, nullptr);
    ASSERT_GE(at, next_free);
    for (std::size_t between = next_free; between < at; ++between) EXPECT_FALSE(t.occupied(between)) << between;
    EXPECT_TRUE(t.occupied(at));
    next_free = at + 1;
    ++keys;
  }
  lua_pop(state, 1);
  for (std::size_t after = next_free; after < slots; ++after) EXPECT_FALSE(t.occupied(after)) << after;
  EXPECT_EQ(keys, 4u + 10u + 8u);
  // A long string no lookup has hashed is not read.
  lua_pushstring(state, std::string(100, 'x').c_str());
  const Pushed long_key = slot_of(state, -1);
  EXPECT_EQ(t.position(Slot(long_key.bytes), none), none);
}

}  // namespace
}  // namespace vesnar::lua_lint::vm
