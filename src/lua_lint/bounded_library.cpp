// Installing the bounded library into a state, and the step meter its
// functions share.
#include "lua_lint/bounded_library.h"

#include <atomic>
#include <iterator>
#include <string>
#include <utility>

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint {
namespace bounded {

void raise_limits(lua_State* L, BoundedLibraryControl& control) {
  control.raise_limit_error(L);
  // Not reached: the control raises. lua_error never returns either.
  lua_error(L);
  __builtin_unreachable();
}

void Meter::flush() {
  control_.add_instructions(pending_);
  pending_ = 0;
  check();
}

void Meter::check() {
  if (control_.past_limits()) raise_limits(L_, control_);
}

}  // namespace bounded

namespace {

using bounded::LibraryFunction;
constexpr int kEvery = bounded::kEveryArgument;

// Bytes upper, lower and reverse go through for one step (one at a time,
// a table lookup or a copy each).
constexpr std::size_t kCaseBytesPerStep = 64;

// The string functions write a number given for a text; those that are not
// replaced or wrapped are installed for their conversions alone.
constexpr LibraryFunction kStringFunctions[] = {
    {"find", bounded::string_find, 3, 3, true},
    {"match", bounded::string_match, 3, 3, true},
    {"gmatch", bounded::string_gmatch, 3, 3, true},
    {"gsub", bounded::string_gsub, 4, 4, true},
    {"rep", bounded::string_rep, 2, 2, true},
    {"byte", bounded::charged_by_results, 2, 3, true},
    {"format", bounded::string_format},  // prices its own conversions
    {"pack", bounded::charged_by_format, 2, kEvery},
    {"packsize", bounded::charged_by_format},
    {"unpack", bounded::string_unpack, 3, 3, true},
    {"char", nullptr, 1, kEvery},
    {"sub", nullptr, 2, 3, true},
    {"len", nullptr, 0, 0, true},
    {"lower", nullptr, 0, 0, true, nullptr, kCaseBytesPerStep},
    {"upper", nullptr, 0, 0, true, nullptr, kCaseBytesPerStep},
    {"reverse", nullptr, 0, 0, true, nullptr, kCaseBytesPerStep},
};

// String arithmetic: the string metatable's metamethods read both operands
// as numerals.
constexpr LibraryFunction kStringMetamethods[] = {
    {"__add", nullptr, 1, 2}, {"__sub", nullptr, 1, 2},  {"__mul", nullptr, 1, 2},
    {"__div", nullptr, 1, 2}, {"__mod", nullptr, 1, 2},  {"__pow", nullptr, 1, 2},
    {"__unm", nullptr, 1, 2}, {"__idiv", nullptr, 1, 2},
};

constexpr LibraryFunction kTableFunctions[] = {
    {"move", bounded::table_move, 2, 4},
    {"insert", bounded::table_insert, 2, 2},
    {"remove", bounded::table_remove, 2, 2},
    {"concat", bounded::table_concat, 3, 4, true},
    {"sort", bounded::table_sort},
    {"unpack", bounded::charged_by_results, 2, 3},
};

constexpr LibraryFunction kUtf8Functions[] = {
    {"codepoint", bounded::utf8_codepoint, 2, 3, true},
    {"len", bounded::utf8_len, 2, 3, true},
    {"offset", bounded::utf8_offset, 2, 3, true},
    {"codes", bounded::utf8_codes, 0, 0, true},
    {"char", nullptr, 1, kEvery},
};

// math.randomseed called without an argument seeds with kDefaultRandomSeed.
void default_seed(lua_State* L) {
  if (lua_isnone(L, 1)) lua_pushinteger(L, kDefaultRandomSeed);
}

constexpr LibraryFunction kMathFunctions[] = {
    {"abs", nullptr, 1, kEvery},   {"ceil", nullptr, 1, kEvery},  {"cos", nullptr, 1, kEvery},
    {"deg", nullptr, 1, kEvery},   {"exp", nullptr, 1, kEvery},   {"tointeger", nullptr, 1, kEvery},
    {"floor", nullptr, 1, kEvery}, {"fmod", nullptr, 1, kEvery},  {"ult", nullptr, 1, kEvery},
    {"log", nullptr, 1, kEvery},   {"max", nullptr, 1, kEvery},   {"min", nullptr, 1, kEvery},
    {"modf", nullptr, 1, kEvery},  {"rad", nullptr, 1, kEvery},   {"sin", nullptr, 1, kEvery},
    {"sqrt", nullptr, 1, kEvery},  {"tan", nullptr, 1, kEvery},   {"random", nullptr, 1, kEvery},
    {"acos", nullptr, 1, kEvery},  {"asin", nullptr, 1, kEvery},  {"atan", nullptr, 1, kEvery},
    {"randomseed", nullptr, 1, kEvery, false, default_seed},
};

constexpr LibraryFunction kBaseFunctions[] = {
    {"tonumber", bounded::base_tonumber, 2, 2},
    {"rawequal", bounded::base_rawequal},
    {"select", nullptr, 1, 1},
    {"error", nullptr, 2, 2},
    {"tostring", nullptr, 0, 0, true},
};

// Registry key (by address) of the control, for the functions installed
// without upvalues.
const char kControlKey = 0;

// The stock C function of Table[Index]: the same in every state, so it is
// read from the first state installed and kept.
template <const LibraryFunction* Table, std::size_t Index>
std::atomic<lua_CFunction> stock_function{nullptr};

// A function installed for its conversions alone: a C function that
// charges them, then runs the stock function as this very call. It carries
// the stock closure's upvalues (math.random's generator state), which the
// stock function reads as its own; without any it is a light function (no
// closure to make per state).
template <const LibraryFunction* Table, std::size_t Index>
int conversions_entry(lua_State* L) {
  if (const std::uint64_t steps = bounded::argument_conversion_steps(L, Table[Index])) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kControlKey);
    auto& control = *static_cast<BoundedLibraryControl*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    bounded::Meter meter(L, control);
    meter.charge(steps);
  }
  if (Table[Index].prepare != nullptr) Table[Index].prepare(L);
  return stock_function<Table, Index>.load(std::memory_order_relaxed)(L);
}

// Pushes the upvalues of the closure at `index`; returns how many.
int push_upvalues(lua_State* L, int index) {
  int count = 0;
  while (lua_getupvalue(L, index, count + 1) != nullptr) ++count;
  return count;
}

template <const LibraryFunction* Table, std::size_t Index>
void replace(lua_State* L, void* control, int table, const char* library) {
  const LibraryFunction& r = Table[Index];
  lua_getfield(L, table, r.name);
  const int installed = lua_gettop(L);
  lua_CFunction stock = stock_function<Table, Index>.load(std::memory_order_relaxed);
  if (stock == nullptr) {
    stock = lua_tocfunction(L, installed);
    if (stock == nullptr || stock == bounded::library_entry || stock == (&conversions_entry<Table, Index>)) {
      luaL_error(L, "%s.%s is not the library function", library, r.name);
    }
    stock_function<Table, Index>.store(stock, std::memory_order_relaxed);
  }
  if (r.function == nullptr) {
    // Each state's own upvalues: a generator's state is per state.
    lua_pushcclosure(L, (&conversions_entry<Table, Index>), push_upvalues(L, installed));
  } else {
    // A replacement's upvalues are its own (see library_entry): a stock
    // function keeping state in upvalues cannot be run through one.
    if (lua_tocfunction(L, installed) == stock && lua_getupvalue(L, installed, 1) != nullptr) {
      luaL_error(L, "%s.%s keeps upvalues a replacement would drop", library, r.name);
    }
    lua_pushlightuserdata(L, control);
    lua_pushcfunction(L, stock);
    lua_pushlightuserdata(L, const_cast<LibraryFunction*>(&r));
    lua_pushcclosure(L, bounded::library_entry, 3);
  }
  lua_setfield(L, table, r.name);
  lua_pop(L, 1);
}

// Replaces each function of Table (of N) in the table at `table`.
template <const LibraryFunction* Table, std::size_t... Index>
void replace_each(lua_State* L, void* control, int table, const char* library, std::index_sequence<Index...>) {
  (replace<Table, Index>(L, control, table, library), ...);
}

template <const auto& Functions>
void replace_in(lua_State* L, void* control, int table, const char* library) {
  constexpr std::size_t kCount = std::size(Functions);
  replace_each<Functions>(L, control, table, library, std::make_index_sequence<kCount>());
}

// The same for the library registered as loaded module `library`. Stack:
// 1 control, 2 loaded-modules table.
template <const auto& Functions>
void replace_in_library(lua_State* L, void* control, const char* library) {
  if (lua_getfield(L, 2, library) != LUA_TTABLE) luaL_error(L, "the %s library is not open", library);
  replace_in<Functions>(L, control, lua_gettop(L), library);
  lua_pop(L, 1);
}

int install_body(lua_State* L) {
  void* control = lua_touserdata(L, 1);
  lua_pushlightuserdata(L, control);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kControlKey);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  replace_in_library<kStringFunctions>(L, control, LUA_STRLIBNAME);
  replace_in_library<kTableFunctions>(L, control, LUA_TABLIBNAME);
  replace_in_library<kUtf8Functions>(L, control, LUA_UTF8LIBNAME);
  replace_in_library<kMathFunctions>(L, control, LUA_MATHLIBNAME);
  replace_in_library<kBaseFunctions>(L, control, LUA_GNAME);
  lua_pushliteral(L, "");
  if (!lua_getmetatable(L, -1)) luaL_error(L, "strings have no metatable");
  replace_in<kStringMetamethods>(L, control, lua_gettop(L), "string metatable");
  lua_pop(L, 2);
  lua_getfield(L, 2, LUA_GNAME);
  bounded::install_print(L, lua_gettop(L), control);
  lua_pop(L, 1);
  return 0;
}

}  // namespace

error::Result<void> install_bounded_library(lua_State* L, BoundedLibraryControl& control) {
  if (!lua_checkstack(L, 8)) {
    return error::fail("not enough memory");
  }
  lua_pushcfunction(L, install_body);
  lua_pushlightuserdata(L, &control);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    const char* text = lua_tostring(L, -1);
    std::string message = text != nullptr ? text : "error object is not a string";
    lua_pop(L, 1);
    return error::fail(std::move(message));
  }
  return {};
}

}  // namespace vesnar::lua_lint
