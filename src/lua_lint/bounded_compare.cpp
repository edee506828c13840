// What comparing strings and looking keys up costs, charged before the
// work is done: by the VM instructions that compare or index (priced by the
// sandbox's hook, instruction_price.h), by `rawequal`, and by the base
// functions that look a key up in one table (`charge_key_lookup`).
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
#include <bit>
#include <cstring>

#include "lua_lint/bounded_internal.h"
#include "lua_lint/instruction_price.h"

namespace vesnar::lua_lint::bounded {

namespace {

// Steps for each NUL byte an ordering goes through: the collation runs once
// more per segment, which takes a few VM instructions' time.
constexpr std::uint64_t kStepsPerNulByte = 4;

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

void charge_key_lookup(lua_State* L, BoundedLibraryControl& control, int table, int key) {
  const std::uint64_t steps = raw_lookup_steps(copy_slot(L, table).slot(), copy_slot(L, key).slot());
  if (steps == 0) return;
  bounded::Meter meter(L, control);
  meter.charge(steps);
}

}  // namespace vesnar::lua_lint
