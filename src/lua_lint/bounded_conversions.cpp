// What converting between numbers and texts costs, charged before it is
// done. Lua converts on its own wherever a number is read from a string (a
// numeral given to a library function, string arithmetic, a `for` loop's
// bounds) or a float is written as text (`tostring`, `..`, a string
// function given a float):
//
//   - reading a numeral scans all of it, leading and trailing spaces
//     included, and so does failing to: one step per kDecodedBytesPerStep
//     bytes, as `tonumber` is charged;
//   - writing a float in decimal works out its digits: one step per digit of
//     the precision and of its decimal exponent (`decimal_steps`), 14 of
//     precision for the text `tostring` writes, so 1e308 costs 322 steps and
//     1.5 costs 14, about the time each takes;
//   - writing an integer goes through the C library's formatting as well:
//     kStepsPerIntegerText.
//
// Integers are read in time of their own size, which is small.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint::bounded {

namespace {

// The precision `tostring` writes floats with ("%.14g").
constexpr int kTextPrecision = 14;

}  // namespace

std::uint64_t numeral_steps(std::size_t bytes) { return bytes / kDecodedBytesPerStep + 1; }

std::uint64_t decimal_steps(lua_Number x, int precision, bool fixed) {
  int exponent = 0;
  if (std::isfinite(x) && x != 0) exponent = static_cast<int>(std::floor(std::log10(std::fabs(x))));
  const int digits = fixed ? precision + (exponent > 0 ? exponent + 1 : 1) : precision + std::abs(exponent);
  return static_cast<std::uint64_t>(std::max(digits, 0));
}

std::uint64_t conversion_steps(lua_State* L, int index, bool numeral, bool text) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return numeral ? numeral_steps(lua_rawlen(L, index)) : 0;
    case LUA_TNUMBER:
      if (!text) return 0;
      return lua_isinteger(L, index) ? kStepsPerIntegerText
                                     : decimal_steps(lua_tonumber(L, index), kTextPrecision, false);
    default:
      return 0;
  }
}

std::uint64_t argument_conversion_steps(lua_State* L, const LibraryFunction& function) {
  std::uint64_t steps = 0;
  if (function.bytes_per_step != 0 && lua_type(L, 1) == LUA_TSTRING) {
    steps += lua_rawlen(L, 1) / function.bytes_per_step;
  }
  if (function.first_numeral == 0 && !function.texts) return steps;
  // Only the arguments that may be converted are looked at: a function
  // given many values (select, math.max) reads few of them, or all.
  const int top = lua_gettop(L);
  const int first = function.texts || function.first_numeral == 0 ? 1 : function.first_numeral;
  const int last = function.texts ? top : std::min(function.last_numeral, top);
  for (int arg = first; arg <= last; ++arg) {
    const bool numeral = arg >= function.first_numeral && arg <= function.last_numeral;
    // A number read as a number is written as text only by the float
    // conversions some of them make for their errors; an integer never.
    if (numeral && lua_isinteger(L, arg)) continue;
    steps += conversion_steps(L, arg, numeral, function.texts);
  }
  return steps;
}

int library_entry(lua_State* L) {
  const auto& function = *static_cast<const LibraryFunction*>(lua_touserdata(L, lua_upvalueindex(3)));
  if (const std::uint64_t steps = argument_conversion_steps(L, function)) {
    Meter meter(L, control_of(L));
    meter.charge(steps);
  }
  return function.function(L);
}

}  // namespace vesnar::lua_lint::bounded
