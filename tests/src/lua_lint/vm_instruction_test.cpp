// The instruction a count hook is called before, read from the Lua library
// the engine is linked with: the opcodes the sandbox prices, with their
// operands, in the order the chunk runs them.
#include "lua_lint/vm_instruction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/lua_lint/bounded_test_control.h"

namespace vesnar::lua_lint::vm {
namespace {

// Opcodes the sandbox prices, by name, each with the texts of the operands
// in registers that the instruction compares or indexes with.
struct Seen {
  std::vector<std::string> lines;

  static void hook(lua_State* L, lua_Debug* ar) {
    auto* self = *static_cast<Seen**>(lua_getextraspace(L));
    const Instruction i = current_instruction(ar);
    const auto text = [&](int reg) {
      if (!push_register(L, ar, reg)) return std::string("?");
      std::string out = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1);
      lua_pop(L, 1);
      return out;
    };
    std::string line;
    if (i.is(Opcode::kEq)) line = "eq " + text(i.a()) + " " + text(i.b());
    if (i.is(Opcode::kLt)) line = "lt " + text(i.a()) + " " + text(i.b());
    if (i.is(Opcode::kLe)) line = "le " + text(i.a()) + " " + text(i.b());
    if (i.is(Opcode::kEqK)) line = "eqk " + text(i.a());
    if (i.is(Opcode::kGetTable)) line = "gettable " + text(i.b()) + " " + text(i.c());
    if (i.is(Opcode::kSetTable)) line = "settable " + text(i.a()) + " " + text(i.b());
    if (i.is(Opcode::kSelf)) line = "self " + text(i.b()) + (i.k() ? " constant" : " " + text(i.c()));
    if (i.is(Opcode::kConcat)) line = "concat " + text(i.a());
    if (!line.empty()) self->lines.push_back(line);
  }
};

TEST(VmInstruction, CountHookSeesTheInstructionAboutToRun) {
  auto L = testing::new_state();
  Seen seen;
  *static_cast<Seen**>(lua_getextraspace(L.get())) = &seen;
  lua_sethook(L.get(), &Seen::hook, LUA_MASKCOUNT, 1);
  const char* chunk =
      "local a, b, k = 'left', 'right', 'key' "
      "local c = a == b "
      "local d = a < b "
      "local e = b <= a "
      "local f = a == 'const' "
      "local t = {} "
      "t[k] = 1 "
      "local g = t[k] "
      "t.m = function() end "
      "t:m() "
      "t[k] = t.m t[k](t) "
      "local h = a .. b";
  ASSERT_EQ(luaL_dostring(L.get(), chunk), LUA_OK) << lua_tostring(L.get(), -1);
  const std::vector<std::string> expected = {
      "eq left right", "lt left right", "le right left", "eqk left",   "settable table key",
      "gettable table key", "self table constant", "settable table key", "gettable table key", "concat left",
  };
  EXPECT_EQ(seen.lines, expected);
}

}  // namespace
}  // namespace vesnar::lua_lint::vm
