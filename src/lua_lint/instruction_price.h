// What a VM instruction costs beyond itself, priced by the sandbox's count
// hook before it runs, so that a run spending its budget on any mix of
// honest work ends in about the time a plain loop spending it takes.
//
// Each step is one instruction of the run's budget (about the time one
// takes). An instruction costs steps beyond itself for:
//
//   - the bytes it may compare: `==`, `~=`, `<` and `<=` of two strings,
//     `==` with a constant string (bounded_compare.cpp: one step per
//     kBytesPerStep bytes, four per NUL byte an ordering goes through);
//   - the tables a lookup walks: a read (`t[k]`, `t.k`, `t:m()`, a global)
//     or a write that misses goes on along the `__index` or `__newindex`
//     chain: one step per table beyond the first; a string key of
//     kBytesPerStep bytes or more is compared with a stored key in each
//     table walked, one step per kBytesPerStep bytes; and the nodes a key's
//     lookup walks in the tables' hash parts, beyond kChainNodesFree, one
//     step per kChainNodesPerStep (a chain that long is made by keys chosen
//     to collide; the keys of ordinary tables walk one or two);
//   - a call of the iterator `ipairs` returns: the lookup its step makes;
//   - a concatenation: the string it builds (kStepsPerStringBuilt), and
//     each number written as text (bounded_conversions.cpp);
//   - numerals read as the bounds of a numeric `for`, and `...` as a
//     whole (one step per extra argument).
//
// Every amount depends on the values alone, so the same run is charged the
// same whatever the machine: the hash chains of string keys, whose layout
// follows the state's random string hash, are not charged, and no ordinary
// table reaches kChainNodesFree.
//
// Writing a field named `__mode` is refused before it happens, as is a
// metatable holding one (sandbox.cpp): a weak table buys a lint script
// nothing, and the collector's work over one is a single step no hook sees.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "lua_lint/vm_instruction.h"
#include "lua_lint/vm_table.h"

namespace vesnar::lua_lint {

inline constexpr std::uint64_t kStepsPerStringBuilt = 1;
inline constexpr std::size_t kChainNodesFree = 16;
inline constexpr std::size_t kChainNodesPerStep = 4;

// The message a write of a `__mode` field is refused with.
inline constexpr const char* kModeRefusal = "weak tables (__mode) are not allowed in custom lint";

// A value copied out of the stack as the VM keeps it, for host code that
// reaches values through the public interface.
struct SlotCopy {
  unsigned char bytes[vm::kStackSlotSize] = {};
  vm::Slot slot() const noexcept { return vm::Slot(bytes); }
};
// The value at `index`, or an integer.
SlotCopy copy_slot(lua_State* L, int index) noexcept;
SlotCopy integer_slot(lua_Integer i) noexcept;

// What a lookup needs of the state: the names of the two events and the
// metatable strings share. Read once per state (`read`), or by a library
// function for its call.
struct LookupContext {
  const void* index_name = nullptr;
  const void* newindex_name = nullptr;
  const void* string_metatable = nullptr;
  static LookupContext read(lua_State* L);
};

// Steps of looking `key` up in `object` (a table or a string) as the VM
// does, with metamethods (`write`: through `__newindex`): the tables beyond
// the first, the bytes of a long string key in each, the hash chain nodes
// beyond kChainNodesFree. A context without names (not read) prices no
// chain.
std::uint64_t lookup_steps(const LookupContext& context, vm::Slot object, vm::Slot key, bool write) noexcept;
// Steps of looking `key` up in the table `table` raw (no metamethods), as
// `rawget`, `rawset` and `next` do.
std::uint64_t raw_lookup_steps(vm::Slot table, vm::Slot key) noexcept;

// The steps of a library function's accesses to one table's elements by
// integer keys, with metamethods (table.concat, table.insert, ...). The
// state's names are read only for a table with a metatable.
class ElementPrices {
 public:
  ElementPrices(lua_State* L, int index);
  std::uint64_t read(lua_Integer i) const noexcept {
    return lookup_steps(context_, table_.slot(), integer_slot(i).slot(), false);
  }
  std::uint64_t write(lua_Integer i) const noexcept {
    return lookup_steps(context_, table_.slot(), integer_slot(i).slot(), true);
  }
  // Whether every access of 1..last costs nothing: a table without a
  // metatable whose array part holds them.
  bool free_up_to(lua_Integer last) const noexcept;

 private:
  SlotCopy table_;
  LookupContext context_;
};

class InstructionPricer {
 public:
  // Reads what it needs of the state once, after the libraries are set up
  // (inside a protected call): the names, the string metatable, the
  // iterator `ipairs` returns.
  void prepare(lua_State* L);

  // Steps the instruction `ar` (a count hook's) is about to run costs
  // beyond itself. Raises the refusal of a `__mode` field when it would
  // write one. Most instructions cost nothing more, which it learns inline.
  std::uint64_t steps(lua_State* L, lua_Debug* ar) {
    using vm::Opcode;
    using vm::TableOpcode;
    constexpr auto bit = [](unsigned op) { return std::uint64_t{1} << (op & 63); };
    constexpr auto op = [](auto o) { return static_cast<unsigned>(o); };
    constexpr std::uint64_t kPriced[2] = {
        bit(op(Opcode::kGetTable)) | bit(op(Opcode::kSetTable)) | bit(op(Opcode::kSelf)) |
            bit(op(Opcode::kConcat)) | bit(op(Opcode::kEq)) | bit(op(Opcode::kLt)) | bit(op(Opcode::kLe)) |
            bit(op(Opcode::kEqK)) | bit(op(TableOpcode::kGetTabUp)) | bit(op(TableOpcode::kGetI)) |
            bit(op(TableOpcode::kGetField)) | bit(op(TableOpcode::kSetTabUp)) | bit(op(TableOpcode::kSetI)) |
            bit(op(TableOpcode::kSetField)),
        bit(op(Opcode::kForPrep)) | bit(op(Opcode::kVararg)) | bit(op(TableOpcode::kCall)) |
            bit(op(TableOpcode::kTailCall)) | bit(op(TableOpcode::kTForCall))};
    static_assert(op(Opcode::kEqK) < 64 && op(Opcode::kForPrep) >= 64 && op(TableOpcode::kCall) >= 64);
    const vm::Instruction i = vm::current_instruction(ar);
    if ((kPriced[i.opcode() >> 6] >> (i.opcode() & 63) & 1) == 0) return 0;
    return priced(L, ar, i);
  }

  const LookupContext& context() const noexcept { return context_; }
  // The `__mode` name, for the host functions that write keys.
  const void* mode_name() const noexcept { return mode_name_; }

 private:
  std::uint64_t priced(lua_State* L, lua_Debug* ar, vm::Instruction i);
  // A read or write of `key` in `object`, refusing a `__mode` field set
  // (to `value`, for a write).
  std::uint64_t table_access(lua_State* L, vm::Slot object, vm::Slot key, bool write,
                             vm::Slot value = vm::Slot(kNothing));
  // The value a write instruction stores.
  static vm::Slot written(const lua_Debug* ar, vm::Instruction i) noexcept;
  static constexpr unsigned char kNothing[vm::kStackSlotSize] = {};
  std::uint64_t call(vm::Slot function, vm::Slot first, vm::Slot second);
  [[noreturn]] static void refuse_mode(lua_State* L);

  LookupContext context_;
  const void* mode_name_ = nullptr;
  lua_CFunction ipairs_step_ = nullptr;
};

}  // namespace vesnar::lua_lint
