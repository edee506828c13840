// platform/cel: CEL <-> JSON conversion. Both directions recurse and carry
// a depth counter bounded by kMaxConversionDepth.
#include "platform/cel/json.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/cel/time.h"

namespace vesnar::platform::cel {

namespace {

const char* kTooDeep = "value nested too deeply";

std::expected<Value, std::string> from_json_at(const json::Value& v, std::size_t depth) {
  if (depth > kMaxConversionDepth) return std::unexpected(kTooDeep);
  switch (v.type()) {
    case json::Value::value_t::null: return Value();
    case json::Value::value_t::boolean: return Value::boolean(v.get<bool>());
    case json::Value::value_t::number_unsigned: return Value::uinteger(v.get<std::uint64_t>());
    case json::Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i >= 0) return Value::uinteger(static_cast<std::uint64_t>(i));
      return Value::integer(i);
    }
    case json::Value::value_t::number_float: return Value::dbl(v.get<double>());
    case json::Value::value_t::string: return Value::string(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      List items;
      items.reserve(v.size());
      for (const auto& item : v) {
        auto c = from_json_at(item, depth + 1);
        if (!c) return c;
        items.push_back(std::move(*c));
      }
      return Value::list(std::move(items));
    }
    case json::Value::value_t::object: {
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto c = from_json_at(it.value(), depth + 1);
        if (!c) return c;
        entries.emplace_back(Value::string(it.key()), std::move(*c));
      }
      std::string bad;
      auto m = Map::from_entries(std::move(entries), &bad);
      if (!m) return std::unexpected(fmt::format("duplicate member name: {}", bad));
      return Value::map(std::move(*m));
    }
    default: return std::unexpected(std::string("JSON value of this kind has no CEL form"));
  }
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

constexpr std::size_t kValueSize = 16;

// `left` is what remains of kMaxConversionSize for the whole conversion.
std::expected<json::Value, std::string> to_json_at(const Value& v, std::size_t depth, std::size_t& left) {
  if (depth > kMaxConversionDepth) return std::unexpected(kTooDeep);
  std::size_t size = kValueSize;
  if (v.kind() == Kind::String) size += v.as_string().size();
  if (v.kind() == Kind::Bytes) size += v.as_bytes().size();
  if (size > left) return std::unexpected(std::string("value too large for JSON"));
  left -= size;
  switch (v.kind()) {
    case Kind::Null: return json::Value(nullptr);
    case Kind::Bool: return json::Value(v.as_bool());
    case Kind::Int: return json::Value(v.as_int());
    case Kind::Uint: return json::Value(v.as_uint());
    case Kind::Double: {
      double d = v.as_double();
      if (!std::isfinite(d)) return std::unexpected(fmt::format("double value {} has no JSON form", d));
      return json::Value(d);
    }
    case Kind::String: return json::Value(v.as_string());
    case Kind::Bytes: return json::Value(base64(v.as_bytes()));
    case Kind::Timestamp: return json::Value(detail::format_timestamp(v.as_timestamp()));
    case Kind::Duration: return json::Value(detail::format_duration(v.as_duration()));
    case Kind::Type: return json::Value(std::string(kind_name(v.as_type())));
    case Kind::List: {
      json::Value out = json::Value::array();
      for (const auto& item : v.as_list()) {
        auto c = to_json_at(item, depth + 1, left);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return out;
    }
    case Kind::Map: {
      json::Value out = json::Value::object();
      for (const auto& [k, item] : v.as_map().entries()) {
        std::string name = key_text(k);
        if (out.contains(name)) return std::unexpected(fmt::format("duplicate member name: {}", name));
        auto c = to_json_at(item, depth + 1, left);
        if (!c) return c;
        out[name] = std::move(*c);
      }
      return out;
    }
    case Kind::Error: return std::unexpected(v.as_error().text());
  }
  return std::unexpected(std::string("value has no JSON form"));
}

}  // namespace

std::expected<Value, std::string> from_json(const json::Value& value) { return from_json_at(value, 0); }
std::expected<json::Value, std::string> to_json(const Value& value) {
  std::size_t left = kMaxConversionSize;
  return to_json_at(value, 0, left);
}

}  // namespace vesnar::platform::cel
