// The VM instruction a count hook is called before.
//
// Lua's debug interface says where a function stands (its line) but not
// which instruction it is about to execute, and some instructions do work
// in proportion to their operands' bytes (comparing long strings, looking a
// long string key up along an `__index` chain) that no hook sees. The
// sandbox prices such an instruction before it runs, so it reads the
// instruction itself: the call record a count hook's `lua_Debug` points at
// (`i_ci`) starts, in Lua 5.4, with four pointers (function slot, top,
// previous and next record) followed by the saved program counter of a Lua
// function, which the VM sets one past the instruction it is about to
// execute before it calls a count hook. Instructions are 32-bit words: the
// opcode in the low 7 bits, then A (8 bits), k (1 bit), B (8 bits) and C (8
// bits). The operands in registers are read through the public debug
// interface (`lua_getlocal`), which the VM lets a hook reach whole.
//
// This is Lua 5.4's layout and numbering (the same in all its releases);
// the tests check it against the library the engine is linked with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <lua.hpp>

static_assert(LUA_VERSION_NUM == 504, "the VM instruction layout is Lua 5.4's");

namespace vesnar::lua_lint::vm {

// The opcodes whose cost depends on their operands' bytes, by their Lua 5.4
// numbers.
enum class Opcode : std::uint8_t {
  kGetTable = 12,  // R[A] := R[B][R[C]]
  kSetTable = 16,  // R[A][R[B]] := RK(C)
  kSelf = 20,      // R[A+1] := R[B]; R[A] := R[B][RK(C)], a constant when k
  kConcat = 53,    // R[A] := R[A] .. ... .. R[A+B-1]
  kEq = 57,        // R[A] == R[B]
  kLt = 58,        // R[A] < R[B]
  kLe = 59,        // R[A] <= R[B]
  kEqK = 60,       // R[A] == K[B]
  kForPrep = 74,   // a numeric for loop starts: R[A] initial value, R[A+1] limit, R[A+2] step
  kVararg = 80,    // R[A], R[A+1], ..., R[A+C-2] = vararg; all of them when C is 0
};

class Instruction {
 public:
  explicit constexpr Instruction(std::uint32_t word) noexcept : word_(word) {}

  constexpr std::uint8_t opcode() const noexcept { return word_ & 0x7F; }
  constexpr bool is(Opcode op) const noexcept { return opcode() == static_cast<std::uint8_t>(op); }
  constexpr int a() const noexcept { return static_cast<int>((word_ >> 7) & 0xFF); }
  constexpr bool k() const noexcept { return ((word_ >> 15) & 1) != 0; }
  constexpr int b() const noexcept { return static_cast<int>((word_ >> 16) & 0xFF); }
  constexpr int c() const noexcept { return static_cast<int>(word_ >> 24); }

 private:
  std::uint32_t word_;
};

// Where the saved program counter sits in a call record: after the function
// slot, the top, and the previous and next records.
inline constexpr std::size_t kSavedPcOffset = 4 * sizeof(void*);

// The instruction the Lua function reported by a count hook's `ar` is about
// to execute. Only valid inside a count hook (`ar->event == LUA_HOOKCOUNT`).
// Inline: the hook reads it before every instruction.
inline Instruction current_instruction(const lua_Debug* ar) noexcept {
  const auto* record = reinterpret_cast<const unsigned char*>(ar->i_ci);
  const std::uint32_t* saved_pc = nullptr;
  std::memcpy(&saved_pc, record + kSavedPcOffset, sizeof saved_pc);
  return Instruction(saved_pc[-1]);
}

// Pushes register `reg` of the function a count hook reports; false, and
// nothing pushed, when the register lies outside its frame.
bool push_register(lua_State* L, lua_Debug* ar, int reg);

// The number of extra arguments (`...`) of the function a count hook
// reports, found with a number of probes logarithmic in it.
int vararg_count(lua_State* L, lua_Debug* ar);

}  // namespace vesnar::lua_lint::vm
