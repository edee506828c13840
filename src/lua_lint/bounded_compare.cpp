// What comparing strings and looking string keys up costs, charged before
// the work is done: by the VM instructions that compare or index (priced by
// the sandbox's hook through `instruction_steps`), by `rawequal`, and by the
// base functions that look a key up in one table (`charge_key_lookup`).
//
// Short strings are interned and compare by address, but long ones compare
// their bytes: equality with memcmp when two distinct strings have the same
// length, ordering with the C library's collation, segment by segment
// between NUL bytes, up to the first difference. A table lookup of a long
// string key compares it with a stored key of the same length, once per
// table of an `__index` (or `__newindex`) chain the VM walks. Each is
// charged one step per kBytesPerStep bytes it may examine, and an ordering
// four steps more per NUL byte of the compared prefix (a collation call
// each). Strings shorter than kBytesPerStep cost nothing beyond their
// instruction, except for their NUL bytes in an ordering.
//
// The hook's pricing of an instruction also covers the instruction that
// copies a number of values it does not name (`...` as a whole, one step per
// extra argument of the function), and the conversions instructions make
// (bounded_conversions.cpp): floats written as text by `..`, numerals read
// as the bounds of a numeric `for`.
#include <bit>
#include <cstring>

#include "lua_lint/bounded_internal.h"
#include "lua_lint/vm_instruction.h"

namespace vesnar::lua_lint::bounded {

namespace {

// Steps for each NUL byte an ordering goes through: the collation runs once
// more per segment, which takes a few VM instructions' time.
constexpr std::uint64_t kStepsPerNulByte = 4;

// The VM gives up walking an `__index` or `__newindex` chain after this
// many links.
constexpr int kMaxIndexChain = 2000;

// Bytes both texts share from their start, found a block at a time.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  std::size_t at = 0;
  while (n - at >= kBlock && std::memcmp(a + at, b + at, kBlock) == 0) at += kBlock;
  while (at < n && a[at] == b[at]) ++at;
  return at;
}

// NUL bytes among the first n of a text, eight at a time.
std::size_t nul_bytes(const char* text, std::size_t n) {
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t count = 0;
  std::size_t at = 0;
  for (; n - at >= 8; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text + at, 8);
    // The high bit of each byte that is zero, and of no other.
    const std::uint64_t zero = ~(((word & kLow) + kLow) | word | kLow);
    count += static_cast<std::size_t>(std::popcount(zero));
  }
  for (; at < n; ++at) count += text[at] == '\0' ? 1 : 0;
  return count;
}

// The string at `index` as a view, or nothing for any other value.
std::optional<std::string_view> text_at(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
  std::size_t size = 0;
  const char* bytes = lua_tolstring(L, index, &size);
  return std::string_view(bytes, size);
}

// Steps for comparing the values at `a` and `b` (strings or not).
std::uint64_t comparison_steps(lua_State* L, int a, int b, bool ordering) {
  const auto left = text_at(L, a);
  if (!left) return 0;
  const auto right = text_at(L, b);
  if (!right) return 0;
  return ordering ? ordering_steps(*left, *right) : equality_steps(*left, *right);
}

// Tables whose raw contents a lookup of the object at `object` reads: the
// object itself when it is a table, then each table of its `event` chain,
// up to a function or the chain's end.
int chain_tables(lua_State* L, int object, const char* event) {
  int tables = 0;
  lua_pushvalue(L, object);
  for (int link = 0; link < kMaxIndexChain; ++link) {
    if (lua_type(L, -1) == LUA_TTABLE) ++tables;
    if (!lua_getmetatable(L, -1)) break;
    lua_pushstring(L, event);
    const int next = lua_rawget(L, -2);
    lua_remove(L, -2);
    if (next == LUA_TNIL || next == LUA_TFUNCTION) {
      lua_pop(L, 1);
      break;
    }
    lua_replace(L, -2);
  }
  lua_pop(L, 1);
  return tables;
}

// Steps for looking a key of `key_size` bytes up in the object at `object`
// through its `event` chain.
std::uint64_t lookup_steps(lua_State* L, int object, std::size_t key_size, const char* event) {
  const std::uint64_t per_table = key_size / kBytesPerStep;
  if (per_table == 0) return 0;
  return per_table * static_cast<std::uint64_t>(chain_tables(L, object, event));
}

// Steps of an instruction reading two registers as the operands of a
// comparison.
std::uint64_t register_comparison(lua_State* L, lua_Debug* ar, int a, int b, bool ordering) {
  if (!vm::push_register(L, ar, a)) return 0;
  if (lua_type(L, -1) != LUA_TSTRING || !vm::push_register(L, ar, b)) {
    lua_pop(L, 1);
    return 0;
  }
  const std::uint64_t steps = comparison_steps(L, -2, -1, ordering);
  lua_pop(L, 2);
  return steps;
}

// Steps of an instruction looking the key in register `key` (or, when
// `key` is negative, a constant key of at most `constant_size` bytes) up in
// the object in register `object`.
std::uint64_t register_lookup(lua_State* L, lua_Debug* ar, int object, int key, std::size_t constant_size,
                              const char* event) {
  std::size_t key_size = constant_size;
  if (key >= 0) {
    if (!vm::push_register(L, ar, key)) return 0;
    const auto text = text_at(L, -1);
    lua_pop(L, 1);
    if (!text) return 0;
    key_size = text->size();
  }
  if (key_size < kBytesPerStep || !vm::push_register(L, ar, object)) return 0;
  const std::uint64_t steps = lookup_steps(L, lua_gettop(L), key_size, event);
  lua_pop(L, 1);
  return steps;
}

// Steps of the conversions of `count` registers from `first` on.
std::uint64_t register_conversions(lua_State* L, lua_Debug* ar, int first, int count, bool numeral, bool text) {
  std::uint64_t steps = 0;
  for (int reg = first; reg < first + count; ++reg) {
    if (!vm::push_register(L, ar, reg)) break;
    steps += conversion_steps(L, -1, numeral, text);
    lua_pop(L, 1);
  }
  return steps;
}

}  // namespace

std::uint64_t equality_steps(std::string_view a, std::string_view b) {
  // The same string, or lengths that differ, need no byte compared.
  if (a.data() == b.data() || a.size() != b.size()) return 0;
  return a.size() / kBytesPerStep;
}

std::uint64_t ordering_steps(std::string_view a, std::string_view b) {
  const std::size_t common = common_prefix(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
  return common / kBytesPerStep + kStepsPerNulByte * nul_bytes(a.data(), common);
}

int base_rawequal(lua_State* L) {
  Meter meter(L, control_of(L));
  meter.charge(comparison_steps(L, 1, 2, false));
  return run_stock(L);
}

}  // namespace vesnar::lua_lint::bounded

namespace vesnar::lua_lint {

std::uint64_t priced_instruction_steps(lua_State* L, lua_Debug* ar, vm::Instruction i,
                                       std::size_t longest_constant) {
  using bounded::register_comparison;
  using bounded::register_lookup;
  using vm::Opcode;
  switch (static_cast<Opcode>(i.opcode())) {
    case Opcode::kEq:
      return register_comparison(L, ar, i.a(), i.b(), false);
    case Opcode::kLt:
    case Opcode::kLe:
      return register_comparison(L, ar, i.a(), i.b(), true);
    case Opcode::kEqK: {
      // A string is compared byte by byte only with a constant string of its
      // length.
      if (!vm::push_register(L, ar, i.a())) return 0;
      const auto text = bounded::text_at(L, -1);
      lua_pop(L, 1);
      return text && text->size() <= longest_constant ? text->size() / bounded::kBytesPerStep : 0;
    }
    case Opcode::kGetTable:
      return register_lookup(L, ar, i.b(), i.c(), 0, "__index");
    case Opcode::kSetTable:
      return register_lookup(L, ar, i.a(), i.b(), 0, "__newindex");
    case Opcode::kSelf:
      return register_lookup(L, ar, i.b(), i.k() ? -1 : i.c(), longest_constant, "__index");
    case Opcode::kConcat:
      return bounded::register_conversions(L, ar, i.a(), i.b(), false, true);
    case Opcode::kForPrep:
      return bounded::register_conversions(L, ar, i.a(), 3, true, false);
    case Opcode::kVararg:
      // Copies every extra argument onto the stack, one step each.
      return i.c() == 0 ? static_cast<std::uint64_t>(vm::vararg_count(L, ar)) : 0;
    default:
      return 0;
  }
}

void charge_key_lookup(lua_State* L, BoundedLibraryControl& control, int key) {
  if (lua_type(L, key) != LUA_TSTRING || lua_rawlen(L, key) < bounded::kBytesPerStep) return;
  bounded::Meter meter(L, control);
  meter.charge(lua_rawlen(L, key) / bounded::kBytesPerStep);
}

}  // namespace vesnar::lua_lint
