// Walks over the JSON forms of CEL values, without building them.
#include "expression/json_form.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "expression/function_args.h"
#include "expression/functions.h"
#include "platform/cel/env.h"
#include "platform/cel/json.h"
#include "platform/json/json.h"

namespace vesnar::expression::eval::json_form {

namespace cel = platform::cel;
namespace json = platform::json;
using cel::Kind;
using cel::Value;

namespace {

// The JSON kinds values convert to.
enum class Form : std::uint8_t { Null, Bool, Integer, Float, Text, Array, Object };

Form form_of(Kind kind) {
  switch (kind) {
    case Kind::Null: return Form::Null;
    case Kind::Bool: return Form::Bool;
    case Kind::Int:
    case Kind::Uint: return Form::Integer;
    case Kind::Double: return Form::Float;
    case Kind::List: return Form::Array;
    case Kind::Map: return Form::Object;
    default: return Form::Text;  // an error has no form: the operands were checked
  }
}

bool is_number(Kind kind) { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Double; }

// Steps a member's lookup in a map costs (its name hashed and compared).
constexpr std::uint64_t kLookupSteps = 3;

// A number's JSON form.
json::Value number_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return json::Value(v.as_int());
    case Kind::Uint: return json::Value(v.as_uint());
    default: return json::Value(v.as_double());
  }
}

// Integers of either sign kind, by value.
bool integers_equal(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) return a.kind() == Kind::Int ? a.as_int() == b.as_int() : a.as_uint() == b.as_uint();
  const std::int64_t s = a.kind() == Kind::Int ? a.as_int() : b.as_int();
  const std::uint64_t u = a.kind() == Kind::Uint ? a.as_uint() : b.as_uint();
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

// Whether `name` is how key_text writes an integer: decimal digits, "-"
// first when negative, no leading zero, and no "-0".
template <typename Int>
std::optional<Int> integer_name(std::string_view name) {
  const std::string_view digits = name.starts_with('-') ? name.substr(1) : name;
  if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || digits.size() < name.size()))) {
    return std::nullopt;
  }
  Int out{};
  const auto r = std::from_chars(name.data(), name.data() + name.size(), out);
  if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return std::nullopt;
  return out;
}

}  // namespace

bool is_text(Kind kind) {
  return kind == Kind::String || kind == Kind::Bytes || kind == Kind::Timestamp || kind == Kind::Duration ||
         kind == Kind::Type;
}

std::expected<std::string_view, Value> text(const Value& value, std::string_view error_name, std::string& storage) {
  if (value.kind() == Kind::String) return std::string_view(value.as_string());
  auto converted = cel::to_json(value);
  if (!converted) return std::unexpected(args::conversion_error(error_name, std::move(converted.error())));
  storage = std::move(converted->get_ref<std::string&>());
  return std::string_view(storage);
}

namespace {

// The member named `name` in the JSON form of a map under a key that is not
// a string (`find` looks it up).
template <typename Find>
const Value* member_by_other_key(std::string_view name, Find&& find) {
  if (name == "true" || name == "false") return find(Value::boolean(name == "true"));
  if (name.starts_with('-')) {
    const auto n = integer_name<std::int64_t>(name);
    return n ? find(Value::integer(*n)) : nullptr;
  }
  const auto n = integer_name<std::uint64_t>(name);
  return n ? find(Value::uinteger(*n)) : nullptr;
}

}  // namespace

const Value* member(const cel::Map& map, std::string_view name) {
  if (const Value* found = map.find(name)) return found;
  return member_by_other_key(name, [&](const Value& key) { return map.find(key); });
}

const Value* member(const Value& map, std::string_view name) {
  if (const Value* found = map.find_member(name)) return found;
  return member_by_other_key(name, [&](const Value& key) { return map.find_member(key); });
}

namespace {

// Whether the JSON form of `value` has a member or element named by
// `token`, as member() and the list's elements would find it, without
// making it.
bool names_child(const Value& value, const std::string& token) {
  if (value.kind() == Kind::Map) {
    return value.has_member(token) ||
           member_by_other_key(token, [&](const Value& key) { return value.find_member(key); }) != nullptr;
  }
  if (value.kind() != Kind::List) return false;
  const auto index = json::pointer_array_index(token);
  return index && *index < value.list_size();
}

// find_pointer, stopping before the last token when `last` is false: the
// value whose child the last token names then (the root for the empty
// pointer), or nullptr when the way there names nothing. `tokens` gets
// the pointer's tokens (nothing when it is not a pointer).
std::expected<const Value*, Value> follow_pointer(const Value& root, std::string_view pointer, bool last,
                                                  std::optional<std::vector<std::string>>& tokens) {
  if (auto spent = cel::charge_steps(cel::steps_for_bytes(pointer.size()))) return std::unexpected(std::move(*spent));
  tokens = json::pointer_tokens(pointer);
  if (!tokens) return nullptr;
  if (auto spent = cel::charge_steps(tokens->size())) return std::unexpected(std::move(*spent));
  const Value* current = &root;
  const std::size_t count = tokens->size() - (last || tokens->empty() ? 0 : 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& token = (*tokens)[i];
    if (current->kind() == Kind::Map) {
      current = member(*current, token);
      if (current == nullptr) return nullptr;
    } else if (current->kind() == Kind::List) {
      const cel::List& items = current->as_list();
      const auto index = json::pointer_array_index(token);
      if (!index || *index >= items.size()) return nullptr;
      current = &items[*index];
    } else {
      return nullptr;
    }
  }
  return current;
}

}  // namespace

std::expected<const Value*, Value> find_pointer(const Value& root, std::string_view pointer) {
  std::optional<std::vector<std::string>> tokens;
  return follow_pointer(root, pointer, true, tokens);
}

std::expected<bool, Value> names_value(const Value& root, std::string_view pointer) {
  std::optional<std::vector<std::string>> tokens;
  auto parent = follow_pointer(root, pointer, false, tokens);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (*parent == nullptr) return false;
  return tokens->empty() || names_child(**parent, tokens->back());
}

std::expected<bool, Value> values_equal(const Value& a, const Value& b, std::string_view error_name) {
  if (is_number(a.kind()) && is_number(b.kind())) {
    if (auto spent = cel::charge_steps(1)) return std::unexpected(std::move(*spent));
    return json_values_equal(number_json(a), number_json(b));
  }
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  std::string x_storage;
  std::string y_storage;
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    if (auto spent = cel::charge_steps(1)) return std::unexpected(std::move(*spent));
    const Form form = form_of(x->kind());
    if (form != form_of(y->kind())) return false;
    switch (form) {
      case Form::Null: break;
      case Form::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Form::Integer:
        if (!integers_equal(*x, *y)) return false;
        break;
      case Form::Float:
        if (x->as_double() != y->as_double()) return false;
        break;
      case Form::Text: {
        auto x_text = text(*x, error_name, x_storage);
        if (!x_text) return std::unexpected(std::move(x_text.error()));
        auto y_text = text(*y, error_name, y_storage);
        if (!y_text) return std::unexpected(std::move(y_text.error()));
        if (x_text->size() != y_text->size()) return false;
        if (auto spent = cel::charge_steps(cel::steps_for_bytes(x_text->size()))) {
          return std::unexpected(std::move(*spent));
        }
        if (*x_text != *y_text) return false;
        break;
      }
      case Form::Array: {
        if (x->list_ptr() == y->list_ptr()) break;
        const cel::List& xs = x->as_list();
        const cel::List& ys = y->as_list();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = xs.size(); i-- > 0;) work.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Form::Object: {
        if (x->map_ptr() == y->map_ptr()) break;
        const cel::Map& xm = x->as_map();
        const cel::Map& ym = y->as_map();
        if (xm.size() != ym.size()) return false;
        // Each member is looked up in the other map, besides the step its
        // pair of values costs.
        if (auto spent = cel::charge_steps(kLookupSteps * xm.size())) return std::unexpected(std::move(*spent));
        // Names are distinct on each side (both have a JSON form), so equal
        // counts and every name of one found in the other are equal sets.
        for (auto it = xm.entries().rbegin(); it != xm.entries().rend(); ++it) {
          const Value& key = it->first;
          const Value* other =
              key.kind() == Kind::String ? member(ym, key.as_string()) : member(ym, cel::key_text(key));
          if (other == nullptr) return false;
          work.emplace_back(&it->second, other);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace vesnar::expression::eval::json_form
