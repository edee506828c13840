// The JSON reader, the frozen compact writer, pointer lookup, equality and
// hashing over nlohmann::json.
//
// Invariant: no function here recurses natively over a value or a text. The
// reader keeps open containers on a vector bounded by kMaxNestingDepth; the
// writer, equal() and hash() walk with explicit stacks, so values built in
// memory deeper than the reader allows are still safe.
#include "platform/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/hash/keyed_hash.h"

namespace vesnar::platform::json {
namespace {

constexpr const char* kNestingMessage = "arrays and objects nest deeper than the limit of 512 levels";
static_assert(kMaxNestingDepth == 512, "kNestingMessage names the limit");

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence starting at `p` (1 to 4), or 0 when
// the bytes there are not one (overlong forms, surrogates, values above
// U+10FFFF and truncated sequences included).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // UTF-16 surrogates
    return cont(c1) && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(c1) && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------------------
// Reader

// Bytes a string scan must stop at: the quote, the backslash, control
// characters and every non-ASCII byte (validated as UTF-8).
constexpr auto kStringStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), size_(text.size()) {}

  std::expected<Value, ReadError> run();

 private:
  struct Frame {
    Value container;
    std::string key;  // the member being read, for objects
  };

  // Records a failure at the character starting at `at` (which counts as
  // consumed), or at the end of the text when `at` is the text size.
  bool fail_at(std::size_t at, const char* message);
  bool fail_eof(const char* message) { return fail_at(size_, message); }

  void skip_ws() {
    while (pos_ < size_) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  bool read_string(std::string& out);
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& out);
  bool read_number(Value& out);
  bool read_literal(const char* word, Value literal, Value& out);
  // After "{" or ",": reads `"key"` and `:` into the frame's key.
  bool read_key(std::string& key);

  std::string_view text_;
  std::size_t size_;
  std::size_t pos_ = 0;
  ReadError error_;
};

ReadError locate(std::string_view text, std::size_t end, std::string message) {
  ReadError error;
  error.message = std::move(message);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = line_start; i < end;) {
    const std::size_t len = utf8_sequence_length(bytes + i, bytes + end);
    if (len == 0) {
      column += 1;
      i += 1;
    } else {
      column += len == 4 ? 2 : 1;  // UTF-16 code units
      i += len;
    }
  }
  error.line = line;
  error.column = column;
  return error;
}

bool Reader::fail_at(std::size_t at, const char* message) {
  std::size_t end = size_;
  if (at < size_) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t len = utf8_sequence_length(bytes + at, bytes + size_);
    end = at + (len == 0 ? 1 : len);
  }
  error_ = locate(text_, end, message);
  return false;
}

bool Reader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= size_) return fail_eof("EOF while parsing a string");
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) return fail_at(pos_, "invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return true;
}

bool Reader::read_escape(std::string& out) {
  // pos_ is on the backslash.
  ++pos_;
  if (pos_ >= size_) return fail_eof("EOF while parsing a string");
  const char c = text_[pos_];
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      ++pos_;
      std::uint32_t cp = 0;
      if (!read_hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_ - 1, "invalid unicode code point");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed at once by an escaped trailing one.
        const std::size_t lead_last = pos_ - 1;
        if (pos_ >= size_ || (text_[pos_] == '\\' && pos_ + 1 >= size_)) {
          return fail_eof("EOF while parsing a string");
        }
        if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          return fail_at(lead_last, "lone leading surrogate in hex escape");
        }
        pos_ += 2;
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(cp, out);
      return true;
    }
    default:
      return fail_at(pos_, "invalid escape");
  }
  ++pos_;
  return true;
}

bool Reader::read_string(std::string& out) {
  // pos_ is on the opening quote.
  ++pos_;
  out.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t run = pos_;
  while (pos_ < size_) {
    const unsigned char c = bytes[pos_];
    if (!kStringStop[c]) {
      ++pos_;
      continue;
    }
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      out.append(text_.data() + run, pos_ - run);
      if (!read_escape(out)) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    const std::size_t len = utf8_sequence_length(bytes + pos_, bytes + size_);
    if (len == 0) return fail_at(pos_, "invalid UTF-8 in string");
    pos_ += len;
  }
  return fail_eof("EOF while parsing a string");
}

bool Reader::read_literal(const char* word, Value literal, Value& out) {
  for (const char* w = word; *w != '\0'; ++w, ++pos_) {
    if (pos_ >= size_) return fail_eof("EOF while parsing a value");
    if (text_[pos_] != *w) return fail_at(pos_, "invalid literal");
  }
  out = std::move(literal);
  return true;
}

bool Reader::read_number(Value& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= size_) return fail_eof("EOF while parsing a value");
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size_ && is_digit(text_[pos_])) return fail_at(pos_, "invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_at(pos_, "invalid number");
  }
  const std::size_t int_end = pos_;
  bool integral = true;
  std::size_t frac_start = pos_;
  std::size_t frac_end = pos_;
  if (pos_ < size_ && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= size_) return fail_eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_at(pos_, "invalid number");
    frac_start = pos_;
    while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
    frac_end = pos_;
  }
  // Decimal exponent, saturated: only its sign matters once it is huge.
  std::int64_t exponent = 0;
  if (pos_ < size_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < size_ && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= size_) return fail_eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_at(pos_, "invalid number");
    while (pos_ < size_ && is_digit(text_[pos_])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  if (integral) {
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (std::size_t i = int_start; i < int_end; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (fits && !negative) {
      out = Value(magnitude);
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (fits && negative && magnitude <= kMinMagnitude) {
      out = magnitude == kMinMagnitude ? Value(std::numeric_limits<std::int64_t>::min())
                                       : Value(-static_cast<std::int64_t>(magnitude));
      return true;
    }
    // Too large for both integer kinds: read as a double below.
  }

  double number = 0;
  const auto result = std::from_chars(text_.data() + start, text_.data() + pos_, number);
  if (result.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the position of the first
    // significant digit relative to the decimal point.
    std::int64_t scale = 0;
    bool found = false;
    for (std::size_t i = int_start; i < int_end && !found; ++i) {
      if (text_[i] != '0') {
        scale = static_cast<std::int64_t>(int_end - i);
        found = true;
      }
    }
    for (std::size_t i = frac_start; i < frac_end && !found; ++i) {
      if (text_[i] != '0') {
        scale = -static_cast<std::int64_t>(i - frac_start);
        found = true;
      }
    }
    if (found && scale + exponent > 0) return fail_at(start, "number out of range");
    number = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != text_.data() + pos_) {
    return fail_at(start, "invalid number");
  }
  if (!std::isfinite(number)) return fail_at(start, "number out of range");
  out = Value(number);
  return true;
}

bool Reader::read_key(std::string& key) {
  skip_ws();
  if (pos_ >= size_) return fail_eof("EOF while parsing an object");
  if (text_[pos_] != '"') return fail_at(pos_, "key must be a string");
  if (!read_string(key)) return false;
  skip_ws();
  if (pos_ >= size_) return fail_eof("EOF while parsing an object");
  if (text_[pos_] != ':') return fail_at(pos_, "expected `:`");
  ++pos_;
  return true;
}

std::expected<Value, ReadError> Reader::run() {
  std::vector<Frame> stack;
  auto pop = [&stack] {
    Value done = std::move(stack.back().container);
    stack.pop_back();
    return done;
  };
  auto failed = [this] { return std::unexpected(std::move(error_)); };

  for (;;) {
    // Expecting a value.
    skip_ws();
    if (pos_ >= size_) {
      fail_eof("EOF while parsing a value");
      return failed();
    }
    Value value;
    const char c = text_[pos_];
    bool complete = true;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxNestingDepth) {
          fail_at(pos_, kNestingMessage);
          return failed();
        }
        const bool object = c == '{';
        ++pos_;
        stack.push_back(Frame{Value(object ? Value::value_t::object : Value::value_t::array), {}});
        skip_ws();
        if (pos_ >= size_) {
          fail_eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
          return failed();
        }
        if (text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          value = pop();
        } else {
          if (object && !read_key(stack.back().key)) return failed();
          complete = false;
        }
        break;
      }
      case '"': {
        std::string text;
        if (!read_string(text)) return failed();
        value = Value(std::move(text));
        break;
      }
      case 't':
        if (!read_literal("true", Value(true), value)) return failed();
        break;
      case 'f':
        if (!read_literal("false", Value(false), value)) return failed();
        break;
      case 'n':
        if (!read_literal("null", Value(nullptr), value)) return failed();
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!read_number(value)) return failed();
        } else {
          fail_at(pos_, "expected value");
          return failed();
        }
        break;
    }
    if (!complete) continue;

    // A value is complete: attach it, closing every container that ends.
    for (;;) {
      if (stack.empty()) {
        skip_ws();
        if (pos_ < size_) {
          fail_at(pos_, "trailing characters");
          return failed();
        }
        return value;
      }
      Frame& top = stack.back();
      if (top.container.is_array()) {
        top.container.get_ref<Value::array_t&>().push_back(std::move(value));
        skip_ws();
        if (pos_ >= size_) {
          fail_eof("EOF while parsing a list");
          return failed();
        }
        const char d = text_[pos_];
        if (d == ']') {
          ++pos_;
          value = pop();
          continue;
        }
        if (d != ',') {
          fail_at(pos_, "expected `,` or `]`");
          return failed();
        }
        ++pos_;
        skip_ws();
        if (pos_ < size_ && text_[pos_] == ']') {
          fail_at(pos_, "trailing comma");
          return failed();
        }
        break;
      }
      top.container.get_ref<Value::object_t&>().insert_or_assign(std::move(top.key), std::move(value));
      skip_ws();
      if (pos_ >= size_) {
        fail_eof("EOF while parsing an object");
        return failed();
      }
      const char d = text_[pos_];
      if (d == '}') {
        ++pos_;
        value = pop();
        continue;
      }
      if (d != ',') {
        fail_at(pos_, "expected `,` or `}`");
        return failed();
      }
      ++pos_;
      skip_ws();
      if (pos_ < size_ && text_[pos_] == '}') {
        fail_at(pos_, "trailing comma");
        return failed();
      }
      if (!read_key(top.key)) return failed();
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

constexpr char kHex[] = "0123456789abcdef";

template <typename J>
void write_scalar(const J& value, std::string& out) {
  switch (value.type()) {
    case J::value_t::string:
      write_string(value.template get_ref<const typename J::string_t&>(), out);
      break;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case J::value_t::number_integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case J::value_t::number_unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case J::value_t::number_float:
      write_double(value.template get<double>(), out);
      break;
    default:  // null, and the non-JSON kinds binary and discarded
      out += "null";
      break;
  }
}

template <typename J>
void write_any(const J& root, std::string& out) {
  using ObjectIt = typename J::object_t::const_iterator;
  using ArrayIt = typename J::array_t::const_iterator;
  struct Frame {
    bool is_object;
    bool first;
    ObjectIt object_it, object_end;
    ArrayIt array_it, array_end;
  };
  std::vector<Frame> stack;
  const J* current = &root;
  while (current != nullptr) {
    if (current->is_object()) {
      const auto& object = current->template get_ref<const typename J::object_t&>();
      out += '{';
      if (object.empty()) {
        out += '}';
      } else {
        stack.push_back(Frame{true, true, object.begin(), object.end(), {}, {}});
      }
    } else if (current->is_array()) {
      const auto& array = current->template get_ref<const typename J::array_t&>();
      out += '[';
      if (array.empty()) {
        out += ']';
      } else {
        stack.push_back(Frame{false, true, {}, {}, array.begin(), array.end()});
      }
    } else {
      write_scalar(*current, out);
    }

    current = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.is_object) {
        if (frame.object_it == frame.object_end) {
          out += '}';
          stack.pop_back();
          continue;
        }
        if (!frame.first) out += ',';
        frame.first = false;
        write_string(frame.object_it->first, out);
        out += ':';
        current = &frame.object_it->second;
        ++frame.object_it;
        break;
      }
      if (frame.array_it == frame.array_end) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (!frame.first) out += ',';
      frame.first = false;
      current = &*frame.array_it;
      ++frame.array_it;
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Equality and hash

enum class Kind { Null, Boolean, Integer, Float, String, Array, Object, Other };

Kind kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return Kind::Null;
    case Value::value_t::boolean: return Kind::Boolean;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return Kind::Integer;
    case Value::value_t::number_float: return Kind::Float;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::array: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    default: return Kind::Other;
  }
}

bool integers_equal(const Value& a, const Value& b) {
  const bool a_signed = a.is_number_integer() && !a.is_number_unsigned();
  const bool b_signed = b.is_number_integer() && !b.is_number_unsigned();
  if (a_signed && b_signed) return a.get<std::int64_t>() == b.get<std::int64_t>();
  if (!a_signed && !b_signed) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  const Value& s = a_signed ? a : b;
  const Value& u = a_signed ? b : a;
  const std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

bool doubles_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

std::string ReadError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::expected<Value, ReadError> read(std::string_view text) { return Reader(text).run(); }

void write_string(std::string_view text, std::string& out) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = bytes + text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(bytes + i, end);
      if (len != 0) {
        i += len;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";  // U+FFFD for the bad byte
      ++i;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
    ++i;
    run = i;
  }
  flush();
  out += '"';
}

void write_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  char digits[32];
  std::size_t k = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int sci_exponent = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), sci_exponent);
  const int n = sci_exponent + 1;  // value = 0.d1...dk x 10^n
  const int kk = static_cast<int>(k);
  if (kk <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - kk), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits + n, static_cast<std::size_t>(kk - n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, n - 1);
    out.append(ebuf, er.ptr);
  }
}

void write_compact(const Value& value, std::string& out) { write_any(value, out); }

std::string write_compact(const Value& value) {
  std::string out;
  write_any(value, out);
  return out;
}

std::string write_compact(const OrderedValue& value) {
  std::string out;
  write_any(value, out);
  return out;
}

std::optional<std::string> decode_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '0') {
      out += '~';
    } else if (token[i + 1] == '1') {
      out += '/';
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

std::optional<std::vector<std::string>> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = pointer.find('/', pos);
    auto token =
        decode_pointer_token(pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (!token) return std::nullopt;
    tokens.push_back(std::move(*token));
    if (slash == std::string_view::npos) return tokens;
    pos = slash + 1;
  }
}

std::optional<std::size_t> pointer_array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), index);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return index;
}

const Value* find_pointer(const Value& root, std::string_view pointer) {
  const auto tokens = pointer_tokens(pointer);
  if (!tokens) return nullptr;
  const Value* current = &root;
  for (const std::string& token : *tokens) {
    if (current->is_object()) {
      const auto& object = current->get_ref<const Value::object_t&>();
      const auto it = object.find(token);
      if (it == object.end()) return nullptr;
      current = &it->second;
    } else if (current->is_array()) {
      const auto& array = current->get_ref<const Value::array_t&>();
      const auto index = pointer_array_index(token);
      if (!index || *index >= array.size()) return nullptr;
      current = &array[*index];
    } else {
      return nullptr;
    }
  }
  return current;
}

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (const char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool equal(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    const Kind kind = kind_of(*x);
    if (kind != kind_of(*y)) return false;
    switch (kind) {
      case Kind::Null:
        break;
      case Kind::Boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case Kind::Integer:
        if (!integers_equal(*x, *y)) return false;
        break;
      case Kind::Float:
        if (!doubles_equal(x->get<double>(), y->get<double>())) return false;
        break;
      case Kind::String:
        if (x->get_ref<const Value::string_t&>() != y->get_ref<const Value::string_t&>()) return false;
        break;
      case Kind::Array: {
        const auto& xa = x->get_ref<const Value::array_t&>();
        const auto& ya = y->get_ref<const Value::array_t&>();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const auto& xo = x->get_ref<const Value::object_t&>();
        const auto& yo = y->get_ref<const Value::object_t&>();
        if (xo.size() != yo.size()) return false;
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          work.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
      case Kind::Other:
        if (!(*x == *y)) return false;
        break;
    }
  }
  return true;
}

std::size_t hash(const Value& value) {
  // Every part goes through the key, the kinds and sizes too: a value made
  // only of nulls, booleans and empty containers must not hash alike in
  // every process.
  hash::WordHasher h;
  struct Item {
    const Value* value;
    const std::string* key;
  };
  std::vector<Item> work{{&value, nullptr}};
  while (!work.empty()) {
    const Item item = work.back();
    work.pop_back();
    if (item.key != nullptr) h.add(hash::bytes(*item.key));
    const Value& v = *item.value;
    const Kind kind = kind_of(v);
    h.add(static_cast<std::uint64_t>(kind));
    switch (kind) {
      case Kind::Null:
      case Kind::Other:
        break;
      case Kind::Boolean:
        h.add(v.get<bool>() ? 1 : 0);
        break;
      case Kind::Integer:
        // Alike for a signed and an unsigned integer of equal value.
        h.add(v.is_number_unsigned() ? hash::integer(v.get<std::uint64_t>()) : hash::integer(v.get<std::int64_t>()));
        break;
      case Kind::Float: {
        double d = v.get<double>();
        if (d == 0) d = 0.0;  // -0.0 == 0.0
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
        h.add(hash::number(d));
        break;
      }
      case Kind::String:
        h.add(hash::bytes(v.get_ref<const Value::string_t&>()));
        break;
      case Kind::Array: {
        const auto& array = v.get_ref<const Value::array_t&>();
        h.add(array.size());
        for (auto it = array.rbegin(); it != array.rend(); ++it) work.push_back({&*it, nullptr});
        break;
      }
      case Kind::Object: {
        const auto& object = v.get_ref<const Value::object_t&>();
        h.add(object.size());
        for (auto it = object.rbegin(); it != object.rend(); ++it) work.push_back({&it->second, &it->first});
        break;
      }
    }
  }
  return static_cast<std::size_t>(h.finish());
}

}  // namespace vesnar::platform::json
