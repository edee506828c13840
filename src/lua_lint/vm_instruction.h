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
// The hook also reads the operands themselves where the public interface
// would cost more than the instruction (`Slot`): a register is the value at
// `func + 1 + reg` of the stack (16 bytes each: the payload, then the tag
// byte at offset 8), a constant the value at `k[index]` of the running
// function's prototype (the closure in the function slot: its prototype at
// offset 24; the prototype's constants at offset 56), an upvalue the value
// the closure's upvalue `index` points at (upvalue pointers from offset
// 32; an upvalue's value pointer at offset 16).
//
// This is Lua 5.4's layout and numbering (the same in all its releases);
// the tests check it against the library the engine is linked with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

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

// The other opcodes the hook reads the operands of, by their Lua 5.4
// numbers: table reads and writes (whose lookups may walk a chain of
// `__index` or `__newindex` tables, or a long chain of a table's hash part),
// and calls (a call of a C function costs more than an instruction).
enum class TableOpcode : std::uint8_t {
  kGetTabUp = 11,  // R[A] := UpValue[B][K[C]:string]
  kGetI = 13,      // R[A] := R[B][C]
  kGetField = 14,  // R[A] := R[B][K[C]:string]
  kSetTabUp = 15,  // UpValue[A][K[B]:string] := RK(C)
  kSetI = 17,      // R[A][B] := RK(C)
  kSetField = 18,  // R[A][K[B]:string] := RK(C)
  kCall = 68,      // R[A], ... ,R[A+C-2] := R[A](R[A+1], ... ,R[A+B-1])
  kTailCall = 69,  // return R[A](R[A+1], ... ,R[A+B-1])
  kTForCall = 76,  // R[A+4], ... ,R[A+3+C] := R[A](R[A+1], R[A+2])
};

class Instruction {
 public:
  explicit constexpr Instruction(std::uint32_t word) noexcept : word_(word) {}

  constexpr std::uint8_t opcode() const noexcept { return word_ & 0x7F; }
  constexpr bool is(Opcode op) const noexcept { return opcode() == static_cast<std::uint8_t>(op); }
  constexpr bool is(TableOpcode op) const noexcept { return opcode() == static_cast<std::uint8_t>(op); }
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
// A stack slot, a constant or a table slot: an 8-byte payload, then the tag.
inline constexpr std::size_t kStackSlotSize = 16;
// A Lua closure: the object header and upvalue count, a collector link, its
// prototype, then its upvalues' pointers.
inline constexpr std::size_t kClosureProtoOffset = 24;
inline constexpr std::size_t kClosureUpvaluesOffset = 32;
// A prototype: the object header, three bytes and nine ints, then its
// constants.
inline constexpr std::size_t kProtoConstantsOffset = 56;
// An upvalue: the object header and a flag, then where its value is.
inline constexpr std::size_t kUpvalueValueOffset = 16;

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

// The tags a value carries in the VM (its type, variant and, for
// collectable objects, bit 6).
namespace tag {
inline constexpr std::uint8_t kNil = 0x00;
inline constexpr std::uint8_t kFalse = 0x01;
inline constexpr std::uint8_t kTrue = 0x11;
inline constexpr std::uint8_t kLightUserdata = 0x02;
inline constexpr std::uint8_t kInteger = 0x03;
inline constexpr std::uint8_t kFloat = 0x13;
inline constexpr std::uint8_t kShortString = 0x44;
inline constexpr std::uint8_t kLongString = 0x54;
inline constexpr std::uint8_t kTable = 0x45;
inline constexpr std::uint8_t kLuaClosure = 0x46;
inline constexpr std::uint8_t kLightCFunction = 0x16;
inline constexpr std::uint8_t kCClosure = 0x66;
}  // namespace tag

// A value where the VM keeps it (a register, a constant, an upvalue, a
// table's slot): its tag and its payload, read in place. Only valid while
// the value stays where it is (inside one hook call).
class Slot {
 public:
  explicit Slot(const void* at) noexcept : at_(static_cast<const unsigned char*>(at)) {}

  std::uint8_t tag() const noexcept { return at_[8]; }
  // The object of a collectable value, a light userdata's pointer or a
  // light C function's address.
  const void* pointer() const noexcept {
    const void* p = nullptr;
    std::memcpy(&p, at_, sizeof p);
    return p;
  }
  lua_Integer integer() const noexcept {
    lua_Integer i = 0;
    std::memcpy(&i, at_, sizeof i);
    return i;
  }
  lua_Number number() const noexcept {
    lua_Number n = 0;
    std::memcpy(&n, at_, sizeof n);
    return n;
  }
  bool is_table() const noexcept { return tag() == tag::kTable; }
  bool is_string() const noexcept { return tag() == tag::kShortString || tag() == tag::kLongString; }
  bool is_c_function() const noexcept { return tag() == tag::kLightCFunction || tag() == tag::kCClosure; }
  // The bytes of a string (a short string's length at offset 11 of its
  // object, a long string's at 16; the bytes from offset 24), or nothing.
  std::optional<std::string_view> text() const noexcept {
    const auto* object = static_cast<const char*>(pointer());
    if (tag() == tag::kShortString) return std::string_view(object + 24, static_cast<unsigned char>(object[11]));
    if (tag() != tag::kLongString) return std::nullopt;
    std::size_t size = 0;
    std::memcpy(&size, object + 16, sizeof size);
    return std::string_view(object + 24, size);
  }
  // The C function of a light C function (nullptr for anything else).
  lua_CFunction light_c_function() const noexcept {
    if (tag() != tag::kLightCFunction) return nullptr;
    lua_CFunction f = nullptr;
    std::memcpy(&f, at_, sizeof f);
    return f;
  }

 private:
  const unsigned char* at_;
};

// Register `reg` of the Lua function a count hook reports (`reg` below its
// frame size: an operand of its current instruction).
inline Slot register_slot(const lua_Debug* ar, int reg) noexcept {
  const auto* record = reinterpret_cast<const unsigned char*>(ar->i_ci);
  const unsigned char* func = nullptr;
  std::memcpy(&func, record, sizeof func);
  return Slot(func + kStackSlotSize * static_cast<std::size_t>(1 + reg));
}

// Constant `index` of the Lua function a count hook reports (an operand of
// its current instruction).
inline Slot constant_slot(const lua_Debug* ar, int index) noexcept {
  const auto* closure = static_cast<const unsigned char*>(register_slot(ar, -1).pointer());
  const unsigned char* proto = nullptr;
  std::memcpy(&proto, closure + kClosureProtoOffset, sizeof proto);
  const unsigned char* constants = nullptr;
  std::memcpy(&constants, proto + kProtoConstantsOffset, sizeof constants);
  return Slot(constants + kStackSlotSize * static_cast<std::size_t>(index));
}

// Upvalue `index` of the Lua function a count hook reports (an operand of
// its current instruction).
inline Slot upvalue_slot(const lua_Debug* ar, int index) noexcept {
  const auto* closure = static_cast<const unsigned char*>(register_slot(ar, -1).pointer());
  const unsigned char* upvalue = nullptr;
  std::memcpy(&upvalue, closure + kClosureUpvaluesOffset + sizeof(void*) * static_cast<std::size_t>(index),
              sizeof upvalue);
  const unsigned char* value = nullptr;
  std::memcpy(&value, upvalue + kUpvalueValueOffset, sizeof value);
  return Slot(value);
}

// The number of extra arguments (`...`) of the function a count hook
// reports, found with a number of probes logarithmic in it.
int vararg_count(lua_State* L, lua_Debug* ar);

}  // namespace vesnar::lua_lint::vm
