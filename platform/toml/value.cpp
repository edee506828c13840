// platform/toml value: the plain model's equality, date-time canonical form,
// and the conversion from the spanned tree.
#include "platform/toml/value.h"

#include <cmath>

#include "platform/hash/keyed_hash.h"
#include "platform/toml/spans.h"

namespace vesnar::platform::toml {

// Copies the text byte by byte and changes only the date separator, the `z` and the fraction:
// `1979-05-27 07:32:00.600z` becomes `1979-05-27T07:32:00.6Z`. Equality of date-times and
// hash_value() both rest on this result.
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
      // `last` walks back over zeros but stops just after the dot: `.600` leaves `.6`, while for
      // `.000` it ends at i + 1 and nothing is appended, dot included.
      std::size_t last = end;
      while (last > i + 1 && text[last - 1] == '0') --last;
      if (last > i + 1) out.append(text, i, last - i);
      // The loop's own ++i then lands on the first byte after the digits, such as `z` or the sign
      // of an offset.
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

// The pointer leads into the map's own node, so adding other members leaves it valid; erasing this
// member or replacing the table does not.
Value* Value::find(std::string_view key) {
  Table* table = as_table();
  if (table == nullptr) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

// std::variant compares the index of the alternative before its content, so 1 and 1.0 differ by
// kind alone. Arrays and tables come back to this operator for their items.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

std::size_t hash_value(const Value& value) {
  // Every part goes through the key (platform/hash), the kinds and booleans
  // too, so that no overlay can pick members that share a bucket.
  hash::WordHasher h;
  h.add(static_cast<std::uint64_t>(value.kind()));
  switch (value.kind()) {
    case Value::Kind::String: h.add(hash::bytes(*value.as_string())); break;
    case Value::Kind::Integer: h.add(hash::integer(*value.as_integer())); break;
    // -0.0 == 0.0; nan equals nothing, so any hash will do for it.
    case Value::Kind::Float: h.add(hash::number(*value.as_float())); break;
    case Value::Kind::Boolean: h.add(*value.as_boolean() ? 1U : 0U); break;
    case Value::Kind::DateTime: {
      const DateTime& moment = *value.as_date_time();
      h.add(static_cast<std::uint64_t>(moment.kind));
      // Hashes the canonical text because == compares it: `07:32:00.50` and `07:32:00.5` are equal
      // and must hash alike.
      h.add(hash::bytes(moment.canonical()));
      break;
    }
    case Value::Kind::Array:
      // Each item enters as one finished hash, in order, so nesting counts: [[1], 2] feeds
      // different words from [1, 2].
      for (const Value& item : *value.as_array()) h.add(hash_value(item));
      break;
    case Value::Kind::Table:
      // The map iterates in key order, so equal tables feed the same sequence however they were
      // filled.
      for (const auto& [key, item] : *value.as_table()) {
        h.add(hash::bytes(key));
        h.add(hash_value(item));
      }
      break;
  }
  return static_cast<std::size_t>(h.finish());
}

bool equals_nothing(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Float: return std::isnan(*value.as_float());
    case Value::Kind::Array:
      for (const Value& item : *value.as_array()) {
        // One nan at any depth settles the answer and ends the walk; an empty array or table holds
        // none.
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
  // The kinds are matched by name because the two enums number them differently: Array is 4 in the
  // spanned tree but 5 here, after DateTime. A cast between them would pick the wrong kind.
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
      // The source is already in the order this map uses, so each member belongs at the end and
      // the hint spares a search per key.
      for (const auto& [name, member] : *value.as_table()) table.emplace_hint(table.end(), name, to_plain(member.value));
      break;
    }
  }
  return out;
}

}  // namespace vesnar::platform::toml
