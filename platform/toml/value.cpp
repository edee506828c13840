// platform/toml value: the plain model's equality, date-time canonical form,
// and the conversion from the spanned tree.
#include "platform/toml/value.h"

#include <cmath>

#include "platform/hash/keyed_hash.h"
#include "platform/toml/spans.h"

namespace vesnar::platform::toml {

std::string DateTime::canonical() const {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == 't' || (c == ' ' && kind != DateTimeKind::LocalTime)) c = 'T';
    if (c == 'z') c = 'Z';
    if (c == '.') {
      // Fraction of a second: drop trailing zeros, and the dot with them.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      std::size_t last = end;
      while (last > i + 1 && text[last - 1] == '0') --last;
      if (last > i + 1) out.append(text, i, last - i);
      i = end - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

const Value* Value::find(std::string_view key) const {
  const Table* table = as_table();
  if (table == nullptr) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Table* table = as_table();
  if (table == nullptr) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

namespace {

std::size_t combine(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

std::size_t hash_value(const Value& value) {
  std::size_t seed = static_cast<std::size_t>(value.kind());
  switch (value.kind()) {
    case Value::Kind::String: return combine(seed, hash::bytes(*value.as_string()));
    case Value::Kind::Integer: return combine(seed, hash::integer(*value.as_integer()));
    case Value::Kind::Float: {
      const double number = *value.as_float();
      // -0.0 == 0.0; nan equals nothing, so any hash will do for it.
      return combine(seed, hash::number(number));
    }
    case Value::Kind::Boolean: return combine(seed, *value.as_boolean() ? 1U : 0U);
    case Value::Kind::DateTime: {
      const DateTime& moment = *value.as_date_time();
      seed = combine(seed, static_cast<std::size_t>(moment.kind));
      return combine(seed, hash::bytes(moment.canonical()));
    }
    case Value::Kind::Array:
      for (const Value& item : *value.as_array()) seed = combine(seed, hash_value(item));
      return seed;
    case Value::Kind::Table:
      for (const auto& [key, item] : *value.as_table()) {
        seed = combine(combine(seed, hash::bytes(key)), hash_value(item));
      }
      return seed;
  }
  return seed;
}

bool equals_nothing(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Float: return std::isnan(*value.as_float());
    case Value::Kind::Array:
      for (const Value& item : *value.as_array()) {
        if (equals_nothing(item)) return true;
      }
      return false;
    case Value::Kind::Table:
      for (const auto& [key, item] : *value.as_table()) {
        if (equals_nothing(item)) return true;
      }
      return false;
    default: return false;
  }
}

Value to_plain(const SpannedValue& value) {
  Value out;
  Value::Data& data = out.data();
  switch (value.kind()) {
    case Kind::String: data.emplace<std::string>(*value.as_string()); break;
    case Kind::Integer: data.emplace<std::int64_t>(*value.as_integer()); break;
    case Kind::Float: data.emplace<double>(*value.as_float()); break;
    case Kind::Boolean: data.emplace<bool>(*value.as_boolean()); break;
    case Kind::Array: {
      Array& items = data.emplace<Array>();
      items.reserve(value.as_array()->size());
      for (const SpannedValue& item : *value.as_array()) items.push_back(to_plain(item));
      break;
    }
    case Kind::Table: {
      Table& table = data.emplace<Table>();
      for (const auto& [name, member] : *value.as_table()) table.emplace_hint(table.end(), name, to_plain(member.value));
      break;
    }
  }
  return out;
}

}  // namespace vesnar::platform::toml
