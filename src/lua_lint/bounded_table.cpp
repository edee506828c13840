// table.move, table.insert, table.remove, table.concat and the wrapped
// table.sort of the bounded library.
#include <climits>
#include <string_view>

#include "lua_lint/bounded_internal.h"
#include "lua_lint/instruction_price.h"

namespace vesnar::lua_lint::bounded {
namespace {

enum TableNeed { kRead = 1, kWrite = 2, kLength = 4 };

bool has_raw_field(lua_State* L, const char* key) {
  lua_pushstring(L, key);
  const bool present = lua_rawget(L, -2) != LUA_TNIL;
  lua_pop(L, 1);
  return present;
}

// A table, or a value whose metatable provides the access `need` asks for.
void check_table_like(lua_State* L, int arg, int need) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  if (lua_getmetatable(L, arg)) {
    const bool ok = (!(need & kRead) || has_raw_field(L, "__index")) &&
                    (!(need & kWrite) || has_raw_field(L, "__newindex")) &&
                    (!(need & kLength) || has_raw_field(L, "__len"));
    lua_pop(L, 1);
    if (ok) return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);
}

}  // namespace

int table_move(lua_State* L) {
  Meter meter(L, control_of(L));
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int dest = lua_isnoneornil(L, 5) ? 1 : 5;
  check_table_like(L, 1, kRead);
  check_table_like(L, dest, kWrite);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    // Copy backwards only when the ranges overlap with the destination after
    // the source inside one table.
    const bool forward = t > e || t <= f || (dest != 1 && !lua_compare(L, 1, dest, LUA_OPEQ));
    const ElementPrices source(L, 1);
    const ElementPrices target(L, dest);
    const auto move = [&](lua_Integer i) {
      meter.charge(1 + source.read(f + i) + target.write(t + i));
      lua_geti(L, 1, f + i);
      lua_seti(L, dest, t + i);
    };
    if (forward) {
      for (lua_Integer i = 0; i < n; ++i) move(i);
    } else {
      for (lua_Integer i = n - 1; i >= 0; --i) move(i);
    }
  }
  lua_pushvalue(L, dest);
  return 1;
}

// Shifting elements up or down calls no Lua code when the list has no
// metamethods, and a `__len` may claim any length: one step per element.
int table_insert(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kWrite | kLength);
  // The first empty position; a length of the largest integer wraps.
  const auto end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(luaL_len(L, 1)) + 1u);
  lua_Integer position = end;
  const ElementPrices prices(L, 1);
  switch (lua_gettop(L)) {
    case 2:
      break;
    case 3:
      position = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u < static_cast<lua_Unsigned>(end), 2,
                    "position out of bounds");
      for (lua_Integer i = end; i > position; --i) {
        meter.charge(1 + prices.read(i - 1) + prices.write(i));
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  meter.charge(prices.write(position));
  lua_seti(L, 1, position);  // the value, last argument
  return 0;
}

int table_remove(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kWrite | kLength);
  const lua_Integer size = luaL_len(L, 1);
  lua_Integer position = luaL_optinteger(L, 2, size);
  // Besides 1..size, the position may be size + 1, or 0 for an empty list.
  // The stock function (Lua 5.4.4) blames argument #1 for a bad position.
  if (position != size) {
    luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                  "position out of bounds");
  }
  const ElementPrices prices(L, 1);
  meter.charge(prices.read(position));
  lua_geti(L, 1, position);  // the result
  for (; position < size; ++position) {
    meter.charge(1 + prices.read(position + 1) + prices.write(position));
    lua_geti(L, 1, position + 1);
    lua_seti(L, 1, position);
  }
  meter.charge(prices.write(position));
  lua_pushnil(L);
  lua_seti(L, 1, position);
  return 1;
}

// An `__index` that is a C function yields an element without running Lua
// code or, for an empty text, growing the result: one step per element.
int table_concat(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kLength);
  const lua_Integer length = luaL_len(L, 1);
  std::size_t separator_size = 0;
  const char* separator = luaL_optlstring(L, 2, "", &separator_size);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  const lua_Integer last = luaL_opt(L, luaL_checkinteger, 4, length);
  const ElementPrices prices(L, 1);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  const auto add_element = [&](lua_Integer at) {
    meter.charge(1 + prices.read(at));
    const int type = lua_geti(L, 1, at);
    if (type != LUA_TSTRING) {
      if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1), at);
      }
      meter.charge(conversion_steps(L, -1, false, true));  // a number written as text
    }
    luaL_addvalue(&buffer);
  };
  for (; i < last; ++i) {
    add_element(i);
    luaL_addlstring(&buffer, separator, separator_size);
  }
  if (i == last) add_element(i);
  luaL_pushresult(&buffer);
  return 1;
}

namespace {

// Steps of a comparison made by calling the script's order function from
// here (its own instructions are counted as they run), and of one made by
// the VM's `<` (beyond the bytes of two strings it may compare).
constexpr std::uint64_t kStepsPerOrderCall = 2;
constexpr std::uint64_t kStepsPerComparison = 1;
constexpr const char* kInvalidOrder = "invalid order function for sorting";

// A sort of list[1..n] (argument 1) by `<` or by the order function at
// argument 2: a quicksort whose pivot is the median of a range's first,
// middle and last elements, falling back to a heapsort for a range that has
// split unevenly too often, so that it takes O(n log n) comparisons
// whatever the order of the list, and the same ones in every run (the
// stock sort draws a pivot from the clock for such ranges). Every element
// read or written, and every comparison, is charged as it happens.
// Elements being compared are kept on the stack; `less` compares two of
// them by their stack indices.
class Sorter {
 public:
  Sorter(lua_State* L, Meter& meter) : L_(L), meter_(meter), prices_(L, 1), ordered_(!lua_isnil(L, 2)) {}

  void sort(lua_Integer lo, lua_Integer up) {
    // Uneven splits a range may take before a heapsort takes over.
    int uneven = 2;
    for (lua_Integer n = up - lo + 1; n > 1; n >>= 1) uneven += 2;
    sort_range(lo, up, uneven);
  }

 private:
  void get(lua_Integer i) {
    meter_.charge(prices_.read(i));
    lua_geti(L_, 1, i);
  }
  // Writes the value on top into list[i] (popping it).
  void set(lua_Integer i) {
    meter_.charge(prices_.write(i));
    lua_seti(L_, 1, i);
  }
  // Whether the value at stack index a sorts before the one at b.
  bool less(int a, int b) {
    a = lua_absindex(L_, a);
    b = lua_absindex(L_, b);
    if (!ordered_) {
      std::uint64_t steps = kStepsPerComparison;
      if (lua_type(L_, a) == LUA_TSTRING && lua_type(L_, b) == LUA_TSTRING) {
        std::size_t la = 0;
        std::size_t lb = 0;
        const char* sa = lua_tolstring(L_, a, &la);
        const char* sb = lua_tolstring(L_, b, &lb);
        steps += ordering_steps(std::string_view(sa, la), std::string_view(sb, lb));
      }
      meter_.charge(steps);
      return lua_compare(L_, a, b, LUA_OPLT) != 0;
    }
    meter_.charge(kStepsPerOrderCall);
    lua_pushvalue(L_, 2);
    lua_pushvalue(L_, a);
    lua_pushvalue(L_, b);
    lua_call(L_, 2, 1);
    const bool result = lua_toboolean(L_, -1) != 0;
    lua_pop(L_, 1);
    return result;
  }
  // Exchanges list[i] and list[j], whose values are on top (list[i]'s
  // below list[j]'s).
  void exchange(lua_Integer i, lua_Integer j) {
    set(i);
    set(j);
  }

  // Moves list[at] down the heap list[lo..lo + size - 1] to its place.
  void sift(lua_Integer lo, lua_Integer size, lua_Integer at) {
    get(lo + at);
    for (;;) {
      lua_Integer child = 2 * at + 1;
      if (child >= size) break;
      get(lo + child);
      if (child + 1 < size) {
        get(lo + child + 1);
        if (less(-2, -1)) {
          lua_remove(L_, -2);
          ++child;
        } else {
          lua_pop(L_, 1);
        }
      }
      if (!less(-2, -1)) {
        lua_pop(L_, 1);
        break;
      }
      set(lo + at);
      at = child;
    }
    set(lo + at);
  }

  void heapsort(lua_Integer lo, lua_Integer up) {
    const lua_Integer size = up - lo + 1;
    for (lua_Integer at = size / 2; at-- > 0;) sift(lo, size, at);
    for (lua_Integer last = size - 1; last > 0; --last) {
      get(lo);
      get(lo + last);
      set(lo);
      set(lo + last);
      sift(lo, last, 0);
    }
  }

  // Sorts list[lo], list[mid], list[up] among themselves and leaves the
  // median at mid.
  void median_of_three(lua_Integer lo, lua_Integer mid, lua_Integer up) {
    get(lo);
    get(up);
    if (less(-1, -2)) {
      exchange(lo, up);
    } else {
      lua_pop(L_, 2);
    }
    if (mid == lo) return;
    get(mid);
    get(lo);
    if (less(-2, -1)) {
      exchange(mid, lo);
      return;
    }
    lua_pop(L_, 1);
    get(up);
    if (less(-1, -2)) {
      exchange(mid, up);
    } else {
      lua_pop(L_, 2);
    }
  }

  // Partitions list[lo..up] around the median of three, which ends at the
  // position returned: everything before it sorts no later, everything
  // after it no earlier. An order function that is not a strict order can
  // run a scan past the range: that is an error, as in the stock sort.
  lua_Integer partition(lua_Integer lo, lua_Integer up) {
    const lua_Integer mid = lo + (up - lo) / 2;
    median_of_three(lo, mid, up);
    // The pivot goes to up - 1; list[lo] and list[up] bound the scans.
    get(mid);
    lua_pushvalue(L_, -1);
    get(up - 1);
    set(mid);
    set(up - 1);
    const int pivot = lua_gettop(L_);
    lua_Integer i = lo;
    lua_Integer j = up - 1;
    for (;;) {
      for (get(++i); less(-1, pivot); get(++i)) {
        if (i == up - 1) luaL_error(L_, "%s", kInvalidOrder);
        lua_pop(L_, 1);
      }
      for (get(--j); less(pivot, -1); get(--j)) {
        if (j < i) luaL_error(L_, "%s", kInvalidOrder);
        lua_pop(L_, 1);
      }
      if (j < i) break;
      exchange(i, j);
    }
    // Stack: pivot, list[i], list[j]. The pivot goes to i.
    lua_pop(L_, 1);
    set(up - 1);
    set(i);
    return i;
  }

  void sort_range(lua_Integer lo, lua_Integer up, int uneven) {
    while (up - lo > 2) {
      if (uneven == 0) {
        heapsort(lo, up);
        return;
      }
      const lua_Integer p = partition(lo, up);
      const lua_Integer below = p - lo;
      const lua_Integer above = up - p;
      if (below < (up - lo) / 8 || above < (up - lo) / 8) --uneven;
      // The smaller side first, so the native stack stays shallow.
      if (below < above) {
        sort_range(lo, p - 1, uneven);
        lo = p + 1;
      } else {
        sort_range(p + 1, up, uneven);
        up = p - 1;
      }
    }
    // Two or three elements: their median of three sorts them.
    if (lo < up) median_of_three(lo, lo + (up - lo) / 2, up);
  }

  lua_State* L_;
  Meter& meter_;
  ElementPrices prices_;
  bool ordered_;
};

}  // namespace

int table_sort(lua_State* L) {
  Meter meter(L, control_of(L));
  check_table_like(L, 1, kRead | kWrite | kLength);
  const lua_Integer n = luaL_len(L, 1);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    luaL_checkstack(L, 8, nullptr);
    Sorter(L, meter).sort(1, n);
  }
  return 0;
}

}  // namespace vesnar::lua_lint::bounded
