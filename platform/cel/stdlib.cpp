// platform/cel: the standard library. Each function takes its receiver (when
// called as `t.f(...)`) as its first operand, checks operand kinds at run
// time and answers "no such overload" for kinds it does not serve. The file
// ends with the one registration table, name -> implementation.
#include "platform/cel/stdlib.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/cel/excerpt.h"
#include "platform/cel/regex.h"
#include "platform/cel/time.h"
#include "platform/text/excerpt.h"
#include "platform/text/search.h"

namespace vesnar::platform::cel::detail {

namespace {

using Args = std::span<const Value>;

Value overload(std::string_view fn, Args a) { return no_such_overload(fn, a); }
Value overflow() { return make_error(ErrorCode::Overflow, "integer overflow"); }
Value range_error(std::string_view what) { return make_error(ErrorCode::Range, fmt::format("{} out of range", what)); }

// Charges reading `bytes` bytes of text or bytes at one of env.h's rates:
// copies and comparisons steps_for_bytes, loops that look at each byte
// (code points, UTF-8 validation, numbers) scan_steps, searches and time
// parsing search_steps (measured by bench/cel.cpp's BM_CelBudget rows).
using Rate = std::uint64_t (*)(std::uint64_t);
// The charge comes back as a value when it cannot be paid, so callers test it and return it before
// they read the text. With no rate given, the cheap one for plain copies and comparisons applies;
// callers that look at single bytes or search pass their own.
std::optional<Value> charge_text(std::size_t bytes, Rate rate = steps_for_bytes) { return charge_steps(rate(bytes)); }

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one for each code point:
// "é" is C3 A9, the second byte is skipped and the count is 1. Nothing is validated here, so the
// number means code points for well-formed text.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Decodes by hand and accepts what UTF-8 allows and no more. For E2 82 AC the lead gives n = 3 and
// cp = 2, the next byte makes it 130, the last 8364 (U+20AC), which passes the checks below. An
// empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the length of the sequence by its lead byte, and cp starts with the payload bits of
    // that byte. A continuation byte standing where a lead belongs (80 to BF) matches no pattern
    // and ends in the last branch.
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    // Tested before the continuation bytes are read, since a sequence cut off at the end of the
    // text would otherwise be read past it.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The bit patterns alone let through forms that UTF-8 forbids. Overlong ones: C0 80 decodes to
    // 0, which fits one byte, so n == 2 with cp < 0x80 is refused. Surrogates: ED A0 80 decodes to
    // D800. And four-byte sequences can reach beyond 10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Arithmetic ----------------------------------------------------------------------

Value add(Args a) {
  // Operands of the same kind are handled first, in the switch; the mixed pairs that have a
  // meaning, a timestamp and a duration in either order, come after it. What neither part returns
  // for, such as an int plus a uint, ends in the overload error: numbers are not converted to each
  // other.
  const Value& x = a[0];
  const Value& y = a[1];
  Kind k = x.kind();
  if (k == y.kind()) {
    switch (k) {
      case Kind::Int: {
        std::int64_t r;
        // Signed overflow is undefined in C++, so the builtin does the sum and reports whether it
        // fitted in r. The uint case uses it too, where a plain sum would wrap around silently.
        if (__builtin_add_overflow(x.as_int(), y.as_int(), &r)) return overflow();
        return Value::integer(r);
      }
      case Kind::Uint: {
        std::uint64_t r;
        if (__builtin_add_overflow(x.as_uint(), y.as_uint(), &r)) return overflow();
        return Value::uinteger(r);
      }
      case Kind::Double: return Value::dbl(x.as_double() + y.as_double());
      case Kind::String:
        // Paid for the size of the result before it is built, so that a budget that has run out
        // stops the concatenation and not the one after it.
        if (auto spent = charge_built(x.as_string().size() + y.as_string().size())) return *spent;
        return Value::string(x.as_string() + y.as_string());
      case Kind::Bytes:
        if (auto spent = charge_built(x.as_bytes().size() + y.as_bytes().size())) return *spent;
        return Value::bytes(x.as_bytes() + y.as_bytes());
      case Kind::List: {
        // With one side empty the other is the result as it stands: no new list is built, so
        // nothing is charged. This has to come before the charge.
        if (x.as_list().empty()) return y;
        if (y.as_list().empty()) return x;
        // A list is charged by the bytes its elements take up in the new vector, not by what the
        // elements hold themselves: 3 and 2 elements cost 5 * sizeof(Value).
        if (auto spent = charge_built((x.as_list().size() + y.as_list().size()) * sizeof(Value))) return *spent;
        List out;
        out.reserve(x.as_list().size() + y.as_list().size());
        out.insert(out.end(), x.as_list().begin(), x.as_list().end());
        out.insert(out.end(), y.as_list().begin(), y.as_list().end());
        return Value::list(std::move(out));
      }
      case Kind::Duration: {
        // The sum is made in nanoseconds, so carrying between the seconds and nanos fields is left
        // to make_duration. Two durations that are each in range may add up to one that is not,
        // hence the check on the result.
        Duration d = make_duration(total_nanos(x.as_duration()) + total_nanos(y.as_duration()));
        if (!duration_in_range(d)) return range_error("duration");
        return Value::duration(d);
      }
      default: break;
    }
  }
  if (k == Kind::Timestamp && y.kind() == Kind::Duration) {
    Timestamp t = make_timestamp(total_nanos(x.as_timestamp()) + total_nanos(y.as_duration()));
    if (!timestamp_in_range(t)) return range_error("timestamp");
    return Value::timestamp(t);
  }
  if (k == Kind::Duration && y.kind() == Kind::Timestamp) {
    Timestamp t = make_timestamp(total_nanos(y.as_timestamp()) + total_nanos(x.as_duration()));
    if (!timestamp_in_range(t)) return range_error("timestamp");
    return Value::timestamp(t);
  }
  return overload(op::kAdd, a);
}

// The same shape as add, with two differences: two timestamps give the duration between them, and
// the order of a mixed pair matters, so a duration minus a timestamp is an overload error.
Value subtract(Args a) {
  const Value& x = a[0];
  const Value& y = a[1];
  Kind k = x.kind();
  if (k == y.kind()) {
    switch (k) {
      case Kind::Int: {
        std::int64_t r;
        if (__builtin_sub_overflow(x.as_int(), y.as_int(), &r)) return overflow();
        return Value::integer(r);
      }
      case Kind::Uint: {
        std::uint64_t r;
        // A uint cannot go below zero: 3u - 5u is reported as overflow, not wrapped to a huge
        // number.
        if (__builtin_sub_overflow(x.as_uint(), y.as_uint(), &r)) return overflow();
        return Value::uinteger(r);
      }
      case Kind::Double: return Value::dbl(x.as_double() - y.as_double());
      case Kind::Duration: {
        Duration d = make_duration(total_nanos(x.as_duration()) - total_nanos(y.as_duration()));
        if (!duration_in_range(d)) return range_error("duration");
        return Value::duration(d);
      }
      case Kind::Timestamp: {
        // The distance between two valid timestamps is checked against the range of durations,
        // which is a separate limit from that of timestamps.
        Duration d = make_duration(total_nanos(x.as_timestamp()) - total_nanos(y.as_timestamp()));
        if (!duration_in_range(d)) return range_error("duration");
        return Value::duration(d);
      }
      default: break;
    }
  }
  if (k == Kind::Timestamp && y.kind() == Kind::Duration) {
    Timestamp t = make_timestamp(total_nanos(x.as_timestamp()) - total_nanos(y.as_duration()));
    if (!timestamp_in_range(t)) return range_error("timestamp");
    return Value::timestamp(t);
  }
  return overload(op::kSubtract, a);
}

Value multiply(Args a) {
  const Value& x = a[0];
  const Value& y = a[1];
  // There is no mixed case here: a product needs two ints, two uints or two doubles, and a
  // duration times a number is an overload error.
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::Int: {
        std::int64_t r;
        if (__builtin_mul_overflow(x.as_int(), y.as_int(), &r)) return overflow();
        return Value::integer(r);
      }
      case Kind::Uint: {
        std::uint64_t r;
        if (__builtin_mul_overflow(x.as_uint(), y.as_uint(), &r)) return overflow();
        return Value::uinteger(r);
      }
      case Kind::Double: return Value::dbl(x.as_double() * y.as_double());
      default: break;
    }
  }
  return overload(op::kMultiply, a);
}

Value divide(Args a) {
  const Value& x = a[0];
  const Value& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::Int:
        // Both tests must come before the division, because C++ leaves either case undefined. The
        // second is the one int quotient that does not fit: -2^63 / -1 would be 2^63, one more
        // than the largest int.
        if (y.as_int() == 0) return make_error(ErrorCode::DivideByZero, "divide by zero");
        if (x.as_int() == INT64_MIN && y.as_int() == -1) return overflow();
        return Value::integer(x.as_int() / y.as_int());
      case Kind::Uint:
        if (y.as_uint() == 0) return make_error(ErrorCode::DivideByZero, "divide by zero");
        return Value::uinteger(x.as_uint() / y.as_uint());
      // Doubles need no test for zero: IEEE 754 division gives an infinity or NaN.
      case Kind::Double: return Value::dbl(x.as_double() / y.as_double());
      default: break;
    }
  }
  return overload(op::kDivide, a);
}

Value modulo(Args a) {
  const Value& x = a[0];
  const Value& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::Int:
        if (y.as_int() == 0) return make_error(ErrorCode::ModulusByZero, "modulus by zero");
        // The remainder would be 0, but C++ leaves % undefined when the matching quotient does not
        // fit, so this is reported as overflow just as in divide. Doubles have no case here and
        // get the overload error.
        if (x.as_int() == INT64_MIN && y.as_int() == -1) return overflow();
        return Value::integer(x.as_int() % y.as_int());
      case Kind::Uint:
        if (y.as_uint() == 0) return make_error(ErrorCode::ModulusByZero, "modulus by zero");
        return Value::uinteger(x.as_uint() % y.as_uint());
      default: break;
    }
  }
  return overload(op::kModulo, a);
}

Value negate(Args a) {
  const Value& x = a[0];
  if (x.kind() == Kind::Int) {
    // The smallest int has no positive counterpart, so it must be caught before the minus sign is
    // applied. A uint is not served at all, not even 0u.
    if (x.as_int() == INT64_MIN) return overflow();
    return Value::integer(-x.as_int());
  }
  if (x.kind() == Kind::Double) return Value::dbl(-x.as_double());
  return overload(op::kNegate, a);
}

// Strings and collections ------------------------------------------------------------

Value size(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::String:
      // The string case is the one that is charged, since its code points have to be counted by
      // reading the text. The other kinds know their size. So size of the string "é" is 1, while
      // size of the same text as bytes is 2.
      if (auto spent = charge_text(x.as_string().size(), scan_steps)) return *spent;
      return Value::integer(static_cast<std::int64_t>(code_points(x.as_string())));
    case Kind::Bytes: return Value::integer(static_cast<std::int64_t>(x.as_bytes().size()));
    case Kind::List: return Value::integer(static_cast<std::int64_t>(x.as_list().size()));
    case Kind::Map: return Value::integer(static_cast<std::int64_t>(x.as_map().size()));
    default: return overload("size", a);
  }
}

// A test of a text `s` against a text `t`, charged the bytes it reads at
// `rate`.
template <class Test>
Value string_test(std::string_view fn, Args a, std::size_t (*scanned)(std::string_view s, std::string_view t),
                  Rate rate, Test test) {
  // The kinds are checked before as_string is used on either operand. The function `scanned` then
  // says how many bytes the test will read, so that the charge matches the work and is made before
  // it.
  if (a[0].kind() != Kind::String || a[1].kind() != Kind::String) return overload(fn, a);
  const std::string_view s = a[0].as_string();
  const std::string_view t = a[1].as_string();
  if (auto spent = charge_text(scanned(s, t), rate)) return *spent;
  return Value::boolean(test(s, t));
}

// A search reads both texts once (text::find_bytes is linear); a prefix or
// suffix test reads the affix when the text is long enough to hold it.
std::size_t both(std::string_view s, std::string_view t) { return s.size() + t.size(); }
// When the affix is longer than the text, the lengths alone settle the answer and no byte is
// compared, so the charge is for 0 bytes.
std::size_t affix(std::string_view s, std::string_view t) { return t.size() <= s.size() ? t.size() : 0; }

Value contains(Args a) {
  return string_test("contains", a, both, search_steps,
                     [](std::string_view s, std::string_view t) { return text::find_bytes(s, t) != s.npos; });
}
Value starts_with(Args a) {
  return string_test("startsWith", a, affix, steps_for_bytes, [](std::string_view s, std::string_view t) { return s.starts_with(t); });
}
Value ends_with(Args a) {
  return string_test("endsWith", a, affix, steps_for_bytes, [](std::string_view s, std::string_view t) { return s.ends_with(t); });
}

// RE2's message quotes the pattern, or the part of it at fault.
Value regex_error(const std::string& message) {
  return make_error(ErrorCode::InvalidArgument,
                    fmt::format("invalid regular expression: {}", text::value_excerpt(message)));
}

// `planned`: the patterns the call site may be given that its planning
// compiled (may be null).
Value matches_with(Args a, const PlannedPatterns* planned) {
  if (a[0].kind() != Kind::String || a[1].kind() != Kind::String) return overload("matches", a);
  // A pattern that is not a literal is compiled once per budget, charged.
  auto compiled = compile_regex(a[1].as_string(), planned);
  // Two failures are kept apart here. An error of the expected is the budget running out and goes
  // back unchanged; a pattern that was compiled but refused carries a message, which becomes an
  // invalid argument error. The form of a Regex may be used after ok() alone.
  if (!compiled) return std::move(compiled.error());
  if (!(*compiled)->ok()) return regex_error((*compiled)->error);
  return regex_search(a[0].as_string(), **compiled);
}

Value matches(Args a) { return matches_with(a, nullptr); }

// A literal pattern is compiled once, when the call is planned; so are the
// constant patterns planning knows the call may be given.
FunctionImpl prepare_matches(const CallSite& site);

// Conversions -------------------------------------------------------------------------

// The number text of a string conversion without its optional leading "+",
// which CEL's reference implementations accept as a sign (int('+5') is 5);
// nothing when another sign follows it ("+-5").
std::optional<std::string_view> without_plus(std::string_view text) {
  // std::from_chars does not take a leading "+", so it is removed here. The sign after it must be
  // refused at this point, or "+-5" would reach from_chars as "-5" and be read as a number. A lone
  // "+" leaves an empty text, which callers refuse themselves.
  if (!text.starts_with('+')) return text;
  text.remove_prefix(1);
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  return text;
}

// Quotes an excerpt of the text, so that the message does not grow with the operand.
Value cannot_convert(std::string_view text, std::string_view type) {
  return make_error(ErrorCode::InvalidArgument,
                    fmt::format("cannot convert \"{}\" to {}", text::value_excerpt(text), type));
}

// Parses the whole of `text` as a decimal integer of type T, a leading "+"
// or (for signed T) "-" included.
template <class T>
Value parse_integer(const std::string& text, std::string_view type, Value (*make)(T)) {
  auto body = without_plus(text);
  if (!body || body->empty()) return cannot_convert(text, type);
  T v;
  // from_chars takes a "-" for signed types alone, so "-1" as a uint stops with an invalid
  // argument and reads as "cannot convert".
  auto r = std::from_chars(body->data(), body->data() + body->size(), v);
  // Well-formed digits that do not fit, such as 9223372036854775808 for an int, are a range error
  // and not a conversion error.
  if (r.ec == std::errc::result_out_of_range) return range_error(type);
  // from_chars stops quietly at the first character it cannot use: "12x" parses as 12 with ptr at
  // the "x". Comparing ptr with the end is what makes the whole text count.
  if (r.ec != std::errc() || r.ptr != body->data() + body->size()) return cannot_convert(text, type);
  return make(v);
}

Value to_int(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Int: return x;
    case Kind::Uint:
      // Compared as unsigned, before the cast: a uint above INT64_MAX would turn negative in it.
      if (x.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return range_error("int");
      return Value::integer(static_cast<std::int64_t>(x.as_uint()));
    case Kind::Double: {
      // The test is written as the negation of "in range" so that NaN, which fails both
      // comparisons, is refused too. Casting a double that does not fit is undefined, so this must
      // stay ahead of the cast.
      double d = x.as_double();
      // Both ends are excluded: -2^63 as a double is where rounding starts to
      // bite in other implementations, and keeping them alike is safer.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return range_error("int");
      // The cast drops the fraction toward zero: 1.9 gives 1 and -1.9 gives -1.
      return Value::integer(static_cast<std::int64_t>(d));
    }
    case Kind::String:
      if (auto spent = charge_text(x.as_string().size(), scan_steps)) return *spent;
      return parse_integer<std::int64_t>(x.as_string(), "int", &Value::integer);
    // Whole seconds; the nanos of the timestamp are dropped.
    case Kind::Timestamp: return Value::integer(x.as_timestamp().seconds);
    default: return overload("int", a);
  }
}

Value to_uint(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Uint: return x;
    case Kind::Int:
      if (x.as_int() < 0) return range_error("uint");
      return Value::uinteger(static_cast<std::uint64_t>(x.as_int()));
    case Kind::Double: {
      double d = x.as_double();
      // The lower end is zero itself, tested before truncation, so -0.5 is out of range although
      // it would truncate to 0. The upper bound is 2^64, the first double too large. NaN fails the
      // comparison as well.
      if (!(d >= 0 && d < 18446744073709551616.0)) return range_error("uint");
      return Value::uinteger(static_cast<std::uint64_t>(d));
    }
    case Kind::String:
      if (auto spent = charge_text(x.as_string().size(), scan_steps)) return *spent;
      return parse_integer<std::uint64_t>(x.as_string(), "uint", &Value::uinteger);
    default: return overload("uint", a);
  }
}

Value to_double(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Double: return x;
    // An int beyond 2^53 may have no exact double and is then rounded; this is not an error. The
    // same holds for a uint.
    case Kind::Int: return Value::dbl(static_cast<double>(x.as_int()));
    case Kind::Uint: return Value::dbl(static_cast<double>(x.as_uint()));
    case Kind::String: {
      std::string_view s = x.as_string();
      if (auto spent = charge_text(s.size(), scan_steps)) return *spent;
      auto body = without_plus(s);
      if (!body || body->empty()) return cannot_convert(s, "double");
      double v;
      auto r = std::from_chars(body->data(), body->data() + body->size(), v);
      // A number too large or too small for a double is not an error: from_chars leaves v
      // unwritten then, so it is set here. "1e400" becomes infinity, "1e-400" becomes 0.0, and a
      // leading "-" is carried over to either, giving -0.0 for "-1e-400".
      if (r.ec == std::errc::result_out_of_range) {
        bool negative_exp = body->find("e-") != body->npos || body->find("E-") != body->npos;
        v = negative_exp ? 0.0 : std::numeric_limits<double>::infinity();
        if (body->starts_with("-")) v = -v;
      } else if (r.ec != std::errc() || r.ptr != body->data() + body->size()) {
        return cannot_convert(s, "double");
      }
      return Value::dbl(v);
    }
    default: return overload("double", a);
  }
}

// NaN and the infinities get fixed spellings here and do not reach fmt, whose own differ. Also
// used for the index in op_index's error message.
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

Value to_string(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::String: return x;
    case Kind::Int: return Value::string(std::to_string(x.as_int()));
    case Kind::Uint: return Value::string(std::to_string(x.as_uint()));
    case Kind::Double: return Value::string(format_double(x.as_double()));
    case Kind::Bool: return Value::string(x.as_bool() ? "true" : "false");
    case Kind::Bytes:
      if (auto spent = charge_text(x.as_bytes().size(), scan_steps)) return *spent;
      // A string has to hold valid UTF-8, and bytes may hold anything, so this is the check that
      // stands between the two. The way back, in to_bytes, needs none and just copies.
      if (!valid_utf8(x.as_bytes())) return make_error(ErrorCode::InvalidArgument, "invalid UTF-8 in bytes");
      return Value::string(x.as_bytes());
    case Kind::Timestamp: return Value::string(format_timestamp(x.as_timestamp()));
    case Kind::Duration: return Value::string(format_duration(x.as_duration()));
    case Kind::Type: return Value::string(std::string(kind_name(x.as_type())));
    default: return overload("string", a);
  }
}

Value to_bytes(Args a) {
  const Value& x = a[0];
  if (x.kind() == Kind::Bytes) return x;
  if (x.kind() == Kind::String) {
    if (auto spent = charge_text(x.as_string().size())) return *spent;
    return Value::bytes(x.as_string());
  }
  return overload("bytes", a);
}

Value to_bool(Args a) {
  const Value& x = a[0];
  if (x.kind() == Kind::Bool) return x;
  if (x.kind() == Kind::String) {
    std::string_view s = x.as_string();
    // Exactly these spellings are taken, with case as written: "True" is accepted, "tRUE" is not,
    // nor is a text with spaces around it.
    for (std::string_view t : {"1", "t", "true", "TRUE", "True"})
      if (s == t) return Value::boolean(true);
    for (std::string_view f : {"0", "f", "false", "FALSE", "False"})
      if (s == f) return Value::boolean(false);
    return cannot_convert(s, "bool");
  }
  return overload("bool", a);
}

Value dyn(Args a) { return a[0]; }
Value type_of(Args a) { return Value::type(a[0].kind()); }

Value to_timestamp(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Timestamp: return x;
    // An int is taken as whole seconds, the counterpart of int(timestamp). Since an int can hold
    // far more seconds than a timestamp may, the range is checked before the value is made.
    case Kind::Int: {
      Timestamp t{x.as_int(), 0};
      if (!timestamp_in_range(t)) return range_error("timestamp");
      return Value::timestamp(t);
    }
    case Kind::String: {
      if (auto spent = charge_text(x.as_string().size(), search_steps)) return *spent;
      auto t = parse_timestamp(x.as_string());
      if (!t) {
        return make_error(ErrorCode::InvalidArgument,
                          fmt::format("invalid timestamp \"{}\"", text::value_excerpt(x.as_string())));
      }
      // A text can be well formed and still name a moment outside the range, so parsing and range
      // are tested separately and give different errors.
      if (!timestamp_in_range(*t)) return range_error("timestamp");
      return Value::timestamp(*t);
    }
    default: return overload("timestamp", a);
  }
}

Value to_duration(Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Duration: return x;
    case Kind::String: {
      if (auto spent = charge_text(x.as_string().size(), search_steps)) return *spent;
      auto d = parse_duration(x.as_string());
      if (!d) {
        return make_error(ErrorCode::InvalidArgument,
                          fmt::format("invalid duration \"{}\"", text::value_excerpt(x.as_string())));
      }
      if (!duration_in_range(*d)) return range_error("duration");
      return Value::duration(*d);
    }
    default: return overload("duration", a);
  }
}

// Time accessors ------------------------------------------------------------------------

enum class Part { FullYear, Month, Date, DayOfMonth, DayOfWeek, DayOfYear, Hours, Minutes, Seconds, Milliseconds };

Value time_part(std::string_view fn, Part part, Args a) {
  const Value& x = a[0];
  // For a duration the accessors convert the whole length and do not split it into clock fields:
  // for 3661 s, hours give 1, minutes 61 and seconds 3661. Division truncates toward zero, so -90
  // s is -1 minute. Milliseconds are the exception: they come from the nanos field alone, so 1.5 s
  // gives 500. Calendar parts, or a time zone argument, are overload errors.
  if (x.kind() == Kind::Duration && a.size() == 1) {
    Duration d = x.as_duration();
    switch (part) {
      case Part::Hours: return Value::integer(d.seconds / 3600);
      case Part::Minutes: return Value::integer(d.seconds / 60);
      case Part::Seconds: return Value::integer(d.seconds);
      case Part::Milliseconds: return Value::integer(d.nanos / 1000000);
      default: return overload(fn, a);
    }
  }
  if (x.kind() != Kind::Timestamp || a.size() > 2) return overload(fn, a);
  Timestamp t = x.as_timestamp();
  std::int64_t secs = t.seconds;
  if (a.size() == 2) {
    if (a[1].kind() != Kind::String) return overload(fn, a);
    // The offset is asked for at this instant, since a zone's offset may change over the year.
    // Without a second operand no offset is added.
    auto off = zone_offset(a[1].as_string(), t.seconds);
    if (!off) {
      return make_error(ErrorCode::InvalidArgument,
                        fmt::format("unknown time zone \"{}\"", text::value_excerpt(a[1].as_string())));
    }
    // The shift is made in seconds before the calendar fields are worked out, so that the date,
    // the weekday and the year move along with the hour.
    secs += *off;
  }
  Civil c = civil_from_seconds(secs);
  switch (part) {
    case Part::FullYear: return Value::integer(c.year);
    // Month and DayOfMonth count from zero, so one is taken off the calendar number; Date gives
    // the day of the month unchanged. For 15 March they are 2, 14 and 15.
    case Part::Month: return Value::integer(c.month - 1);
    case Part::Date: return Value::integer(c.day);
    case Part::DayOfMonth: return Value::integer(c.day - 1);
    case Part::DayOfWeek: return Value::integer(c.day_of_week);
    case Part::DayOfYear: return Value::integer(c.day_of_year);
    case Part::Hours: return Value::integer(c.hour);
    case Part::Minutes: return Value::integer(c.minute);
    case Part::Seconds: return Value::integer(c.second);
    // Read from the timestamp and not from the civil time: a zone offset is in whole seconds and
    // leaves the fraction alone.
    case Part::Milliseconds: return Value::integer(t.nanos / 1000000);
  }
  return overload(fn, a);
}

// Registration helpers ------------------------------------------------------------------

using Plain = Value (*)(Args);

// A standard function of fixed arity; the receiver counts as the first
// operand.
template <class Fn = Plain>
Function fixed(std::size_t arity, Fn fn) {
  // The function wrapped here sees one flat list of operands, so `s.contains(t)` and `contains(s,
  // t)` both arrive as {s, t}.
  Function f;
  f.impl = [arity, fn](const Call& call) -> Value {
    std::size_t n = call.args.size() + (call.target ? 1 : 0);
    // Checked before anything is copied. It also keeps the copy below inside buf, which has four
    // places: the arities in the table are 1 and 2, so a larger one needs a look at that size.
    if (n != arity) return argument_count_error(call.function, arity, n);
    // Without a receiver the arguments are already the flat list and are passed on uncopied.
    if (!call.target) return fn(call.args);
    std::array<Value, 4> buf;
    buf[0] = *call.target;
    for (std::size_t i = 0; i < call.args.size(); ++i) buf[i + 1] = call.args[i];
    return fn(std::span<const Value>(buf.data(), n));
  };
  return f;
}

// Like fixed, but with one or two operands, the second being the time zone. The name is kept as a
// view, so it must outlive the function; the table passes string literals.
Function accessor(std::string_view name, Part part) {
  Function f;
  f.impl = [name, part](const Call& call) -> Value {
    std::size_t n = call.args.size() + (call.target ? 1 : 0);
    // Both limits matter: with no operand time_part would read a[0] of an empty span, and with
    // three the copy would run past buf.
    if (n < 1 || n > 2) return argument_count_error(call.function, 1, n);
    std::array<Value, 2> buf;
    std::size_t k = 0;
    if (call.target) buf[k++] = *call.target;
    for (const auto& v : call.args) buf[k++] = v;
    return time_part(name, part, std::span<const Value>(buf.data(), n));
  };
  return f;
}

FunctionImpl prepare_matches(const CallSite& site) {
  // The pattern is the second operand: the first argument of `s.matches(p)`,
  // the second of `matches(s, p)`.
  std::size_t index = site.has_target ? 0 : 1;
  // Looks at the shape of the call first: one argument with a receiver, two without. For another
  // count nothing is prepared. The implementations returned below rely on this and do not count
  // operands again.
  if (site.literal_args.size() != index + 1) return {};
  if (!site.literal_args[index]) {
    // The pattern is not a literal, but planning may know the texts it can take. Those are
    // compiled now, and a pattern that is not among them is still compiled at the call, through
    // compile_regex. The lambda shares ownership of the set, so it lives as long as the
    // implementation.
    auto planned = PlannedPatterns::plan(site.constant_choices[index]);
    if (!planned) return {};
    Function plain = fixed(2, [planned](Args a) { return matches_with(a, planned.get()); });
    return std::move(plain.impl);
  }
  const Value& pattern = *site.literal_args[index];
  if (pattern.kind() != Kind::String) return {};
  // Planning runs outside any evaluation: nothing is charged.
  std::shared_ptr<const Regex> compiled = *compile_regex(pattern.as_string());
  if (!compiled->ok()) {
    // A bad literal pattern does not fail planning. The error value is made once here and returned
    // when the call is evaluated, so an expression that does not get to this call is unaffected.
    Value failure = regex_error(compiled->error);
    return [failure](const Call&) { return failure; };
  }
  bool has_target = site.has_target;
  // Holds the compiled pattern by shared ownership; a call then pays for the search alone and does
  // not look the pattern up.
  return [compiled, has_target](const Call& call) -> Value {
    const Value& text = has_target ? *call.target : call.args[0];
    if (text.kind() != Kind::String) {
      // The pattern operand was not kept as a value, so it is rebuilt from its text in order that
      // the error names both operand kinds, as matches_with would.
      const Value ops[] = {text, Value::string(compiled->pattern)};
      return overload("matches", ops);
    }
    return regex_search(text.as_string(), *compiled);
  };
}

// impl serves calls as they come, prepare is the hook for planning that may give a better
// implementation for one call site.
Function matches_function() {
  Function f = fixed(2, matches);
  f.prepare = prepare_matches;
  return f;
}

using Table = std::vector<std::pair<std::string_view, std::shared_ptr<const Function>>>;

template <class F>
std::shared_ptr<const Function> fn(F&& f) {
  return std::make_shared<const Function>(std::forward<F>(f));
}

// These adapters give the op_ functions below the one signature that fixed takes, so that the
// operators can also be found by name with the same behavior.
Value eq_plain(Args a) { return op_equals(a[0], a[1]); }
Value ne_plain(Args a) {
  Value v = op_equals(a[0], a[1]);
  return v.is_error() ? v : Value::boolean(!v.as_bool());
}
Value lt_plain(Args a) { return op_compare(op::kLess, a[0], a[1]); }
Value le_plain(Args a) { return op_compare(op::kLessEquals, a[0], a[1]); }
Value gt_plain(Args a) { return op_compare(op::kGreater, a[0], a[1]); }
Value ge_plain(Args a) { return op_compare(op::kGreaterEquals, a[0], a[1]); }
Value in_plain(Args a) { return op_in(a[0], a[1]); }
Value not_plain(Args a) { return op_not(a[0]); }

const Table& table() {
  // Built once, on the first call, which C++ makes thread-safe, and const from then on. Pointers
  // and references into it that the functions at the end of the file hand out therefore stay good
  // while the program runs.
  static const Table kTable = {
      // Operators.
      {op::kAdd, fn(fixed(2, add))},
      {op::kSubtract, fn(fixed(2, subtract))},
      {op::kMultiply, fn(fixed(2, multiply))},
      {op::kDivide, fn(fixed(2, divide))},
      {op::kModulo, fn(fixed(2, modulo))},
      {op::kNegate, fn(fixed(1, negate))},
      {op::kLogicalNot, fn(fixed(1, not_plain))},
      {op::kEquals, fn(fixed(2, eq_plain))},
      {op::kNotEquals, fn(fixed(2, ne_plain))},
      {op::kLess, fn(fixed(2, lt_plain))},
      {op::kLessEquals, fn(fixed(2, le_plain))},
      {op::kGreater, fn(fixed(2, gt_plain))},
      {op::kGreaterEquals, fn(fixed(2, ge_plain))},
      {op::kIn, fn(fixed(2, in_plain))},
      // Strings and collections.
      {"size", fn(fixed(1, size))},
      {"contains", fn(fixed(2, contains))},
      {"startsWith", fn(fixed(2, starts_with))},
      {"endsWith", fn(fixed(2, ends_with))},
      {"matches", fn(matches_function())},
      // Conversions.
      {"int", fn(fixed(1, to_int))},
      {"uint", fn(fixed(1, to_uint))},
      {"double", fn(fixed(1, to_double))},
      {"string", fn(fixed(1, to_string))},
      {"bytes", fn(fixed(1, to_bytes))},
      {"bool", fn(fixed(1, to_bool))},
      {"dyn", fn(fixed(1, dyn))},
      {"type", fn(fixed(1, type_of))},
      {"timestamp", fn(fixed(1, to_timestamp))},
      {"duration", fn(fixed(1, to_duration))},
      // Time accessors.
      {"getFullYear", fn(accessor("getFullYear", Part::FullYear))},
      {"getMonth", fn(accessor("getMonth", Part::Month))},
      {"getDate", fn(accessor("getDate", Part::Date))},
      {"getDayOfMonth", fn(accessor("getDayOfMonth", Part::DayOfMonth))},
      {"getDayOfWeek", fn(accessor("getDayOfWeek", Part::DayOfWeek))},
      {"getDayOfYear", fn(accessor("getDayOfYear", Part::DayOfYear))},
      {"getHours", fn(accessor("getHours", Part::Hours))},
      {"getMinutes", fn(accessor("getMinutes", Part::Minutes))},
      {"getSeconds", fn(accessor("getSeconds", Part::Seconds))},
      {"getMilliseconds", fn(accessor("getMilliseconds", Part::Milliseconds))},
  };
  return kTable;
}

}  // namespace

// Operators shared with the planner's own steps ---------------------------------------

Value op_equals(const Value& a, const Value& b) { return Value::boolean(equals(a, b)); }

Value op_compare(std::string_view fn, const Value& a, const Value& b) {
  // No order at all means kinds that cannot be compared, an error. An order that is "unordered" is
  // a different case: it makes all four tests below false, so a >= b cannot be computed as the
  // negation of a < b.
  auto order = compare(a, b);
  if (!order) {
    const Value ops[] = {a, b};
    return no_such_overload(fn, ops);
  }
  std::partial_ordering o = *order;
  if (fn == op::kLess) return Value::boolean(o < 0);
  if (fn == op::kLessEquals) return Value::boolean(o <= 0);
  if (fn == op::kGreater) return Value::boolean(o > 0);
  // The operator is told by its name, and a name that is none of the three above is treated as >=.
  return Value::boolean(o >= 0);
}

Value op_in(const Value& needle, const Value& haystack) {
  if (haystack.kind() == Kind::List) return list_contains(haystack.as_list(), needle);
  // For a map, `in` asks about keys, not values. The test is whether the member exists, so a key
  // whose value is null counts as present.
  if (haystack.kind() == Kind::Map) return Value::boolean(haystack.find_member(needle) != nullptr);
  const Value ops[] = {needle, haystack};
  return no_such_overload(op::kIn, ops);
}

// For a list the key is first turned into a signed index i, whatever number kind it has, and then
// checked against the bounds once. For a map the key is looked up as it is.
Value op_index(const Value& container, const Value& key) {
  if (container.kind() == Kind::List) {
    const List& l = container.as_list();
    std::int64_t i;
    switch (key.kind()) {
      case Kind::Int: i = key.as_int(); break;
      case Kind::Uint:
        // A uint too large for i is clamped instead of cast, as the cast would make it negative.
        // INT64_MAX is past the end of whatever list memory can hold, so the bounds check below
        // refuses it.
        i = key.as_uint() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(key.as_uint());
        break;
      case Kind::Double: {
        double d = key.as_double();
        // A double is an index when it is whole: 2.0 reads element 2, 1.5 is refused. NaN fails
        // the first test, as it differs from itself; an infinity equals its own trunc and is
        // caught by the range test, ahead of the cast.
        if (d != std::trunc(d) || !(d > -9223372036854775808.0 && d < 9223372036854775808.0))
          return make_error(ErrorCode::InvalidArgument, fmt::format("invalid list index: {}", format_double(d)));
        i = static_cast<std::int64_t>(d);
        break;
      }
      default: {
        const Value ops[] = {container, key};
        return no_such_overload(op::kIndex, ops);
      }
    }
    // The sign is tested first, since a negative i would become a huge number in the unsigned
    // comparison. Negative indexes do not count from the end.
    if (i < 0 || static_cast<std::uint64_t>(i) >= l.size())
      return make_error(ErrorCode::InvalidArgument, fmt::format("index out of bounds: {}", i));
    return l[static_cast<std::size_t>(i)];
  }
  if (container.kind() == Kind::Map) {
    // The lookup comes first, so the kind of the key matters just when nothing was found: a kind
    // that cannot be a key is an overload error, the others a missing key. Double is let through
    // as a key kind here.
    if (const Value* v = container.find_member(key)) return *v;
    Kind k = key.kind();
    if (k != Kind::String && k != Kind::Int && k != Kind::Uint && k != Kind::Bool && k != Kind::Double) {
      const Value ops[] = {container, key};
      return no_such_overload(op::kIndex, ops);
    }
    // The error carries its own code and an excerpt of the key in place of a message text, so that
    // a caller can tell a missing key from other failures.
    Error e;
    e.code = ErrorCode::MissingKey;
    e.key = key_excerpt(key);
    return Value::error(std::move(e));
  }
  const Value ops[] = {container, key};
  return no_such_overload(op::kIndex, ops);
}

Value op_not(const Value& a) {
  if (a.kind() == Kind::Bool) return Value::boolean(!a.as_bool());
  const Value ops[] = {a};
  return no_such_overload(op::kLogicalNot, ops);
}

const std::vector<std::pair<std::string_view, std::shared_ptr<const Function>>>& standard_functions() {
  return table();
}

// A linear search that compares names one by one, meant for looking a function up while planning
// rather than in a hot loop. The pointer leads into the static table, is not owned by the caller,
// and is nullptr for a name the library does not have.
const std::shared_ptr<const Function>* standard_function(std::string_view name) {
  for (const auto& entry : table())
    if (entry.first == name) return &entry.second;
  return nullptr;
}

}  // namespace vesnar::platform::cel::detail
