// platform/cel: CEL <-> JSON conversion. Both directions recurse and carry
// a depth counter bounded by kMaxConversionDepth.
#include "platform/cel/json.h"

#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/cel/env.h"
#include "platform/cel/time.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/excerpt.h"

namespace vesnar::platform::cel {

namespace {

const char* kTooDeep = "value nested deeper than the limit of 512 levels";
static_assert(kMaxConversionDepth == 512, "kTooDeep names the limit");
const char* kTooLarge = "value too large for JSON: its form exceeds the limit of 64 MiB";
static_assert(kMaxConversionSize == std::size_t{64} << 20, "kTooLarge names the limit");

constexpr std::size_t kValueSize = 16;

// What converting a value costs a budget, besides the bytes of its text
// and of its member names: kConversionSteps, and the bytes its counterpart
// holds (kValueSize; a text's string; a list's or map's container; a map
// member's node and name). Either side is about the same.
constexpr std::uint64_t kContainerBytes = 48;
constexpr std::uint64_t kTextBytes = 48;
constexpr std::uint64_t kMemberBytes = 80;

// Charges a conversion's step for something with `text` bytes of text and
// `bytes` built to `budget` (none: nothing); the Limit error's text once the
// budget is spent.
std::optional<std::string> charge(EvalBudget* budget, std::size_t text, std::uint64_t bytes) {
  if (budget == nullptr) return std::nullopt;
  if (auto spent = charge_steps(*budget, kConversionSteps + text / kBytesPerStep)) return spent->as_error().text();
  if (auto spent = charge_building(*budget, bytes)) return spent->as_error().text();
  return std::nullopt;
}

// Converting one value with `text` bytes of text, a container when
// `container`.
std::optional<std::string> charge_value(EvalBudget* budget, std::size_t text, bool container) {
  return charge(budget, text, kValueSize + (container ? kContainerBytes : 0) + (text > 0 ? kTextBytes + text : 0));
}

// A map member's name of `name` bytes: its node in the map, found and
// linked in.
std::optional<std::string> charge_member(EvalBudget* budget, std::size_t name) {
  return charge(budget, name, kMemberBytes + name);
}

std::expected<Value, std::string> from_json_at(const json::Value& v, std::size_t depth, EvalBudget* budget) {
  if (depth > kMaxConversionDepth) return std::unexpected(kTooDeep);
  if (budget != nullptr) {
    const std::size_t text = v.is_string() ? v.get_ref<const std::string&>().size() : 0;
    if (auto spent = charge_value(budget, text, v.is_array() || v.is_object())) return std::unexpected(std::move(*spent));
  }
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
        auto c = from_json_at(item, depth + 1, budget);
        if (!c) return c;
        items.push_back(std::move(*c));
      }
      return std::move(Value::list(std::move(items)).mark_from_json());
    }
    case json::Value::value_t::object: {
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (auto spent = charge_member(budget, it.key().size())) return std::unexpected(std::move(*spent));
        auto c = from_json_at(it.value(), depth + 1, budget);
        if (!c) return c;
        entries.emplace_back(Value::string(it.key()), std::move(*c));
      }
      // Member names of one object are distinct: nothing to search for.
      return std::move(Value::map(Map::from_distinct_entries(std::move(entries))).mark_from_json());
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

// Why a value that is neither a list nor a map has no JSON form, if it has
// none: a NaN or infinite double, or an error.
std::optional<std::string> scalar_failure(const Value& v) {
  if (v.kind() == Kind::Double && !std::isfinite(v.as_double())) {
    return fmt::format("double value {} has no JSON form", v.as_double());
  }
  if (v.kind() == Kind::Error) return v.as_error().text();
  return std::nullopt;
}

// `left` is what remains of kMaxConversionSize for the whole conversion;
// `budget`, when set, is charged as charge_value says.
std::expected<json::Value, std::string> to_json_at(const Value& v, std::size_t depth, std::size_t& left,
                                                   EvalBudget* budget) {
  if (depth > kMaxConversionDepth) return std::unexpected(kTooDeep);
  std::size_t size = kValueSize;
  if (v.kind() == Kind::String) size += v.as_string().size();
  if (v.kind() == Kind::Bytes) size += v.as_bytes().size();
  if (size > left) return std::unexpected(kTooLarge);
  left -= size;
  if (auto spent = charge_value(budget, size - kValueSize, v.kind() == Kind::List || v.kind() == Kind::Map)) {
    return std::unexpected(std::move(*spent));
  }
  switch (v.kind()) {
    case Kind::Null: return json::Value(nullptr);
    case Kind::Bool: return json::Value(v.as_bool());
    case Kind::Int: return json::Value(v.as_int());
    case Kind::Uint: return json::Value(v.as_uint());
    case Kind::Double: {
      if (auto failure = scalar_failure(v)) return std::unexpected(std::move(*failure));
      return json::Value(v.as_double());
    }
    case Kind::String: return json::Value(v.as_string());
    case Kind::Bytes: return json::Value(base64(v.as_bytes()));
    case Kind::Timestamp: return json::Value(detail::format_timestamp(v.as_timestamp()));
    case Kind::Duration: return json::Value(detail::format_duration(v.as_duration()));
    case Kind::Type: return json::Value(std::string(kind_name(v.as_type())));
    // A list or map is read once and kept by nothing: a hydrated value
    // converted whole is made only on the way down (Value::read_list).
    case Kind::List: {
      json::Value out = json::Value::array();
      const auto items = v.read_list();
      for (const auto& item : *items) {
        auto c = to_json_at(item, depth + 1, left, budget);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return out;
    }
    case Kind::Map: {
      json::Value out = json::Value::object();
      const auto map = v.read_map();
      for (const auto& [k, item] : map->entries()) {
        std::string name = key_text(k);
        if (auto spent = charge_member(budget, name.size())) return std::unexpected(std::move(*spent));
        if (out.contains(name)) {
          return std::unexpected(fmt::format("duplicate member name: {}", text::value_excerpt(name)));
        }
        auto c = to_json_at(item, depth + 1, left, budget);
        if (!c) return c;
        out[name] = std::move(*c);
      }
      return out;
    }
    case Kind::Error: return std::unexpected(*scalar_failure(v));
  }
  return std::unexpected(std::string("value has no JSON form"));
}

// Whether `v`, a value inside a list or map made from JSON, is one from_json
// makes and converts as to_json_at would (`left` and `budget` as there):
// true when every value in it is, false at the first that is not (a value
// not made from JSON, which must be converted to be read back), or the
// message the conversion fails with. It meets the values in to_json_at's
// order and looks at them as it does, so it fails as that does, at a step
// a value: it copies nothing.
std::expected<bool, std::string> converts_as_is(const Value& v, std::size_t depth, std::size_t& left,
                                                EvalBudget* budget) {
  if (depth > kMaxConversionDepth) return std::unexpected(kTooDeep);
  std::size_t size = kValueSize;
  if (v.kind() == Kind::String) size += v.as_string().size();
  if (size > left) return std::unexpected(kTooLarge);
  left -= size;
  if (budget != nullptr) {
    if (auto spent = charge_steps(*budget, 1)) return std::unexpected(spent->as_error().text());
  }
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Uint:
    case Kind::String: return true;
    case Kind::Int: return v.as_int() < 0;
    case Kind::Double: {
      if (auto failure = scalar_failure(v)) return std::unexpected(std::move(*failure));
      return true;
    }
    case Kind::List: {
      if (!v.from_json_marked()) return false;
      for (const Value& item : v.as_list()) {
        auto as_is = converts_as_is(item, depth + 1, left, budget);
        if (!as_is || !*as_is) return as_is;
      }
      return true;
    }
    case Kind::Map: {
      if (!v.from_json_marked()) return false;
      for (const auto& [key, item] : v.as_map().entries()) {
        if (key.kind() != Kind::String) return false;
        auto as_is = converts_as_is(item, depth + 1, left, budget);
        if (!as_is || !*as_is) return as_is;
      }
      return true;
    }
    default: return false;
  }
}

// The position of the first map entry whose key writes as the member name
// of an earlier one, with that name.
std::optional<std::pair<std::size_t, std::string>> first_duplicate_name(const Map& map) {
  hash::TextSet names;
  names.reserve(map.size());
  for (std::size_t i = 0; i < map.size(); ++i) {
    std::string name = key_text(map.entries()[i].first);
    if (!names.insert(name).second) return std::make_pair(i, std::move(name));
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, std::string> from_json(const json::Value& value) { return from_json_at(value, 0, nullptr); }
std::expected<Value, std::string> from_json(const json::Value& value, EvalBudget& budget) {
  return from_json_at(value, 0, &budget);
}
std::expected<json::Value, std::string> to_json(const Value& value) {
  std::size_t left = kMaxConversionSize;
  return to_json_at(value, 0, left, current_budget());
}

std::expected<json::Value, std::string> to_json(const Value& value, EvalBudget& budget) {
  std::size_t left = kMaxConversionSize;
  return to_json_at(value, 0, left, &budget);
}

std::expected<Value, std::string> read_back(const Value& value) {
  EvalBudget* budget = current_budget();
  if (value.from_json_marked()) {
    std::size_t left = kMaxConversionSize;
    auto as_is = converts_as_is(value, 0, left, budget);
    if (!as_is) return std::unexpected(std::move(as_is.error()));
    if (*as_is) return value;
  }
  auto json = budget != nullptr ? to_json(value, *budget) : to_json(value);
  if (!json) return std::unexpected(std::move(json.error()));
  return budget != nullptr ? from_json(*json, *budget) : from_json(*json);
}

std::expected<void, std::string> check_json_form(const Value& value) {
  // A marked list or map is not looked into (nor is anything set up to).
  if (value.json_form_marked()) {
    if (EvalBudget* budget = current_budget(); budget != nullptr) {
      if (auto spent = charge_steps(*budget, 1)) return std::unexpected(spent->as_error().text());
    }
    return {};
  }
  // What is left to look at, next on top, in the order to_json meets it: a
  // value, or the duplicate member name that ends a map's conversion.
  struct Step {
    const Value* value;
    const std::string* duplicate;
  };
  std::vector<Step> steps{{&value, nullptr}};
  std::deque<std::string> duplicates;  // where the names live: steps point at them
  std::unordered_set<const void*> seen;
  // Inside an evaluation, a step per value looked at and the member names
  // made (json.h).
  EvalBudget* budget = current_budget();
  const auto charge = [budget](std::uint64_t steps) -> std::optional<std::string> {
    if (budget == nullptr) return std::nullopt;
    if (auto spent = charge_steps(*budget, steps)) return spent->as_error().text();
    return std::nullopt;
  };
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    if (step.duplicate != nullptr) {
      return std::unexpected(fmt::format("duplicate member name: {}", text::value_excerpt(*step.duplicate)));
    }
    if (auto spent = charge(1)) return std::unexpected(std::move(*spent));
    const Value& v = *step.value;
    if (v.kind() != Kind::List && v.kind() != Kind::Map) {
      if (auto failure = scalar_failure(v)) return std::unexpected(std::move(*failure));
      continue;
    }
    if (v.json_form_marked()) continue;
    if (v.kind() == Kind::List) {
      if (!seen.insert(v.list_ptr().get()).second) continue;
      const List& items = v.as_list();
      for (auto it = items.rbegin(); it != items.rend(); ++it) steps.push_back({&*it, nullptr});
      continue;
    }
    if (!seen.insert(v.map_ptr().get()).second) continue;
    const Map& map = v.as_map();
    std::uint64_t name_bytes = 0;
    for (const auto& entry : map.entries())
      if (entry.first.kind() == Kind::String) name_bytes += entry.first.as_string().size();
    if (auto spent = charge(steps_for_bytes(name_bytes))) return std::unexpected(std::move(*spent));
    std::size_t end = map.size();
    if (auto duplicate = first_duplicate_name(map)) {
      end = duplicate->first;
      duplicates.push_back(std::move(duplicate->second));
      steps.push_back({nullptr, &duplicates.back()});
    }
    for (std::size_t i = end; i-- > 0;) steps.push_back({&map.entries()[i].second, nullptr});
  }
  return {};
}

}  // namespace vesnar::platform::cel
