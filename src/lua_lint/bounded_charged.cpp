// Stock functions of the bounded library that run unchanged and are charged
// for the work they do: the values they push, the bytes of text they decode
// or skip, the bytes of a pack format they read. One call of each is itself
// bounded (by the stack limit or the text's size). The values a call returns
// are paid for before it runs where its arguments give their count, as the
// stack grows for them first, else after it ran. Work a call may do before
// it fails (bytes decoded or skipped, a format read) is charged before it
// runs, so that failing calls caught in a loop are charged too.
#include <cstring>
#include <optional>

#include "lua_lint/bounded_internal.h"
#include "lua_lint/instruction_price.h"

namespace vesnar::lua_lint::bounded {
namespace {

// A position argument as the utf8 library reads it: negative counts from
// the end; the result is a 0-based offset clamped to 0..len.
std::size_t utf8_offset_of(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos) - 1 < len ? static_cast<std::size_t>(pos) - 1 : len;
  if (pos == 0) return 0;
  const auto back = static_cast<lua_Unsigned>(0) - static_cast<lua_Unsigned>(pos);
  return back > len ? 0 : len - static_cast<std::size_t>(back);
}

void charge_decoded(Meter& meter, std::size_t bytes) { meter.charge(bytes / kDecodedBytesPerStep + 1); }

// An optional integer argument, read before the stock function runs (its
// results would take the slot of an absent argument). An invalid one makes
// the stock function raise, so its value here does not matter.
lua_Integer integer_arg(lua_State* L, int arg, lua_Integer absent) {
  return lua_isnoneornil(L, arg) ? absent : lua_tointeger(L, arg);
}

bool absent_or_integer(lua_State* L, int arg) { return lua_isnoneornil(L, arg) || lua_isinteger(L, arg); }

// The values string.byte or table.unpack will return, when they can be
// known without running script code (integer positions, no __len) and the
// stock function will not refuse them as too many for the stack (it then
// raises at once).
std::optional<std::uint64_t> values_to_return(lua_State* L) {
  if (!absent_or_integer(L, 2) || !absent_or_integer(L, 3)) return std::nullopt;
  lua_Integer first = 0;
  lua_Integer last = 0;
  if (lua_type(L, 1) == LUA_TSTRING) {  // string.byte(s, i = 1, j = i)
    // The positions as the string library reads a start and an end.
    const std::size_t size = lua_rawlen(L, 1);
    const auto length = static_cast<lua_Integer>(size);
    const lua_Integer start = integer_arg(L, 2, 1);
    const lua_Integer end = integer_arg(L, 3, start);
    first = static_cast<lua_Integer>(start_position(start, size));
    last = end > length ? length : end >= 0 ? end : end < -length ? 0 : length + end + 1;
  } else if (lua_type(L, 1) == LUA_TTABLE) {  // table.unpack(t, i = 1, j = #t)
    first = integer_arg(L, 2, 1);
    if (!lua_isnoneornil(L, 3)) {
      last = lua_tointeger(L, 3);
    } else if (luaL_getmetafield(L, 1, "__len") != LUA_TNIL) {
      lua_pop(L, 1);
      return std::nullopt;
    } else {
      last = static_cast<lua_Integer>(lua_rawlen(L, 1));
    }
  } else {
    return std::nullopt;
  }
  if (first > last) return 0;
  const lua_Unsigned count = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) + 1;
  if (count == 0 || count >= static_cast<lua_Unsigned>(LUAI_MAXSTACK)) return std::nullopt;
  return count;
}

// What reading a pack format costs before the call runs: its bytes, and the
// data a "z" option searches for its end, however long (unpack's data is
// argument 2). The format's size.
std::size_t charge_format(lua_State* L, Meter& meter) {
  std::size_t size = 0;
  const char* format = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &size) : nullptr;
  charge_decoded(meter, size);
  if (format != nullptr && std::memchr(format, 'z', size) != nullptr && lua_type(L, 2) == LUA_TSTRING) {
    meter.charge_bytes(lua_rawlen(L, 2));
  }
  return size;
}

// Steps of the element reads table.unpack makes beyond the values: an
// `__index` chain or a long hash chain walked for each.
std::uint64_t unpack_read_steps(lua_State* L, lua_Integer first, lua_Integer count) {
  if (lua_type(L, 1) != LUA_TTABLE || count <= 0) return 0;
  const ElementPrices prices(L, 1);
  if (first >= 1 && prices.free_up_to(first + count - 1)) return 0;
  std::uint64_t steps = 0;
  for (lua_Integer i = 0; i < count; ++i) steps += prices.read(first + i);
  return steps;
}

}  // namespace

int charged_by_results(lua_State* L) {
  Meter meter(L, control_of(L));
  if (const auto values = values_to_return(L)) {
    meter.charge(kStepsPerResult * *values);
    meter.charge(unpack_read_steps(L, integer_arg(L, 2, 1), static_cast<lua_Integer>(*values)));
    return run_stock(L);
  }
  const int results = run_stock(L);
  meter.charge(kStepsPerResult * static_cast<std::uint64_t>(results));
  if (lua_isinteger(L, 2) || lua_isnoneornil(L, 2)) meter.charge(unpack_read_steps(L, integer_arg(L, 2, 1), results));
  return results;
}

int utf8_len(lua_State* L) {
  Meter meter(L, control_of(L));
  const lua_Integer i = integer_arg(L, 2, 1);
  const lua_Integer j = integer_arg(L, 3, -1);
  const int results = run_stock(L);
  std::size_t len = 0;
  lua_tolstring(L, 1, &len);
  const std::size_t from = utf8_offset_of(i, len);
  const std::size_t to = utf8_offset_of(j, len);
  charge_decoded(meter, to >= from ? to - from + 1 : 0);
  return results;
}

int utf8_offset(lua_State* L) {
  Meter meter(L, control_of(L));
  const lua_Integer n = integer_arg(L, 2, 0);
  const bool start_given = !lua_isnoneornil(L, 3);
  const lua_Integer i = integer_arg(L, 3, 0);
  const int results = run_stock(L);
  std::size_t len = 0;
  lua_tolstring(L, 1, &len);
  const std::size_t from = start_given ? utf8_offset_of(i, len) : n >= 0 ? 0 : len;
  // The scan ran from the start position to the one found, or to the end of
  // the text in its direction when there was none.
  std::size_t to = n >= 0 ? len : 0;
  if (lua_isinteger(L, -results)) to = utf8_offset_of(lua_tointeger(L, -results), len);
  charge_decoded(meter, to >= from ? to - from : from - to);
  return results;
}

int charged_by_format(lua_State* L) {
  Meter meter(L, control_of(L));
  charge_format(L, meter);
  const int results = run_stock(L);
  meter.charge(kStepsPerResult * static_cast<std::uint64_t>(results));
  return results;
}

int string_unpack(lua_State* L) {
  Meter meter(L, control_of(L));
  const std::size_t size = charge_format(L, meter);
  meter.charge(kStepsPerResult * (static_cast<std::uint64_t>(size) + 1));
  return run_stock(L);
}

int utf8_codepoint(lua_State* L) {
  Meter meter(L, control_of(L));
  std::size_t len = 0;
  if (lua_type(L, 1) == LUA_TSTRING) lua_tolstring(L, 1, &len);
  const lua_Integer i = integer_arg(L, 2, 1);
  const lua_Integer j = integer_arg(L, 3, i);
  const std::size_t from = utf8_offset_of(i, len);
  const std::size_t to = utf8_offset_of(j, len);
  charge_decoded(meter, to >= from ? to - from + 1 : 0);
  const int results = run_stock(L);
  meter.charge(kStepsPerResult * static_cast<std::uint64_t>(results));
  return results;
}

// The iterator utf8.codes returns. Upvalues: 1 control, 2 the stock
// iterator. It skips continuation bytes from the position given to the next
// character, however many there are, and may fail there.
int utf8_codes_step(lua_State* L) {
  Meter meter(L, control_of(L));
  if (lua_type(L, 1) == LUA_TSTRING && lua_isinteger(L, 2)) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    const auto from = static_cast<lua_Unsigned>(lua_tointeger(L, 2));
    std::size_t to = from < len ? static_cast<std::size_t>(from) : len;
    while (to < len && (static_cast<unsigned char>(s[to]) & 0xC0) == 0x80) ++to;
    charge_decoded(meter, to - (from < len ? static_cast<std::size_t>(from) : len));
  }
  return run_stock(L);
}

int utf8_codes(lua_State* L) {
  Meter meter(L, control_of(L));
  const int results = run_stock(L);
  // The iterator, first of the results, is charged for what it skips.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, -results - 1);
  lua_pushcclosure(L, utf8_codes_step, 2);
  lua_replace(L, -results - 1);
  return results;
}

int base_tonumber(lua_State* L) {
  Meter meter(L, control_of(L));
  std::size_t len = 0;
  if (lua_type(L, 1) == LUA_TSTRING) lua_tolstring(L, 1, &len);
  const int results = run_stock(L);
  charge_decoded(meter, len);
  return results;
}

}  // namespace vesnar::lua_lint::bounded
