// What a table lookup walks, read from the table itself.
//
// Two lookups do work no instruction count sees: one that misses in a
// table whose metatable's `__index` (or `__newindex`) is another table goes
// on into that table, and so on along the chain, up to 2,000 tables; and a
// key in a table's hash part is found by walking the chain of nodes that
// share its main position, which keys chosen to collide (integers that are
// multiples of the part's size less one, floats, or objects whose address
// the script can read) make as long as the table. The sandbox prices both
// before the lookup runs, so it reads the table as the VM keeps it:
//
//   - a table: its object header, a flags byte (bit 7 set when `alimit` is
//     not the array part's real size, which is then the next power of 2),
//     the log2 of its node count at offset 11, `alimit` at 12, the array
//     part at 16, the node part at 24, `lastfree` at 32 (null for the empty
//     node part every table without one shares), the metatable at 40;
//   - a node: 24 bytes, the value's payload and tag, the key's tag at 9, the
//     offset to the next node of its chain (in nodes, 0 at the end) at 12,
//     the key's payload at 16;
//   - a string: its hash at offset 12; a long string's is computed when
//     first needed, and then a flag at offset 10 is set.
//
// A key's main position is Lua's: integers modulo the node count less one
// (made odd), floats by their binary exponent and mantissa the same way,
// objects by the low 32 bits of their address the same way, booleans and
// strings by their hash modulo the node count.
//
// This is Lua 5.4's layout (the same in all its releases); the tests check
// it against the library the engine is linked with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lua_lint/vm_instruction.h"

namespace vesnar::lua_lint::vm {

// The VM gives up walking an `__index` or `__newindex` chain after this
// many tables.
inline constexpr int kMaxIndexChain = 2000;

class TableView {
 public:
  explicit TableView(const void* table) noexcept : t_(static_cast<const unsigned char*>(table)) {}

  // The metatable, or nullptr.
  const void* metatable() const noexcept;
  // The value of the field whose key is the short string `key` (a string
  // object's address), read raw; a nil slot when absent.
  Slot short_string_field(const void* key) const noexcept;
  // Slots of the array part, and nodes of the hash part.
  std::size_t array_size() const noexcept;
  std::size_t node_count() const noexcept;
  // What a raw lookup of `key` does: the nodes it walks in the hash part
  // (from the key's main position along the chain up to the node holding
  // it, or to the chain's end; none for an integer of the array part or
  // nil), and whether it finds a value. A long string key is not looked
  // for (neither walked nor found).
  struct Found {
    std::size_t nodes = 0;
    bool value = false;
  };
  Found find(Slot key) const noexcept;
  // The nodes `find` walks, except for string keys (0), whose chains follow
  // the state's random string hash.
  std::size_t chain_nodes(Slot key) const noexcept;
  // Where `key` sits among the table's slots as `next` walks them: its
  // array index, or the array size plus its node index; `none` when the key
  // is in neither (or is a long string whose hash no lookup has computed,
  // or another object than the key's with the same bytes).
  std::size_t position(Slot key, std::size_t none) const noexcept;
  // Whether the slot at `position` (as above) holds a value.
  bool occupied(std::size_t position) const noexcept;

 private:
  const unsigned char* node(std::size_t index) const noexcept;
  // The node index of `key`'s main position, or none for keys not read here.
  std::size_t main_position(Slot key, std::size_t none) const noexcept;
  const unsigned char* t_;
};

// The tables beyond the first a lookup of `event` ("__index" or
// "__newindex", the string object `event_name`) may walk from the table
// `table`: one per metatable whose field is a table, up to kMaxIndexChain.
// The field is found as the VM finds it (`short_string_field`); a function
// ends the chain (calling it costs instructions of its own).
int chain_links(const void* table, const void* event_name) noexcept;

}  // namespace vesnar::lua_lint::vm
