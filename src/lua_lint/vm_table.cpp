// Reading a table as the VM keeps it: its metatable, a field by a short
// string, and the chain a key's lookup walks (see the header for the
// layout).
#include "lua_lint/vm_table.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace vesnar::lua_lint::vm {

namespace {

constexpr std::size_t kFlagsOffset = 10;
constexpr std::size_t kLogNodesOffset = 11;
constexpr std::size_t kArrayLimitOffset = 12;
constexpr std::size_t kArrayOffset = 16;
constexpr std::size_t kNodesOffset = 24;
constexpr std::size_t kMetatableOffset = 40;
// Set in the flags when the array limit is not the array part's size.
constexpr std::uint8_t kLimitNotSize = 0x80;

constexpr std::size_t kNodeSize = 24;
constexpr std::size_t kNodeKeyTagOffset = 9;
constexpr std::size_t kNodeNextOffset = 12;
constexpr std::size_t kNodeKeyOffset = 16;

constexpr std::size_t kStringHashOffset = 12;
// Set in a long string once its hash is computed.
constexpr std::size_t kStringHashedOffset = 10;

// The key tag of a node whose object key the collector let go, and the tag
// bit of collectable values.
constexpr std::uint8_t kDeadKey = 11;
constexpr std::uint8_t kCollectable = 0x40;

// The value every absent field reads as.
constexpr unsigned char kNilSlot[kStackSlotSize] = {};

template <typename T>
T read(const unsigned char* at) noexcept {
  T value{};
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Whether the node at `at` holds the key with tag `key_tag` and payload
// `payload`. Booleans have no payload: their tag is their value.
bool holds(const unsigned char* at, std::uint8_t key_tag, const void* payload) noexcept {
  if (at[kNodeKeyTagOffset] != key_tag) return false;
  return key_tag == tag::kFalse || key_tag == tag::kTrue || read<const void*>(at + kNodeKeyOffset) == payload;
}

// A float's key as the table normalizes it: an integral value in range is
// the integer key.
bool integral(lua_Number n, lua_Integer* integer) noexcept {
  if (!(n == std::floor(n)) || !(n >= static_cast<lua_Number>(LLONG_MIN) && n < -static_cast<lua_Number>(LLONG_MIN))) {
    return false;
  }
  *integer = static_cast<lua_Integer>(n);
  return true;
}

// Lua's hash of a float that is not integral: its binary exponent plus its
// mantissa scaled to an int; 0 for infinities.
unsigned hash_float(lua_Number n) noexcept {
  int exponent = 0;
  n = std::frexp(n, &exponent) * -static_cast<lua_Number>(INT_MIN);
  if (!(n >= static_cast<lua_Number>(LLONG_MIN) && n < -static_cast<lua_Number>(LLONG_MIN))) return 0;
  const auto scaled = static_cast<lua_Integer>(n);
  const unsigned u = static_cast<unsigned>(exponent) + static_cast<unsigned>(scaled);
  return u <= static_cast<unsigned>(INT_MAX) ? u : ~u;
}

}  // namespace

const unsigned char* TableView::node(std::size_t index) const noexcept {
  return read<const unsigned char*>(t_ + kNodesOffset) + kNodeSize * index;
}

const void* TableView::metatable() const noexcept { return read<const void*>(t_ + kMetatableOffset); }

std::size_t TableView::node_count() const noexcept { return std::size_t{1} << t_[kLogNodesOffset]; }

std::size_t TableView::array_size() const noexcept {
  auto size = read<unsigned>(t_ + kArrayLimitOffset);
  if ((t_[kFlagsOffset] & kLimitNotSize) == 0 || (size & (size - 1)) == 0) return size;
  // The smallest power of 2 not below the limit.
  unsigned power = 1;
  while (power < size) power <<= 1;
  return power;
}

Slot TableView::short_string_field(const void* key) const noexcept {
  const std::size_t count = node_count();
  const auto hash = read<unsigned>(static_cast<const unsigned char*>(key) + kStringHashOffset);
  const unsigned char* at = node(hash & (count - 1));
  for (std::size_t walked = 0; walked < count; ++walked) {
    if (at[kNodeKeyTagOffset] == tag::kShortString && read<const void*>(at + kNodeKeyOffset) == key) return Slot(at);
    const int next = read<int>(at + kNodeNextOffset);
    if (next == 0) break;
    at += static_cast<std::ptrdiff_t>(kNodeSize) * next;
  }
  return Slot(kNilSlot);
}

std::size_t TableView::main_position(Slot key, std::size_t none) const noexcept {
  const std::size_t count = node_count();
  // Integers, floats and objects: modulo the node count less one, made odd.
  const auto odd = static_cast<unsigned>((count - 1) | 1);
  switch (key.tag()) {
    case tag::kInteger: {
      const auto u = static_cast<lua_Unsigned>(key.integer());
      return u <= static_cast<lua_Unsigned>(INT_MAX) ? static_cast<unsigned>(u) % odd : u % odd;
    }
    case tag::kFloat:
      return hash_float(key.number()) % odd;
    case tag::kFalse:
      return 0;
    case tag::kTrue:
      return 1 & (count - 1);
    case tag::kShortString:
      return read<unsigned>(static_cast<const unsigned char*>(key.pointer()) + kStringHashOffset) & (count - 1);
    case tag::kLongString: {
      // A long string's hash is there once a lookup has computed it.
      const auto* object = static_cast<const unsigned char*>(key.pointer());
      if (object[kStringHashedOffset] == 0) return none;
      return read<unsigned>(object + kStringHashOffset) & (count - 1);
    }
    case tag::kNil:
      return none;
    default:
      // Light userdata, light C functions and objects: by address.
      return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(key.pointer()) & UINT_MAX) % odd;
  }
}

TableView::Found TableView::find(Slot key) const noexcept {
  std::uint8_t key_tag = key.tag();
  lua_Integer integer = 0;
  if (key_tag == tag::kFloat && integral(key.number(), &integer)) {
    key_tag = tag::kInteger;
  } else if (key_tag == tag::kInteger) {
    integer = key.integer();
  }
  if (key_tag == tag::kLongString || key_tag == tag::kNil) return {};
  unsigned char normalized[kStackSlotSize] = {};
  if (key_tag == tag::kInteger) {
    if (static_cast<lua_Unsigned>(integer) - 1u < array_size()) {
      const unsigned char* slot =
          read<const unsigned char*>(t_ + kArrayOffset) + kStackSlotSize * static_cast<std::size_t>(integer - 1);
      return {0, (slot[8] & 0x0F) != tag::kNil};
    }
    std::memcpy(normalized, &integer, sizeof integer);
    normalized[8] = tag::kInteger;
    key = Slot(normalized);
  }
  const std::size_t count = node_count();
  const unsigned char* at = node(main_position(key, 0));
  const void* payload = key.pointer();
  for (std::size_t walked = 1; walked <= count; ++walked) {
    if (holds(at, key_tag, payload)) return {walked, (at[8] & 0x0F) != tag::kNil};
    const int next = read<int>(at + kNodeNextOffset);
    if (next == 0) return {walked, false};
    at += static_cast<std::ptrdiff_t>(kNodeSize) * next;
  }
  return {count, false};
}

std::size_t TableView::chain_nodes(Slot key) const noexcept {
  if (key.is_string()) return 0;
  return find(key).nodes;
}

std::size_t TableView::position(Slot key, std::size_t none) const noexcept {
  const std::size_t asize = array_size();
  lua_Integer integer = 0;
  std::uint8_t key_tag = key.tag();
  if (key_tag == tag::kFloat && integral(key.number(), &integer)) {
    key_tag = tag::kInteger;
  } else if (key_tag == tag::kInteger) {
    integer = key.integer();
  }
  unsigned char normalized[kStackSlotSize] = {};
  if (key_tag == tag::kInteger) {
    if (static_cast<lua_Unsigned>(integer) - 1u < asize) return static_cast<std::size_t>(integer - 1);
    std::memcpy(normalized, &integer, sizeof integer);
    normalized[8] = tag::kInteger;
    key = Slot(normalized);
  }
  const std::size_t count = node_count();
  const std::size_t first = main_position(key, count);
  if (first == count) return none;
  const void* payload = key.pointer();
  std::size_t index = first;
  for (std::size_t walked = 0; walked < count; ++walked) {
    const unsigned char* at = node(index);
    // An object key whose value was cleared may have been marked dead by
    // the collector since: `next` still finds it by its object.
    if (holds(at, key_tag, payload) || (at[kNodeKeyTagOffset] == kDeadKey && (key_tag & kCollectable) != 0 &&
                                         read<const void*>(at + kNodeKeyOffset) == payload)) {
      return asize + index;
    }
    const int next = read<int>(at + kNodeNextOffset);
    if (next == 0) break;
    index = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index) + next);
  }
  return none;
}

bool TableView::occupied(std::size_t position) const noexcept {
  const std::size_t asize = array_size();
  const unsigned char* slot = position < asize ? read<const unsigned char*>(t_ + kArrayOffset) + kStackSlotSize * position
                                               : node(position - asize);
  return (slot[8] & 0x0F) != tag::kNil;
}

int chain_links(const void* table, const void* event_name) noexcept {
  int links = 0;
  for (; links < kMaxIndexChain; ++links) {
    const void* metatable = TableView(table).metatable();
    if (metatable == nullptr) break;
    const Slot field = TableView(metatable).short_string_field(event_name);
    if (!field.is_table()) break;
    table = field.pointer();
  }
  return links;
}

}  // namespace vesnar::lua_lint::vm
