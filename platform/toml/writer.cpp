// platform/toml writer: plain values to TOML text. Invariant: whatever it
// writes parses back to an equal value (see writer.h for the layout).
#include "platform/toml/writer.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/toml/parser.h"

namespace vesnar::platform::toml {
namespace {

constexpr const char* kDepthMessage = "tables and arrays nest deeper than the limit of 128 levels";
static_assert(kMaxNestingDepth == 128, "kDepthMessage names the limit");

// Thrown from any level of the recursion and caught in write() and write_inline_value(), which
// turn it into a WriteError and drop the partial text.
struct DepthExceeded {};

// Tests for ASCII letters, digits, `_` and `-` only. An empty key has no bare form, and a key such
// as `a.b` must be quoted or it would read back as two segments.
bool is_bare(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void write_basic_string(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the `< 0x20` test
    // below and be escaped instead of kept.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_key(std::string_view key, std::string& out) {
  if (is_bare(key)) {
    out += key;
  } else {
    write_basic_string(key, out);
  }
}

void write_float(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    std::string text = fmt::format("{}", v);
    // A whole number formats without a dot, and `1` would read back as an integer, which never
    // equals a float; it becomes `1.0`. Text such as `1e+20` is already a float and stays as it
    // is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    out += text;
  }
}

// An array written as [[header]] sections: non-empty, tables only.
bool is_array_of_tables(const Value& v) {
  const Array* items = v.as_array();
  // An empty array has no element to carry a header, so it is left to write_inline(), which gives
  // `[]`.
  if (items == nullptr || items->empty()) return false;
  for (const Value& item : *items) {
    if (!item.is_table()) return false;
  }
  return true;
}

void write_inline(const Value& v, std::size_t depth, std::string& out);

// `depth` is the level of this table itself, already checked by write_inline(); its members sit
// one deeper.
void write_inline_table(const Table& table, std::size_t depth, std::string& out) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [key, item] : table) {
    if (!first) out += ", ";
    first = false;
    write_key(key, out);
    out += " = ";
    write_inline(item, depth + 1, out);
  }
  out += " }";
}

void write_inline(const Value& v, std::size_t depth, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::String: write_basic_string(*v.as_string(), out); return;
    case Value::Kind::Integer: out += fmt::format("{}", *v.as_integer()); return;
    case Value::Kind::Float: write_float(*v.as_float(), out); return;
    case Value::Kind::Boolean: out += *v.as_boolean() ? "true" : "false"; return;
    case Value::Kind::DateTime: out += v.as_date_time()->text; return;
    case Value::Kind::Array: {
      // Checked before descending, so recursion stops at the first container past the limit.
      // Scalars ignore `depth`, since they add no level: a number inside an array at level 128 is
      // still accepted.
      if (depth > kMaxNestingDepth) throw DepthExceeded{};
      out.push_back('[');
      bool first = true;
      for (const Value& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_inline(item, depth + 1, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Table:
      if (depth > kMaxNestingDepth) throw DepthExceeded{};
      write_inline_table(*v.as_table(), depth, out);
      return;
  }
}

void write_path(const std::vector<std::string_view>& path, std::string& out) {
  bool first = true;
  for (std::string_view key : path) {
    if (!first) out.push_back('.');
    first = false;
    write_key(key, out);
  }
}

// The body of a table whose header (if any) is already written: its plain
// members, then its sub-tables and arrays of tables as sections.
void write_section(const Table& table, std::vector<std::string_view>& path, std::size_t depth, std::string& out) {
  // Plain members need a pass of their own before any header: a `key = value` line after `[a]`
  // would belong to a, not to this table.
  for (const auto& [key, item] : table) {
    if (item.is_table() || is_array_of_tables(item)) continue;
    write_key(key, out);
    out += " = ";
    write_inline(item, depth + 1, out);
    out.push_back('\n');
  }
  for (const auto& [key, item] : table) {
    if (item.is_table()) {
      // The header is written even for an empty table, which would otherwise vanish from the text.
      if (depth + 1 > kMaxNestingDepth) throw DepthExceeded{};
      // One path serves the whole recursion, so each push is matched by a pop after the section.
      // Its views point at keys in the tree being written, which must stay unchanged until write()
      // returns.
      path.push_back(key);
      // Separates sections by a blank line, but not at the very start: a root with only sub-tables
      // begins directly with `[`.
      if (!out.empty()) out.push_back('\n');
      out.push_back('[');
      write_path(path, out);
      out += "]\n";
      write_section(*item.as_table(), path, depth + 1, out);
      path.pop_back();
    } else if (is_array_of_tables(item)) {
      // An array of tables uses two levels: under the root, the array is level 1 and each of its
      // elements level 2.
      if (depth + 2 > kMaxNestingDepth) throw DepthExceeded{};
      path.push_back(key);
      // Every element repeats the same header, and its own sections follow at once, because a
      // header like `[a.b]` attaches to the latest `[[a]]`.
      for (const Value& element : *item.as_array()) {
        if (!out.empty()) out.push_back('\n');
        out += "[[";
        write_path(path, out);
        out += "]]\n";
        write_section(*element.as_table(), path, depth + 2, out);
      }
      path.pop_back();
    }
  }
}

}  // namespace

std::expected<std::string, WriteError> write(const Value& root) {
  const Table* table = root.as_table();
  if (table == nullptr) return std::unexpected(WriteError{"the root of a TOML document must be a table"});
  std::string out;
  std::vector<std::string_view> path;
  try {
    // The root is level 0 with an empty path, so its members get no header; an empty root gives an
    // empty text.
    write_section(*table, path, 0, out);
  } catch (DepthExceeded&) {
    return std::unexpected(WriteError{kDepthMessage});
  }
  return out;
}

std::expected<std::string, WriteError> write_inline_value(const Value& value) {
  std::string out;
  try {
    write_inline(value, 0, out);
  } catch (DepthExceeded&) {
    return std::unexpected(WriteError{kDepthMessage});
  }
  return out;
}

}  // namespace vesnar::platform::toml
