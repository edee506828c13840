// The operands of the instruction a count hook is called before, read
// through the debug interface: its registers and the function's extra
// arguments (the instruction itself is read in the header).
#include "lua_lint/vm_instruction.h"

namespace vesnar::lua_lint::vm {

namespace {

// Whether the function has at least `n` extra arguments: they are numbered
// -1, -2, ... in the debug interface.
bool has_varargs(lua_State* L, lua_Debug* ar, int n) {
  if (lua_getlocal(L, ar, -n) == nullptr) return false;
  lua_pop(L, 1);
  return true;
}

}  // namespace

int vararg_count(lua_State* L, lua_Debug* ar) {
  if (!has_varargs(L, ar, 1)) return 0;
  // Double past the count, then halve the gap: has_varargs(low) holds and
  // has_varargs(high) does not.
  int low = 1;
  int high = 2;
  while (high < (1 << 30) && has_varargs(L, ar, high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    const int middle = low + (high - low) / 2;
    (has_varargs(L, ar, middle) ? low : high) = middle;
  }
  return low;
}

bool push_register(lua_State* L, lua_Debug* ar, int reg) {
  // Locals are numbered from 1; a hook sees every register of the frame,
  // named or not.
  return lua_getlocal(L, ar, reg + 1) != nullptr;
}

}  // namespace vesnar::lua_lint::vm
