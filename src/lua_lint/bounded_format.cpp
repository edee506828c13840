// string.format of the bounded library: the stock function, charged before
// it runs for the conversions whose work is not the bytes it builds (those
// are charged by the sandbox's allocator, as every string is):
//
//   - %q of a string goes through it byte by byte: one step per
//     kDecodedBytesPerStep bytes, one more per byte written as a two-byte
//     escape (quote, backslash, newline), and kStepsPerNumericEscape per
//     other control byte, which a formatting call of its own writes as a
//     decimal escape;
//   - a number written in decimal (%e %f %g, either case) costs one step
//     per digit the C library works out (decimal_steps: 1e308 with %f
//     writes 309 digits before the point, %e works them out as well), so
//     printing the largest doubles in full is charged as the microseconds
//     it takes, and 3.14 with %.2f about nothing;
//   - a numeral given to a number conversion, and a number given to %s,
//     are converted as anywhere else (bounded_conversions.cpp);
//   - reading the format and formatting each conversion through the C
//     library cost kStepsPerFormatCall a call and kStepsPerConversion a
//     conversion.
//
// The format is read as the stock function reads it: every conversion but
// %% takes the next argument. A malformed format is priced as far as it
// reads and fails in the stock function, with its own error.
#include <algorithm>
#include <cstring>

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint::bounded {
namespace {

// Steps for a control byte %q writes with a formatting call.
constexpr std::uint64_t kStepsPerNumericEscape = 4;
// Steps of a call, and of each conversion, for reading the format and
// formatting through the C library.
constexpr std::uint64_t kStepsPerFormatCall = 1;
constexpr std::uint64_t kStepsPerConversion = 1;
// The precision of a conversion that gives none.
constexpr int kDefaultPrecision = 6;

// Extra steps per byte of a %q subject: 1 for the escapes made of a
// backslash and the byte, kStepsPerNumericEscape for the other controls.
struct QuotedCosts {
  std::uint8_t steps[256] = {};
  constexpr QuotedCosts() {
    for (int c = 0; c < 0x20; ++c) steps[c] = kStepsPerNumericEscape;
    steps[0x7F] = kStepsPerNumericEscape;
    steps[static_cast<unsigned char>('"')] = 1;
    steps[static_cast<unsigned char>('\\')] = 1;
    steps[static_cast<unsigned char>('\n')] = 1;
  }
};
constexpr QuotedCosts kQuotedCosts;

std::uint64_t quoted_steps(std::string_view text) {
  std::uint64_t steps = text.size() / kDecodedBytesPerStep;
  for (const char c : text) steps += kQuotedCosts.steps[static_cast<unsigned char>(c)];
  return steps;
}

// Steps of writing the number at `arg` in decimal with `precision`; `fixed`
// for %f, whose digits before the point are all written.
std::uint64_t decimal_argument_steps(lua_State* L, int arg, int precision, bool fixed) {
  int is_number = 0;
  const lua_Number x = lua_tonumberx(L, arg, &is_number);
  if (!is_number) return 0;  // the stock function refuses it
  return decimal_steps(x, precision < 0 ? kDefaultPrecision : precision, fixed);
}

// Steps of the conversion `conversion` of the argument at `arg`.
std::uint64_t format_conversion_steps(lua_State* L, int arg, char conversion, int precision) {
  switch (conversion) {
    case 'q':
      if (lua_type(L, arg) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, arg, &size);
        return quoted_steps(std::string_view(text, size));
      }
      return 0;  // a number in hexadecimal, an integer, or a literal
    case 's':
      // Any value but a number is written by its __tostring, under the hook.
      return conversion_steps(L, arg, false, true);
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      return conversion_steps(L, arg, true, false) + decimal_argument_steps(L, arg, precision, false);
    case 'f':
    case 'F':
      return conversion_steps(L, arg, true, false) + decimal_argument_steps(L, arg, precision, true);
    default:
      // The other conversions read a number too (%c %d %i %u %o %x %X %a %A).
      return std::strchr("cdiuoxXaA", conversion) != nullptr && conversion != '\0'
                 ? conversion_steps(L, arg, true, false)
                 : 0;
  }
}

// Steps of the whole call: every conversion of the format at argument 1.
std::uint64_t format_steps(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  std::size_t size = 0;
  const char* at = lua_tolstring(L, 1, &size);
  const char* const end = at + size;
  const int top = lua_gettop(L);
  std::uint64_t steps = kStepsPerFormatCall;
  int arg = 1;
  while ((at = static_cast<const char*>(std::memchr(at, '%', static_cast<std::size_t>(end - at)))) != nullptr) {
    if (++at < end && *at == '%') {
      ++at;
      continue;
    }
    if (++arg > top) break;  // the stock function reports the missing value
    while (at < end && std::strchr("-+ #0", *at) != nullptr && *at != '\0') ++at;
    while (at < end && *at >= '0' && *at <= '9') ++at;
    int precision = -1;
    if (at < end && *at == '.') {
      precision = 0;
      for (++at; at < end && *at >= '0' && *at <= '9'; ++at) precision = std::min(precision * 10 + (*at - '0'), 1000);
    }
    if (at == end) break;
    steps += kStepsPerConversion + format_conversion_steps(L, arg, *at++, precision);
  }
  return steps;
}

}  // namespace

int string_format(lua_State* L) {
  Meter meter(L, control_of(L));
  meter.charge(format_steps(L));
  return run_stock(L);
}

}  // namespace vesnar::lua_lint::bounded
